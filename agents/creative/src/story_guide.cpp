#include "zo_creative_agent/story_guide.hpp"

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
                                                   std::vector<StoryGuide>& read) {
  for (const StoryGuide& g : read)
    if (g.kind == kind) return g.to_json();
  read.push_back(ZO_TRY(source(kind)));
  return read.back().to_json();
}

}  // namespace zo_creative_agent
