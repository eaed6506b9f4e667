// The deinterlacer of every picture decoded for output.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "backend_util.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"

namespace zo_media {

using zo_contracts::Result;
namespace fs = std::filesystem;

namespace {

// bwdif gives its output half the input's time base and doubles every time; settb takes both back,
// exactly, so the chain after it sees the stream's own ticks.
constexpr std::string_view kDeinterlacer = "bwdif=mode=send_frame:parity=auto:deint=interlaced,settb=expr=intb*2,";

// Frames seen before a sought time: the one before it and one more.
constexpr std::int64_t kLeadFrames = 2;
// Where the stream names no rate: two frames of the slowest interlaced rate, 25 per second.
constexpr std::int64_t kLeadWithoutRateUs = 80'000;

// At most this many files are remembered; the memory starts again when it is full.
constexpr std::size_t kRemembered = 1024;

using FileKey = std::tuple<std::string, std::string, std::uintmax_t, std::int64_t>;

Result<bool> probe_interlaced(const FfmpegBackend& backend, const fs::path& video) {
  zo_basics::Command cmd(backend.ffprobe(), {"-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams",
                                             "V:0", "-show_entries", "stream=field_order", "-of", "json"});
  cmd.arg(ZO_TRY(detail::ff_path(video)));
  auto out = ZO_TRY(backend.run(cmd, "ffprobe"));
  auto root = zo_contracts::json::parse_value(out.stdout_bytes);
  if (!root) return std::unexpected(zo_contracts::json_error(root.error()));
  const zo_contracts::json::Value* streams = root->find("streams");
  if (!streams || !streams->is_array() || streams->as_array().empty()) return false;
  const zo_contracts::json::Value* order = streams->as_array().front().find("field_order");
  return order && order->is_string() && interlaced_field_order(order->as_string());
}

Result<bool> interlaced(const FfmpegBackend& backend, const fs::path& video) {
  static std::mutex mutex;
  static std::map<FileKey, bool> known;
  std::error_code ec;
  const auto size = fs::file_size(video, ec);
  if (ec) return false;
  const auto changed = fs::last_write_time(video, ec);
  if (ec) return false;
  FileKey key{backend.ffprobe().string(), video.string(), size, changed.time_since_epoch().count()};
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  auto found = probe_interlaced(backend, video);
  if (!found) {
    if (found.error().code == "cancelled") return std::unexpected(found.error());
    return false;
  }
  std::lock_guard lock(mutex);
  if (known.size() >= kRemembered) known.clear();
  known.emplace(std::move(key), *found);
  return *found;
}

}  // namespace

std::int64_t Deinterlace::seek_time(std::int64_t time_us) const {
  return std::max<std::int64_t>(zo_contracts::saturating_sub(time_us, lead_us), 0);
}

bool interlaced_field_order(std::string_view field_order) {
  return field_order == "tt" || field_order == "bb" || field_order == "tb" || field_order == "bt";
}

Result<Deinterlace> deinterlace_for(const FfmpegBackend& backend, const fs::path& video,
                                    const std::optional<zo_contracts::Rational>& frame_rate) {
  if (!ZO_TRY(interlaced(backend, video))) return Deinterlace{};
  std::int64_t lead = kLeadWithoutRateUs;
  if (frame_rate && frame_rate->num > 0 && frame_rate->den > 0)
    lead = (kLeadFrames * 1'000'000 * std::int64_t{frame_rate->den} + frame_rate->num - 1) / frame_rate->num;
  return Deinterlace{std::string(kDeinterlacer), lead};
}

Result<Deinterlace> deinterlace_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return Deinterlace{};
  return deinterlace_for(backend, fs::path(asset.source_path), asset.info.frame_rate);
}

}  // namespace zo_media
