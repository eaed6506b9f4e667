#include "zo_workflows/media_refresh.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "zo_basics/file_look.hpp"
#include "zo_media/files.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows {

namespace {

using zo_contracts::MediaAsset;
using zo_contracts::MediaInfo;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;

// A failed probe is remembered for the file as the asset recorded it.
std::string failure_key(const MediaAsset& asset) {
  return fmt::format("{}\n{}\n{}\n{}", asset.id, asset.source_path, asset.source_size, asset.source_modified_ms);
}

std::string claim_key(std::string_view project_id, std::string_view asset_id) {
  return fmt::format("{}\n{}", project_id, asset_id);
}

bool same_source(const MediaAsset& a, const MediaAsset& b) {
  return a.source_path == b.source_path && a.source_size == b.source_size &&
         a.source_modified_ms == b.source_modified_ms;
}

ToolError stopped() { return ToolError("cancelled", "已停止"); }

bool is_set(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

}  // namespace

bool probed_by_earlier_rule(const MediaAsset& asset) { return asset.info.probe_rule < zo_media::kProbeRule; }

ToolError media_refreshing() { return ToolError("media_refreshing", "素材信息正在重新读取，请稍后再试"); }

bool MediaRefresh::remembered_failure(const MediaAsset& asset, MediaRefreshOutcome* out) {
  std::lock_guard lock(mutex_);
  auto it = failed_.find(failure_key(asset));
  if (it == failed_.end()) return false;
  if (out) out->kept.emplace_back(asset.id, it->second);
  return true;
}

MediaRefresh::Looked MediaRefresh::look_at(const zo_editor::project::Editor& store,
                                           const zo_contracts::MediaBackend& backend, std::string_view project_id,
                                           const std::shared_ptr<const Project>& read, const MediaAsset& asset,
                                           MediaRefreshOutcome& out) {
  const std::string claim = claim_key(project_id, asset.id);
  {
    std::lock_guard lock(mutex_);
    if (!claims_.insert(claim).second) return Looked::busy;
  }
  // Released on every path, waiters woken.
  struct Release {
    MediaRefresh& self;
    const std::string& claim;
    ~Release() {
      {
        std::lock_guard lock(self.mutex_);
        self.claims_.erase(claim);
      }
      self.released_.notify_all();
    }
  } release{*this, claim};

  // Done or changed by another caller since `asset` was read: nothing to do.
  if (auto now = store.load_shared(project_id); !now || *now != read) {
    if (!now) return Looked::kept;
    auto it = std::find_if((*now)->assets.begin(), (*now)->assets.end(),
                           [&](const MediaAsset& a) { return a.id == asset.id; });
    if (it == (*now)->assets.end() || !same_source(*it, asset) || it->info != asset.info) return Looked::kept;
  }
  const auto keep = [&](ToolError e) {
    out.kept.emplace_back(asset.id, std::move(e));
    return Looked::kept;
  };
  // A missing or changed source keeps what was stored; its own readers report it.
  const zo_media::files::LocalMediaLocator locator;
  auto source = locator.locate(asset);
  if (!source) return keep(std::move(source).error());
  auto info = backend.probe(*source);
  if (!info) {
    std::fprintf(stderr, "zo-studio: asset %s (%s) keeps its stored media information; probing it again failed: %s\n",
                 asset.id.c_str(), asset.source_path.c_str(), info.error().to_string().c_str());
    // Only a failure that says something of the file itself is remembered (a stop, a missing
    // program, a kill, a shortage, a time limit or a source gone meanwhile is this attempt's).
    if (zo_media::tells_of_file(info.error())) {
      std::lock_guard lock(mutex_);
      failed_.insert_or_assign(failure_key(asset), info.error());
    }
    return keep(std::move(info).error());
  }
  // A file that changed while it was read is not the one the asset recorded.
  if (auto again = locator.locate(asset); !again) return keep(std::move(again).error());

  bool stored = false;
  auto written = update_project(store, project_id, [&](Project& project) -> Result<void> {
    stored = false;
    auto it = std::find_if(project.assets.begin(), project.assets.end(),
                           [&](const MediaAsset& a) { return a.id == asset.id; });
    // Removed, imported anew or probed by someone else meanwhile: left as it is now.
    if (it == project.assets.end() || !same_source(*it, asset) || it->info != asset.info) return {};
    it->info = std::move(*info);
    stored = true;
    return {};
  });
  if (!written) {
    std::fprintf(stderr, "zo-studio: asset %s of project %.*s keeps its stored media information; writing it failed: %s\n",
                 asset.id.c_str(), static_cast<int>(project_id.size()), project_id.data(),
                 written.error().to_string().c_str());
    return keep(std::move(written).error());
  }
  if (!stored) return Looked::kept;
  out.refreshed.push_back(asset.id);
  return Looked::refreshed;
}

bool MediaRefresh::pending(const zo_editor::project::Editor& store, std::string_view project_id) {
  auto shared = store.load_shared(project_id);
  if (!shared) return false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = idle_.find(project_id); it != idle_.end() && it->second.record.lock() == *shared &&
                                          std::chrono::steady_clock::now() - it->second.at < kLookAgainAfter)
      return false;
  }
  return std::any_of((*shared)->assets.begin(), (*shared)->assets.end(),
                     [&](const MediaAsset& a) { return probed_by_earlier_rule(a) && !remembered_failure(a, nullptr); });
}

