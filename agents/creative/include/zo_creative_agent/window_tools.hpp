#pragma once
// The body of "get_window": one understood window of one asset, with its observations, its
// informative scene facts, its cuts and the quality issues within it.

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/tool_context.hpp"

namespace zo_creative_agent {

// Arguments {"asset_id", "window_id"}; either may be a unique shortened id. A missing or non-text
// id counts as "". Fails with not_found for an asset or window it cannot resolve.
zo_contracts::Result<zo_contracts::json::Value> get_window(const ToolContext& context,
                                                           const zo_contracts::json::Value& arguments);

// The scene facts that say something, by their JSON names; {"note": …} alone for a window whose
// understanding wrote no structured facts.
zo_contracts::json::Value informative_scene(const zo_contracts::creative::CatalogWindow& window);

}  // namespace zo_creative_agent
