#pragma once
// The body of "search_media": the run's search over the project's footage, answered as coverage
// counts and the hits in rank order.

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/tool_context.hpp"

namespace zo_creative_agent {

// Arguments {"query", "kind"}. The query is trimmed and must not be empty (invalid_query); a kind
// other than exactly "video" or "image" searches all media. The search's own error is passed on.
// The search callback may keep state, so calls must not overlap.
zo_contracts::Result<zo_contracts::json::Value> search_media(const ToolContext& context,
                                                             const zo_contracts::json::Value& arguments);

}  // namespace zo_creative_agent
