#pragma once
// The guide for one story kind: the kind's guide text and the project's help for that kind, as the
// "get_story_guide" tools and the opening messages show them.

#include <string>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/json/value.hpp"

namespace zo_creative_agent {

struct StoryGuide {
  zo_contracts::creative::StoryKind kind = zo_contracts::creative::StoryKind::travel;
  std::string guide;                        // the kind prompt
  std::string version;                      // of the kind prompt; never shown to the model
  zo_contracts::json::Value project_context;  // capture times, places, person groups … for this kind

  // {"guide", "kind", "project_context"}; the version is left out.
  zo_contracts::json::Value to_json() const;
};

}  // namespace zo_creative_agent
