#pragma once
// Capture records: when (the camera's wall clock) and where a source file was shot, read from its
// name and its container tags, and the per-project cache of these records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/visual/location.hpp"

namespace zo_media {

// The capture record of one version of a source file (its size and modification time).
struct CaptureEntry {
  std::uint64_t source_size = 0;
  std::uint64_t source_modified_ms = 0;
  std::optional<std::int64_t> wall_clock;
  std::optional<std::pair<double, double>> location;  // latitude, longitude
  std::optional<std::string> location_tag;

  // The place as visual evidence; absent unless both location and tag are known.
  std::optional<zo_contracts::visual::VisualLocation> visual_location() const;

  friend bool operator==(const CaptureEntry&, const CaptureEntry&) = default;
};
// The array form may leave the tag off its end.
ZO_RECORD(CaptureEntry, ZO_F(source_size), ZO_F(source_modified_ms), ZO_F(wall_clock), ZO_F(location),
          ZO_F(location_tag).def())

// "capture.json": asset id → capture record.
struct CaptureCache {
  std::map<std::string, CaptureEntry> assets;

  friend bool operator==(const CaptureCache&, const CaptureCache&) = default;
};
ZO_RECORD(CaptureCache, ZO_F(assets).def())

// The first of "com.apple.quicktime.creationdate", "creation_time", "date" that holds a readable
// text, as wall-clock seconds (its zone dropped). `tags` may be null.
std::optional<std::int64_t> wall_clock_from_tags(const zo_contracts::json::Value& tags);

// The first of "com.apple.quicktime.location.ISO6709", "location", "location-eng" holding an
// ISO 6709 position in decimal degrees, as a "metadata-location" tagged with the key.
std::optional<zo_contracts::visual::VisualLocation> location_from_tags(const zo_contracts::json::Value& tags);

// (latitude, longitude) of an ISO 6709 text such as "+37.7858-122.4064+010.000/"; any altitude is
// ignored; out-of-range values (degree-minute forms among them) give nothing.
std::optional<std::pair<double, double>> parse_iso6709(std::string_view text);

}  // namespace zo_media
