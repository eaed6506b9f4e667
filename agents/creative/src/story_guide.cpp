#include "zo_creative_agent/story_guide.hpp"

#include "zo_contracts/json/record.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;

json::Value StoryGuide::to_json() const {
  json::Value out = json::Value::object();
  out.set("guide", guide);
  auto name = json::to_value(kind);
  out.set("kind", name ? std::move(*name) : json::Value());
  out.set("project_context", project_context);
  return out;
}

}  // namespace zo_creative_agent
