#include "zo_creative_agent/story_guide.hpp"

#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;

json::Value StoryGuide::to_json() const {
  json::Value out = json::object_of({{"guide", guide}});
  auto name = json::to_value(kind);
  out.set("kind", name ? std::move(*name) : json::Value());
  out.set("project_context", project_context);
  return out;
}

std::vector<std::string> guide_versions(std::span<const StoryGuide> guides, zo_contracts::creative::StoryKind kind) {
  std::vector<std::string> out;
  for (const StoryGuide& g : guides)
    if (g.kind == kind && (out.empty() || out.back() != g.version)) out.push_back(g.version);
  return out;
}

}  // namespace zo_creative_agent
