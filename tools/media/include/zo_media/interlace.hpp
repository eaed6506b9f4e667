#pragma once
// Whether a video stream is interlaced, by what ffprobe states of it: every clause of the decision.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zo_media {

// Whether ffprobe's `field_order` of a video stream names an interlaced one: "tt", "bb", "tb" or "bt".
bool interlaced_field_order(std::string_view field_order);
// DV at 480 or 576 lines (`codec_name` "dvvideo"): interlaced, bottom field first, whatever the
// container states.
bool interlaced_by_definition(std::string_view codec_name, std::uint32_t height);
// Whether a video stream is interlaced by what ffprobe states of it: yes when its field order names
// an interlaced one or its codec is interlaced by definition, no when its field order is
// "progressive"; none when neither tells, and its first decoded frames are to say (interlaced when
// any of them is flagged so).
std::optional<bool> interlaced_as_stated(std::string_view field_order, std::string_view codec_name,
                                         std::uint32_t height);

}  // namespace zo_media
