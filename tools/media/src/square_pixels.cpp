/*
 * Builds a filter prefix, ending in a comma, that scales to the display size; empty when the sizes
 * already match.
 */
#include "zo_media/square_pixels.hpp"

#include <fmt/format.h>

namespace zo_media {

std::string square_pixels(const zo_contracts::MediaInfo& info) {
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(info);
  if (shown.width == info.width && shown.height == info.height) return {};
  return fmt::format("scale={}:{},setsar=1,", shown.width, shown.height);
}

}  // namespace zo_media
