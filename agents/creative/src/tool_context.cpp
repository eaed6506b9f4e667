/*
 * Helpers for tool calls: reading guides with a cache, reading text arguments, and keeping the
 * first resource failure so that a later general agent error can name its cause.
 */
#include "zo_creative_agent/tool_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zo_creative_agent {

zo_contracts::Result<zo_contracts::json::Value> read_story_guide(const GuideSource& source,
                                                                 zo_contracts::creative::StoryKind kind,
                                                                 std::vector<StoryGuide>& read) {
  // A kind already in read is answered from there, without asking the source again.
  for (const StoryGuide& g : read)
    if (g.kind == kind) return g.to_json();
  // If the source fails, nothing is stored, so the next call asks again.
  read.push_back(ZO_TRY(source(kind)));
  return read.back().to_json();
}

// A missing key and a value that is no string both give an empty view. Otherwise the view points
// into arguments, which must outlive it.
std::string_view text_argument(const zo_contracts::json::Value& arguments, std::string_view key) {
  const auto* v = arguments.find(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

bool is_resource_failure(const zo_contracts::ToolError& error) {
  static constexpr std::array<std::string_view, 10> codes = {
      "model_missing",  "resource_missing", "tool_unavailable", "tool_missing",   "prompt_missing",
      "prompt_invalid", "skill_missing",    "skill_invalid",    "schema_missing", "search_unavailable"};
  return std::find(codes.begin(), codes.end(), error.code) != codes.end();
}

void ResourceFailure::note(std::string_view tool, const zo_contracts::ToolError& error) {
  // The first resource failure wins; later ones and errors with other codes are ignored.
  if (!first_ && is_resource_failure(error)) first_.emplace(std::string(tool), error);
}

zo_contracts::ToolError with_resource_failure(zo_contracts::ToolError error, const ResourceFailure& failure) {
  const auto& first = failure.first();
  // Only these three codes are extended; other errors pass through unchanged.
  if (!first ||
      (error.code != "agent_incomplete" && error.code != "agent_invalid_plan" && error.code != "agent_invalid_repair"))
    return error;
  const auto& [tool, cause] = *first;
  std::string details = fmt::format("{} failed: {} \"{}\"", tool, cause.code, cause.message);
  if (cause.details) details += fmt::format(", details: {}", *cause.details);
  // The error's own details come first, then the cause after a semicolon.
  if (error.details) details = fmt::format("{}; {}", *error.details, details);
  return std::move(error).with_details(std::move(details));
}

}  // namespace zo_creative_agent
