/*
 * Builds visual options from an already parsed JSON value through the shared record reader.
 */
#include "zo_contracts/visual/options.hpp"

namespace zo_contracts::visual {

Result<VisualOptions> VisualOptions::from_value(const json::Value& v) {
  return from_json_value<VisualOptions>(v);
}

}  // namespace zo_contracts::visual
