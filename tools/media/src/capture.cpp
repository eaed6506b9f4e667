/*
 * Takes a capture time and a place out of a container's tag object. Both lookups walk a fixed list
 * of keys and return the first value that parses, so a tag that is missing, not a string or
 * unreadable falls through to the next key, and none is returned only when the list runs out.
 */
#include "zo_media/capture.hpp"

#include <cmath>

#include "text_num.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/capture_time.hpp"

namespace zo_media {

using zo_contracts::json::Value;
using zo_contracts::visual::VisualLocation;

std::optional<std::int64_t> wall_clock_from_tags(const Value& tags) {
  for (std::string_view key : {"com.apple.quicktime.creationdate", "creation_time", "date"}) {
    const Value* v = tags.find(key);
    if (!v || !v->is_string()) continue;
    if (auto t = wall_clock_from_text(v->as_string())) return t;
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> parse_iso6709(std::string_view text) {
  std::string_view s = zo_contracts::text::trim_white_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  // Each number's sign is also the separator: "+48.85+002.29+035/" splits into "+48.85", "+002.29"
  // and an altitude that is dropped.
  std::size_t second = s.find_first_of("+-", 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::size_t third = s.find_first_of("+-", second + 1);
  std::string_view lat_text = s.substr(0, second);
  std::string_view lon_text = s.substr(second, third == std::string_view::npos ? std::string_view::npos : third - second);
  auto lat = detail::parse_f64(lat_text);
  auto lon = detail::parse_f64(lon_text);
  // NaN has to be refused here, as it would pass the range check below: comparisons with it are
  // false.
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) return std::nullopt;
  return std::pair{*lat, *lon};
}

std::optional<VisualLocation> location_from_tags(const Value& tags) {
  for (std::string_view key : {"com.apple.quicktime.location.ISO6709", "location", "location-eng"}) {
    const Value* v = tags.find(key);
    if (!v || !v->is_string()) continue;
    if (auto p = parse_iso6709(v->as_string())) {
      return VisualLocation{"metadata-location", p->first, p->second, std::string(key)};
    }
  }
  return std::nullopt;
}

}  // namespace zo_media
