#pragma once
// The place where footage was captured, as the model's context cites it.

#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::visual {

// `id` is the location's evidence id ("metadata-location" for places read from the file's own
// metadata) and `source_tag` the metadata tag that held it. Degrees, north and east positive.
struct VisualLocation {
  std::string id;
  double latitude = 0.0;
  double longitude = 0.0;
  std::string source_tag;

  friend bool operator==(const VisualLocation&, const VisualLocation&) = default;
};
ZO_RECORD(VisualLocation, ZO_F(id), ZO_F(latitude), ZO_F(longitude), ZO_F(source_tag))

}  // namespace zo_contracts::visual
