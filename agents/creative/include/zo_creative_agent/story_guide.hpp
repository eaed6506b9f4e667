#pragma once
// The guide for one story kind: the kind's guide text and the project's help for that kind, as the
// "get_story_guide" tools and the opening messages show them.

#include <span>
#include <string>
#include <vector>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/json/record.hpp"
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
ZO_RECORD(StoryGuide, ZO_F(kind), ZO_F(guide), ZO_UNLISTED(version), ZO_F(project_context))

// The versions of the guides of `kind` in the order they were read, runs of one version kept once:
// what a finished plan records of the guides it was made with.
std::vector<std::string> guide_versions(std::span<const StoryGuide> guides, zo_contracts::creative::StoryKind kind);

}  // namespace zo_creative_agent
