#include "zo_workflows/media_refresh.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "zo_media/files.hpp"
#include "zo_media/probe.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows {

namespace {

using zo_contracts::MediaAsset;
using zo_contracts::MediaInfo;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;

bool earlier_rule(const MediaAsset& asset) { return asset.info.probe_rule < zo_media::kProbeRule; }

// A failed probe is remembered for the file as the asset recorded it.
std::string failure_key(const MediaAsset& asset) {
  return fmt::format("{}\n{}\n{}\n{}", asset.id, asset.source_path, asset.source_size, asset.source_modified_ms);
}

bool same_source(const MediaAsset& a, const MediaAsset& b) {
  return a.source_path == b.source_path && a.source_size == b.source_size &&
         a.source_modified_ms == b.source_modified_ms;
}

struct Probed {
  MediaAsset was;
  MediaInfo info;
};

}  // namespace

std::shared_ptr<std::mutex> MediaRefresh::turn_of(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(project_id);
  if (it == turns_.end()) it = turns_.emplace(std::string(project_id), std::make_shared<std::mutex>()).first;
  return it->second;
}

MediaRefreshOutcome MediaRefresh::refresh(const zo_editor::project::Editor& store,
                                          const zo_contracts::MediaBackend& backend, std::string_view project_id) {
  MediaRefreshOutcome out;
  auto shared = store.load_shared(project_id);
  if (!shared || std::none_of((*shared)->assets.begin(), (*shared)->assets.end(), earlier_rule)) return out;
  const std::shared_ptr<std::mutex> turn = turn_of(project_id);
  std::lock_guard in_turn(*turn);
  // The caller before may have done it meanwhile.
  shared = store.load_shared(project_id);
  if (!shared) return out;

  std::vector<Probed> probed;
  for (const MediaAsset& asset : (*shared)->assets) {
    if (!earlier_rule(asset)) continue;
    const std::string key = failure_key(asset);
    {
      std::lock_guard lock(mutex_);
      if (auto it = failed_.find(key); it != failed_.end()) {
        out.kept.emplace_back(asset.id, it->second);
        continue;
      }
    }
    // A missing or changed source keeps what was stored; its own readers report it.
    const zo_media::files::LocalMediaLocator locator;
    auto source = locator.locate(asset);
    if (!source) {
      out.kept.emplace_back(asset.id, std::move(source).error());
      continue;
    }
    auto info = backend.probe(*source);
    if (!info) {
      std::fprintf(stderr, "zo-studio: asset %s (%s) keeps its stored media information; probing it again failed: %s\n",
                   asset.id.c_str(), asset.source_path.c_str(), info.error().to_string().c_str());
      {
        std::lock_guard lock(mutex_);
        failed_.insert_or_assign(key, info.error());
      }
      out.kept.emplace_back(asset.id, std::move(info).error());
      continue;
    }
    // A file that changed while it was read is not the one the asset recorded.
    if (auto again = locator.locate(asset); !again) {
      out.kept.emplace_back(asset.id, std::move(again).error());
      continue;
    }
    probed.push_back({asset, std::move(*info)});
  }
  if (probed.empty()) return out;

  std::vector<std::string> stored;
  auto written = update_project(store, project_id, [&](Project& project) -> Result<void> {
    stored.clear();
    for (const Probed& one : probed) {
      auto it = std::find_if(project.assets.begin(), project.assets.end(),
                             [&](const MediaAsset& a) { return a.id == one.was.id; });
      // Removed, imported anew or probed by someone else meanwhile: left as it is now.
      if (it == project.assets.end() || !same_source(*it, one.was) || it->info != one.was.info) continue;
      it->info = one.info;
      stored.push_back(one.was.id);
    }
    return {};
  });
  if (!written) {
    std::fprintf(stderr, "zo-studio: project %.*s keeps its stored media information; writing it failed: %s\n",
                 static_cast<int>(project_id.size()), project_id.data(), written.error().to_string().c_str());
    for (const Probed& one : probed) out.kept.emplace_back(one.was.id, written.error());
    return out;
  }
  if (!stored.empty())
    std::fprintf(stderr, "zo-studio: project %.*s: assets whose media information was probed again by the current rule: %zu\n",
                 static_cast<int>(project_id.size()), project_id.data(), stored.size());
  out.refreshed = std::move(stored);
  return out;
}

}  // namespace zo_workflows
