/*
 * Decides from a stream's stated field order, codec and height whether it is interlaced, and
 * leaves the answer open when they do not settle it.
 */
#include "zo_media/interlace.hpp"

namespace zo_media {

bool interlaced_by_definition(std::string_view codec_name, std::uint32_t height) {
  return codec_name == "dvvideo" && (height == 480 || height == 576);
}

bool interlaced_field_order(std::string_view field_order) {
  return field_order == "tt" || field_order == "bb" || field_order == "tb" || field_order == "bt";
}

std::optional<bool> interlaced_as_stated(std::string_view field_order, std::string_view codec_name,
                                         std::uint32_t height) {
  // Tested before "progressive", so dvvideo of height 480 stated as progressive still gives true.
  if (interlaced_field_order(field_order) || interlaced_by_definition(codec_name, height)) return true;
  if (field_order == "progressive") return false;
  return std::nullopt;
}

}  // namespace zo_media
