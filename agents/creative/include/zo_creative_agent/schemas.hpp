#pragma once
// Tool parameters cut out of the shared contract file "contracts/schema.json": one definition with
// every definition it reaches through "#/definitions/…" references.

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_creative_agent {

// The definition `name`, self-contained; schema_missing "缺少契约 {name}" when the file lacks it.
zo_contracts::Result<zo_contracts::json::Value> tool_schema(const std::filesystem::path& root, std::string_view name);

// "ScriptFill" without the candidates' "manual" (and "speed" unless kept) and the fills'
// "agent_recommended".
zo_contracts::Result<zo_contracts::json::Value> fill_tool_schema(const std::filesystem::path& root, bool keep_speed);

// The script tool's parameters: unchanged for the first generation; for the second, "cut_plan"
// and "story" required (each listed once) and referenced, each beat's "groups" required,
// "feasibility" optional.
zo_contracts::json::Value script_schema_for(zo_contracts::json::Value schema, bool second_generation);

// Builders of the tools' fixed parameter schemas.
namespace schema {
// {"type": type}
zo_contracts::json::Value typed(std::string_view type);
// A string that is one of `values`.
zo_contracts::json::Value text_enum(std::initializer_list<std::string_view> values);
// The texts as a JSON array.
zo_contracts::json::Value names(std::initializer_list<std::string_view> values);
zo_contracts::json::Value array_of(zo_contracts::json::Value items);
// {"type": "object", "properties": …} and "required" when the array names anything.
zo_contracts::json::Value object_of(zo_contracts::json::Value properties, zo_contracts::json::Value required);
zo_contracts::json::Value object_of(zo_contracts::json::Value properties,
                                    std::initializer_list<std::string_view> required = {});

// The parameters of the tools both planner generations offer, the same in each.
namespace parameters {
zo_contracts::json::Value search_media();       // "query" (required) and "kind": "video" or "image"
zo_contracts::json::Value get_window();         // "asset_id" and "window_id", both required
zo_contracts::json::Value get_overview();       // "date"
zo_contracts::json::Value list_scene_groups();  // "date" and "min_assets" (at least 1)
zo_contracts::json::Value get_story_guide();    // "kind" (required): "travel", "daily" or "event"
zo_contracts::json::Value ask_user();           // "questions" (required): one to three texts
}  // namespace parameters
}  // namespace schema

}  // namespace zo_creative_agent
