#include "zo_creative_agent/story_guide.hpp"

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_creative_agent/tool_context.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;

ZO_RECORD_DEFINE(StoryGuide)

json::Value StoryGuide::to_json() const { return json::value_of(*this); }

std::vector<std::string> guide_versions(std::span<const StoryGuide> guides, zo_contracts::creative::StoryKind kind) {
  std::vector<std::string> out;
  for (const StoryGuide& g : guides)
    if (g.kind == kind && (out.empty() || out.back() != g.version)) out.push_back(g.version);
  return out;
}

zo_contracts::Result<json::Value> read_story_guide(const GuideSource& source, zo_contracts::creative::StoryKind kind,
                                                   std::vector<StoryGuide>& read,
                                                   std::optional<zo_contracts::ToolError>& first_failure) {
  for (const StoryGuide& g : read)
    if (g.kind == kind) return g.to_json();
  auto guide = source(kind);
  if (!guide) {
    if (!first_failure) first_failure = guide.error();
    return std::unexpected(std::move(guide).error());
  }
  read.push_back(std::move(*guide));
  return read.back().to_json();
}

zo_contracts::ToolError with_guide_failure(zo_contracts::ToolError error,
                                           const std::optional<zo_contracts::ToolError>& first_failure) {
  if (!first_failure || (error.code != "agent_incomplete" && error.code != "agent_invalid_plan")) return error;
  std::string details = fmt::format("get_story_guide failed: {} \"{}\"", first_failure->code, first_failure->message);
  if (first_failure->details) details += fmt::format(", details: {}", *first_failure->details);
  return std::move(error).with_details(std::move(details));
}

}  // namespace zo_creative_agent
