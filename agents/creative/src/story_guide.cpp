/*
 * Converts story guides to JSON and lists the guide versions of one story kind.
 */
#include "zo_creative_agent/story_guide.hpp"

#include "zo_contracts/json/record.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;

ZO_RECORD_DEFINE(StoryGuide)

json::Value StoryGuide::to_json() const { return json::value_of(*this); }

std::vector<std::string> guide_versions(std::span<const StoryGuide> guides, zo_contracts::creative::StoryKind kind) {
  std::vector<std::string> out;
  // Only neighbours of the same kind are compared: versions 1, 1, 2 give 1, 2, but 1, 2, 1 stays
  // as it is.
  for (const StoryGuide& g : guides)
    if (g.kind == kind && (out.empty() || out.back() != g.version)) out.push_back(g.version);
  return out;
}

}  // namespace zo_creative_agent
