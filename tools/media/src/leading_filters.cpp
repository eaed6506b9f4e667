// The filters that lead every picture decoded from a video: the deinterlacer, then the colour chain.
#include "zo_media/leading_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "colour_chain.hpp"
#include "file_reading.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/interlace.hpp"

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

bool interlaced(const detail::FileReading& reading) {
  return interlaced_as_stated(reading.field_order, reading.codec_name, reading.height)
      .value_or(reading.frames_interlaced);
}

}  // namespace

std::int64_t LeadingFilters::seek_time(std::int64_t time_us) const {
  return std::max<std::int64_t>(zo_contracts::saturating_sub(time_us, lead_us), 0);
}

Result<LeadingFilters> leading_filters_for(const FfmpegBackend& backend, const fs::path& video,
                                       const std::optional<zo_contracts::Rational>& frame_rate) {
  auto reading = ZO_TRY(detail::file_reading(backend, video));
  LeadingFilters out;
  if (interlaced(reading)) {
    out.filter = kDeinterlacer;
    out.lead_us = kLeadWithoutRateUs;
    if (frame_rate && frame_rate->num > 0 && frame_rate->den > 0)
      out.lead_us =
          (kLeadFrames * 1'000'000 * std::int64_t{frame_rate->den} + frame_rate->num - 1) / frame_rate->num;
  }
  // The fields are woven as decoded: the deinterlacer goes before the colour's conversion.
  out.filter += detail::colour_chain(reading);
  return out;
}

Result<LeadingFilters> leading_filters_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return LeadingFilters{};
  return leading_filters_for(backend, fs::path(asset.source_path), asset.info.frame_rate);
}

std::string held_size(const zo_contracts::MediaInfo& info) {
  if (info.kind != zo_contracts::MediaKind::video || info.width == 0 || info.height == 0) return {};
  // Field by field where a frame is interlaced, so that the deinterlacer after it still sees fields.
  return fmt::format("scale={}:{}:interl=-1,", info.width, info.height);
}

}  // namespace zo_media