MediaRefreshOutcome MediaRefresh::refresh(const zo_editor::project::Editor& store,
                                          const zo_contracts::MediaBackend& backend, std::string_view project_id,
                                          const std::atomic<bool>* stop) {
  MediaRefreshOutcome out;
  // A look at a source that the kernel holds (a mount gone silent) ends with the pass's stop.
  const zo_basics::ScopedLookBound looks(zo_basics::LookBound::until_stopped(stop));
  auto shared = store.load_shared(project_id);
  if (!shared) return out;
  for (const MediaAsset& asset : (*shared)->assets) {
    if (!probed_by_earlier_rule(asset) || remembered_failure(asset, &out)) continue;
    if (is_set(stop)) break;
    (void)look_at(store, backend, project_id, *shared, asset, out);
  }
  if (out.refreshed.empty() && !is_set(stop)) {
    std::lock_guard lock(mutex_);
    idle_.insert_or_assign(std::string(project_id), Idle{*shared, std::chrono::steady_clock::now()});
  }
  if (!out.refreshed.empty())
    std::fprintf(stderr, "zo-studio: project %.*s: assets whose media information was probed again by the current rule: %zu\n",
                 static_cast<int>(project_id.size()), project_id.data(), out.refreshed.size());
  return out;
}

Result<void> MediaRefresh::await(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                                 std::string_view project_id, const std::optional<std::vector<std::string>>& asset_ids,
                                 std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop) {
  std::set<std::string_view> wanted;
  if (asset_ids) wanted.insert(asset_ids->begin(), asset_ids->end());
  // Assets added later are measured by the current rule: one look at the record as it is now, each
  // asset once (look_at takes it as it is stored when it comes to it).
  auto shared = store.load_shared(project_id);
  if (!shared) return {};
  MediaRefreshOutcome out;
  for (const MediaAsset& asset : (*shared)->assets) {
    if (!probed_by_earlier_rule(asset) || (asset_ids && !wanted.contains(asset.id)) || remembered_failure(asset, nullptr))
      continue;
    if (is_set(stop)) return std::unexpected(stopped());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(media_refreshing());
    if (look_at(store, backend, project_id, *shared, asset, out) != Looked::busy) continue;
    // Another caller probes it: wait for its claim to go.
    std::unique_lock lock(mutex_);
    const std::string claim = claim_key(project_id, asset.id);
    if (!released_.wait_until(lock, deadline, [&] { return !claims_.contains(claim); }))
      return std::unexpected(media_refreshing());
  }
  return {};
}

bool MediaRefresh::begin_pass(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  return passes_.emplace(project_id).second;
}

void MediaRefresh::end_pass(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  if (auto it = passes_.find(project_id); it != passes_.end()) passes_.erase(it);
}

}  // namespace zo_workflows
