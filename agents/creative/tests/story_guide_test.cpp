/*
 * Checks that the JSON of a StoryGuide carries its guide text, its kind and its project context,
 * while the version string given beside them stays out of the result.
 */
#include "zo_creative_agent/story_guide.hpp"

#include <gtest/gtest.h>

#include "tool_context_fixtures.hpp"

namespace zo_creative_agent {
namespace {

using namespace testing;

TEST(StoryGuide, JsonFormShowsGuideKindAndContextButNotTheVersion) {
  const StoryGuide guide{zo_contracts::creative::StoryKind::daily, "按一天的时间顺序讲", "v3-secret",
                         parsed(R"({"people": ["家人"], "days": 2})")};
  EXPECT_EQ(compact(guide.to_json()),
            R"({"guide":"按一天的时间顺序讲","kind":"daily","project_context":{"days":2,"people":["家人"]}})");
}

}  // namespace
}  // namespace zo_creative_agent
