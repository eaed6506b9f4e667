// Capture records of assets: from the probe at import, from the container tags later, cached per
// project and read on a few worker threads.

#include <thread>

#include "backend_util.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"

namespace zo_media {

using zo_contracts::Result;
namespace json = zo_contracts::json;

std::optional<zo_contracts::visual::VisualLocation> CaptureEntry::visual_location() const {
  if (!location || !location_tag) return std::nullopt;
  return zo_contracts::visual::VisualLocation{"metadata-location", location->first, location->second, *location_tag};
}

namespace {

CaptureEntry name_only(const zo_contracts::MediaAsset& asset) {
  CaptureEntry e;
  e.source_size = asset.source_size;
  e.source_modified_ms = asset.source_modified_ms;
  e.wall_clock = wall_clock_from_name(asset.name);
  return e;
}

void set_location(CaptureEntry& e, const std::optional<zo_contracts::visual::VisualLocation>& loc) {
  if (!loc) return;
  e.location = std::pair{loc->latitude, loc->longitude};
  e.location_tag = loc->source_tag;
}

}  // namespace

CaptureEntry capture_entry_from_probe(const zo_contracts::MediaAsset& asset, const std::optional<CaptureReading>& reading) {
  CaptureEntry e = name_only(asset);
  if (!reading || asset.info.kind == zo_contracts::MediaKind::image) return e;
  if (!e.wall_clock) e.wall_clock = reading->wall_clock;
  set_location(e, reading->location);
  return e;
}

namespace {

Result<json::Value> format_tags(const FfmpegBackend& b, const std::filesystem::path& file) {
  zo_basics::Command cmd(b.ffprobe(), {"-v", "error", "-show_entries", "format_tags", "-of", "json"});
  ZO_TRY(detail::add_probe_input(cmd, file));
  auto out = ZO_TRY(b.run(cmd, "ffprobe"));
  auto root = json::parse_value(out.stdout_bytes);
  if (!root) return std::unexpected(zo_contracts::json_error(root.error()));
  const json::Value* format = root->find("format");
  const json::Value* tags = format ? format->find("tags") : nullptr;
  return tags ? *tags : json::Value();
}

}  // namespace

Result<CaptureEntry> FfmpegBackend::read_capture(const zo_contracts::MediaAsset& asset) const {
  CaptureEntry e = name_only(asset);
  if (asset.info.kind == zo_contracts::MediaKind::image) return e;
  json::Value tags = ZO_TRY(format_tags(*this, asset.source_path));
  if (!e.wall_clock) e.wall_clock = wall_clock_from_tags(tags);
  set_location(e, location_from_tags(tags));
  return e;
}

Result<std::optional<zo_contracts::visual::VisualLocation>> FfmpegBackend::video_location(
    const std::filesystem::path& file) const {
  json::Value tags = ZO_TRY(format_tags(*this, file));
  return location_from_tags(tags);
}

std::map<std::string, CaptureEntry> FfmpegBackend::captures(const files::MediaFiles& files, const std::string& project_id,
                                                            const std::vector<zo_contracts::MediaAsset>& assets) const {
  std::map<std::string, CaptureEntry> result;
  std::map<std::string, CaptureEntry> cache = files.load_capture_cache(project_id);
  std::vector<const zo_contracts::MediaAsset*> pending;
  for (const auto& a : assets) {
    auto it = cache.find(a.id);
    if (it != cache.end() && it->second.source_size == a.source_size &&
        it->second.source_modified_ms == a.source_modified_ms) {
      result[a.id] = it->second;
    } else {
      pending.push_back(&a);
    }
  }
  if (pending.empty()) return result;

  const std::size_t workers = std::min<std::size_t>(pending.size(), 8);
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<std::pair<std::size_t, Result<CaptureEntry>>>> outcomes(workers);
  // A worker that fails unexpectedly (memory short) leaves this asset to its fallback entry.
  auto work = [&](std::size_t w) {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= pending.size()) break;
      try {
        Result<CaptureEntry> r = read_capture(*pending[i]);
        outcomes[w].emplace_back(i, std::move(r));
      } catch (...) {
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(work, w);
      } catch (const std::system_error&) {
        break;  // fewer threads: the others take the remaining files
      }
    }
    work(0);
  }

  bool any_read = false;
  std::vector<bool> seen(pending.size(), false);
  for (auto& list : outcomes) {
    for (auto& [i, r] : list) {
      seen[i] = true;
      const auto& asset = *pending[i];
      if (r) {
        cache[asset.id] = *r;
        result[asset.id] = std::move(*r);
        any_read = true;
      } else {
        result[asset.id] = name_only(asset);
      }
    }
  }
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (!seen[i]) result[pending[i]->id] = name_only(*pending[i]);
  if (any_read) (void)files.save_capture_cache(project_id, cache);
  return result;
}

}  // namespace zo_media
