// Capture records of assets: from the probe at import, from the container tags later, cached per
// project and read on a few worker threads.

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend_util.hpp"
#include "zo_media/capture_probe.hpp"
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

// The container's tags; none when ffprobe refuses the file. A reading that fails otherwise
// (side_reading) is the error.
Result<std::optional<json::Value>> format_tags(const FfmpegBackend& b, const std::filesystem::path& file) {
  zo_basics::Command cmd(b.ffprobe(), {"-v", "error", "-show_entries", "format_tags", "-of", "json"});
  ZO_TRY(detail::add_probe_input(cmd, file));
  auto out = ZO_TRY(side_reading(b, cmd, "ffprobe"));
  if (!out) return std::optional<json::Value>();
  auto root = json::parse_value(out->stdout_bytes);
  if (!root) return std::optional<json::Value>();
  const json::Value* format = root->find("format");
  const json::Value* tags = format ? format->find("tags") : nullptr;
  return std::optional<json::Value>(tags ? *tags : json::Value());
}

// The asset's capture record from its tags; none when ffprobe refuses its file (the name's record
// then, not remembered).
Result<std::optional<CaptureEntry>> tagged_capture(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset) {
  CaptureEntry e = name_only(asset);
  if (asset.info.kind == zo_contracts::MediaKind::image) return e;
  auto tags = ZO_TRY(format_tags(b, asset.source_path));
  if (!tags) return std::optional<CaptureEntry>();
  if (!e.wall_clock) e.wall_clock = wall_clock_from_tags(*tags);
  set_location(e, location_from_tags(*tags));
  return e;
}

}  // namespace

Result<CaptureEntry> FfmpegBackend::read_capture(const zo_contracts::MediaAsset& asset) const {
  auto read = ZO_TRY(tagged_capture(*this, asset));
  return read ? std::move(*read) : name_only(asset);
}

Result<std::optional<zo_contracts::visual::VisualLocation>> FfmpegBackend::video_location(
    const std::filesystem::path& file) const {
  auto tags = ZO_TRY(format_tags(*this, file));
  if (!tags) return std::optional<zo_contracts::visual::VisualLocation>();
  return location_from_tags(*tags);
}

Result<std::map<std::string, CaptureEntry>> FfmpegBackend::captures(
    const files::MediaFiles& files, const std::string& project_id,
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
  std::vector<std::vector<std::pair<std::size_t, Result<std::optional<CaptureEntry>>>>> outcomes(workers);
  // A worker that meets memory short stops; the reading then fails as that. One failed reading
  // fails the captures, so no file is begun after it: a mount gone silent holds each worker once,
  // for its reading's time limit, not once per file.
  std::atomic<bool> memory_short{false};
  std::atomic<bool> failed_any{false};
  auto work = [&](std::size_t w) {
    for (;;) {
      if (failed_any.load()) break;
      std::size_t i = next.fetch_add(1);
      if (i >= pending.size()) break;
      try {
        auto r = tagged_capture(*this, *pending[i]);
        if (!r) failed_any.store(true);
        outcomes[w].emplace_back(i, std::move(r));
      } catch (...) {
        memory_short.store(true);
        return;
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

  // What was read is kept; a reading that failed (side_reading) fails the captures, the asset not
  // taken as without a time or a place.
  bool any_read = false;
  std::optional<zo_contracts::ToolError> failed;
  std::vector<bool> seen(pending.size(), false);
  for (auto& list : outcomes) {
    for (auto& [i, r] : list) {
      seen[i] = true;
      const auto& asset = *pending[i];
      if (!r) {
        if (!failed) failed = std::move(r).error();
      } else if (*r) {
        cache[asset.id] = **r;
        result[asset.id] = std::move(**r);
        any_read = true;
      } else {
        result[asset.id] = name_only(asset);
      }
    }
  }
  if (any_read) (void)files.save_capture_cache(project_id, cache);
  if (failed) return std::unexpected(std::move(*failed));
  if (memory_short.load() || std::find(seen.begin(), seen.end(), false) != seen.end())
    return std::unexpected(zo_contracts::out_of_memory("reading capture times"));
  return result;
}

}  // namespace zo_media
