// The deinterlacer of every picture decoded for output.
#include <fmt/format.h>

#include <algorithm>

#include "backend_util.hpp"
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

Result<bool> interlaced(const FfmpegBackend& backend, const fs::path& video) {
  auto reading = detail::file_reading(backend, video);
  if (!reading) {
    if (reading.error().code == "cancelled") return std::unexpected(reading.error());
    return false;
  }
  return interlaced_field_order(reading->field_order) || detail::interlaced_by_definition(*reading) ||
         reading->frames_interlaced;
}

}  // namespace

bool detail::interlaced_by_definition(const detail::FileReading& reading) {
  return reading.codec_name == "dvvideo" && (reading.height == 480 || reading.height == 576);
}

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
