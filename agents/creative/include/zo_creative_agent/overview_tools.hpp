#pragma once
// The body of "get_overview": the trip by day and session, for the whole trip or for one day.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/tool_context.hpp"

namespace zo_creative_agent {

// Argument {"date"} (optional, trimmed). Without a date the whole trip with short lists per session;
// with one the sessions of that day, longer lists and each session's assets. An unknown date fails
// with not_found naming the available dates.
zo_contracts::Result<zo_contracts::json::Value> get_overview(const ToolContext& context,
                                                             const zo_contracts::json::Value& arguments);

namespace detail {
// {"seconds": rounded half away from zero, as a float, "value": the name}.
zo_contracts::json::Value tally_entry(zo_contracts::json::Value name, double seconds);
}  // namespace detail

// The `limit` values with the most seconds, largest first; the order is total over the floats and
// ties keep the vocabulary order (the map's). Each is written {"seconds", "value": its JSON name}.
template <class V>
zo_contracts::json::Value tally(const std::map<V, double>& seconds, std::size_t limit) {
  std::vector<std::pair<V, double>> entries(seconds.begin(), seconds.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
  auto out = zo_contracts::json::Value::array();
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    auto name = zo_contracts::json::to_value(entries[i].first);
    out.push(detail::tally_entry(name ? std::move(*name) : zo_contracts::json::Value(), entries[i].second));
  }
  return out;
}

}  // namespace zo_creative_agent
