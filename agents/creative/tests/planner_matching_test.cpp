#include <gtest/gtest.h>

#include "planner_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

using planning_v2::Planner;

TEST(PlannerState, StartsEmptyWithTheOptionsStoryFlagAndTheCatalogGroups) {
  PlannerFixture f;
  f.catalog.assets[0].at = "2026-08-21 09:00";
  f.catalog.assets[1].at = "2026-08-21 09:05";
  f.options.story_flag = true;
  const Planner p = f.planner();
  EXPECT_TRUE(p.story_required);
  EXPECT_EQ(&p.skill, &*f.options.skill);
  EXPECT_EQ(&p.tools.catalog, &f.catalog);
  EXPECT_EQ(p.group_index.groups, zo_scene_groups::GroupIndex::build(f.catalog).groups);
  EXPECT_FALSE(p.script || p.accepted_to_fill || p.search_error || p.refused_script || p.completed_fill ||
               p.questions);
  EXPECT_TRUE(p.guides_read.empty() && p.beats_to_fill.empty() && p.fills.empty() && p.kept_fills.empty() &&
              p.beat_matches.empty() && p.search_cache.empty() && p.revisions.empty() && p.refusals.empty());
  EXPECT_EQ(p.searches_used + p.search_budget + p.turns_used + p.script_refusals + p.fill_refusals, 0u);
  EXPECT_FALSE(p.styles_listed || p.refusal_not_counted || p.turn_script_refused || p.turn_fill_refused);
}

}  // namespace
}  // namespace zo_creative_agent::testing
