/*
 * Checks how shooting groups are turned into JSON for the model, first one group alone and then
 * the whole listing. A small catalog over two days feeds both: its first day makes a group of two
 * assets, its second a group of one, which is enough to see the default threshold of two assets at
 * work. The listing tests build their expected text from group_json, so a change to the group
 * object shows up in the first test and the second stays about filtering, dates and notes.
 */
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "zo_creative_agent/scene_groups.hpp"

namespace zo_creative_agent::testing {
namespace {

using zo_creative_agent::group_json;
using zo_creative_agent::list_scene_groups;

// Two assets shot ten minutes apart on the 21st, one on the 22nd.
cr::PlanCatalog two_days() {
  // The lengths feed the expected numbers: the first two assets hold three windows of 4 s, 2.5 s
  // and 2.5 s, 9 s in all.
  cr::PlanCatalog c = tc::catalog({tc::asset("a1", {tc::win("w1", 0, 4'000'000)}),
                                   tc::asset("a2", {tc::win("w1", 0, 2'500'000), tc::win("w2", 2'500'000, 5'000'000)}),
                                   tc::asset("a3", {tc::win("w1", 0, 3'000'000)})});
  c.assets[0].at = "2026-08-21 09:00";
  c.assets[1].at = "2026-08-21 09:10";
  c.assets[2].at = "2026-08-22 10:00";
  return c;
}

// With steps of 1.5 s the capacity of 4 fits whole steps counted window by window, 2 + 1 + 1;
// dividing the 9 s total would give 6. The id is read from the group itself, so the test doesn't
// fix how ids are made.
TEST(SceneGroupList, GroupObject) {
  const auto index = zo_scene_groups::GroupIndex::build(two_days());
  ASSERT_EQ(index.groups.size(), 2u);
  const auto& g = index.groups[0];
  EXPECT_EQ(compact(group_json(g, 1'500'000)),
            fmt::format(R"({{"assets":2,"end":"09:10","id":"{}","places":[],"route":false,"seconds":9.0,)"
                        R"("span_minutes":10,"start":"09:00","step_capacity":4,"titles":[],"windows":3}})",
                        g.id));
  // Without a step length the key is left out, not written as null.
  EXPECT_EQ(group_json(g, std::nullopt).find("step_capacity"), nullptr);
}

// Without a date the answer goes by day and drops groups under min_assets, 2 by default, along
// with days that have no group left. With a date it lists that day's groups of any size unless
// min_assets is given, and a day with none is an empty list, not an error.
TEST(SceneGroupList, DaysOrOneDay) {
  const cr::PlanCatalog catalog = two_days();
  const auto index = zo_scene_groups::GroupIndex::build(catalog);
  const std::string first = compact(group_json(index.groups[0], std::nullopt));
  const std::string second = compact(group_json(index.groups[1], std::nullopt));
  const std::string day_note = R"("note":"按拍摄时间先后列出；一个组里的镜头在脚本和填镜头时要连着排。")";
  const std::string days_note =
      R"("note":"只列素材不少于 2 个的组，每天最大的 5 组；带 date 看这一天的全部组。组号稳定，可写进脚本。")";
  struct Row {
    const char* name;
    const char* arguments;
    std::string answer;
  };
  const Row rows[] = {
      {"days of groups with two assets", "{}",
       R"({"days":[{"biggest":[)" + first + R"(],"date":"2026-08-21","groups":1}],)" + days_note + "}"},
      {"min_assets 1", R"({"min_assets":1})",
       R"({"days":[{"biggest":[)" + first + R"(],"date":"2026-08-21","groups":1},{"biggest":[)" + second +
           R"(],"date":"2026-08-22","groups":1}],)" + days_note + "}"},
      {"a float min_assets is ignored", R"({"min_assets":1.0})",
       R"({"days":[{"biggest":[)" + first + R"(],"date":"2026-08-21","groups":1}],)" + days_note + "}"},
      {"one day, trimmed", R"({"date":" 2026-08-22 "})",
       R"({"date":"2026-08-22","groups":[)" + second + "]," + day_note + "}"},
      {"one day with min_assets", R"({"date":"2026-08-22","min_assets":2})",
       R"({"date":"2026-08-22","groups":[],)" + day_note + "}"},
      {"a date without groups", R"({"date":"2026-01-01"})", R"({"date":"2026-01-01","groups":[],)" + day_note + "}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(compact(list_scene_groups(catalog, parse(row.arguments), std::nullopt)), row.answer);
  }
  // An empty catalog still gets the same shape and note.
  EXPECT_EQ(compact(list_scene_groups(cr::PlanCatalog{}, parse("{}"), std::nullopt)), R"({"days":[],)" + days_note + "}");
}

}  // namespace
}  // namespace zo_creative_agent::testing
