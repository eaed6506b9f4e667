#pragma once
// What the media backend knows of one media file beyond its place on disk: the probe's findings,
// frame samples taken from it and its playback proxy. Readers check no ranges; the producing
// operations guarantee them.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/render_profile.hpp"

namespace zo_contracts {

// No unknown value: any other name fails to read.
enum class MediaKind { video, image };
ZO_ENUM(MediaKind, "video", "image")

struct MediaInfo {
  MediaKind kind = MediaKind::video;
  std::int64_t duration_us = 0;  // 0 for a still image
  std::uint32_t width = 0;       // as displayed: cropped, and swapped with height at 90 or 270 degrees
  std::uint32_t height = 0;
  std::int32_t rotation_degrees = 0;  // clockwise, for display
  std::string video_codec{};          // "unknown" when the probe reports none
  std::optional<Rational> frame_rate{};
  std::optional<Rational> time_base{};
  std::int64_t start_time_us = 0;
  bool has_audio = false;
  std::optional<std::string> audio_codec{};
  std::optional<std::uint32_t> audio_sample_rate{};
  std::optional<std::string> color_transfer{};
  // The width of a stored pixel over its height, of the stream as stored (before any turn); absent
  // for square pixels and for a still (and from a record written without it).
  std::optional<Rational> sample_aspect_ratio{};
  // Which rule of the probe measured the file (the probe's own constant); 0, and absent from the
  // record, for information an earlier build stored before it said so.
  std::uint32_t probe_rule = 0;

  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};
ZO_RECORD(MediaInfo, ZO_F(kind), ZO_F(duration_us), ZO_F(width), ZO_F(height), ZO_F(rotation_degrees),
          ZO_F(video_codec), ZO_F(frame_rate), ZO_F(time_base), ZO_F(start_time_us), ZO_F(has_audio), ZO_F(audio_codec),
          ZO_F(audio_sample_rate), ZO_F(color_transfer), ZO_F(sample_aspect_ratio).def().skip(),
          ZO_F(probe_rule).def().skip())

// The picture's size in square pixels: `width` × `height` with the width taken through the sample
// aspect ratio (its inverse where a turn of 90 or 270 degrees made the stored width the height),
// rounded, at least 1; the height kept. As `width` × `height` for square pixels.
struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};
inline DisplaySize display_size(const MediaInfo& info) {
  const auto& sar = info.sample_aspect_ratio;
  if (!sar || sar->num == 0 || sar->den == 0 || sar->num == sar->den || info.width == 0)
    return {info.width, info.height};
  const bool turned = info.rotation_degrees == 90 || info.rotation_degrees == 270;
  using u128 = unsigned __int128;
  const u128 num = turned ? sar->den : sar->num;
  const u128 den = turned ? sar->num : sar->den;
  const u128 w = (2 * u128{info.width} * num + den) / (2 * den);
  return {static_cast<std::uint32_t>(std::clamp<u128>(w, 1, 0xFFFFFFFFu)), info.height};
}

// One picture taken from an asset. `image_path` is the full path in the backend's answer and a
// path relative to the data root once stored.
struct FrameSample {
  std::string asset_id{};
  std::int64_t requested_time_us = 0;
  std::int64_t source_time_us = 0;  // the frame actually taken; 0 for a photo
  std::string image_path{};
  std::uint32_t width = 0;  // of the written JPEG
  std::uint32_t height = 0;

  friend bool operator==(const FrameSample&, const FrameSample&) = default;
};
ZO_RECORD(FrameSample, ZO_F(asset_id), ZO_F(requested_time_us), ZO_F(source_time_us), ZO_F(image_path), ZO_F(width),
          ZO_F(height))

// A playback copy of a whole asset (MP4 for a video, PNG for a photo).
struct ProxyReference {
  std::string path{};
  std::int64_t source_start_us = 0;
  std::int64_t duration_us = 0;

  friend bool operator==(const ProxyReference&, const ProxyReference&) = default;
};
ZO_RECORD(ProxyReference, ZO_F(path), ZO_F(source_start_us), ZO_F(duration_us))

}  // namespace zo_contracts
