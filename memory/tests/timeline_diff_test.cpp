/*
 * Checks how two clip lists are compared by clip id, and how the result reads as JSON and as a
 * Chinese summary. The first test runs a table of earlier and later lists against an expected
 * diff. The second builds a diff by hand, so its text checks do not depend on the comparison.
 */
#include <gtest/gtest.h>

#include "zo_memory/timeline_diff.hpp"

namespace {
using namespace zo_memory;
using zo_contracts::Clip;

Clip clip(const char* id, std::int64_t in = 0, std::int64_t out = 1000, std::optional<std::int64_t> image = {}) {
  Clip c;
  c.id = id;
  c.asset_id = "asset";
  c.source_in_us = in;
  c.source_out_us = out;
  c.image_duration_us = image;
  return c;
}

TEST(MemoryDiffTimelines, Table) {
  using V = std::vector<std::string>;
  // Differs from clip("b") only in timeline start and asset; its row expects an empty diff, so
  // neither field counts as a trim.
  Clip shifted = clip("b");
  shifted.timeline_start_us = 5000;
  shifted.asset_id = "other";
  struct Case {
    const char* label;
    std::vector<Clip> earlier, later;
    TimelineDiff expected;
  };
  // Expected lists run removed, added, trimmed, moved. In "remove middle", c slides from index 2
  // to 1 yet is not moved: order is compared among the clips both lists share.
  const Case cases[] = {
      {"same", {clip("a"), clip("b")}, {clip("a"), clip("b")}, {}},
      {"empty earlier", {}, {clip("a"), clip("b")}, {{}, V{"a", "b"}, {}, {}}},
      {"empty later", {clip("a"), clip("b")}, {}, {V{"a", "b"}, {}, {}, {}}},
      {"rotate", {clip("a"), clip("b"), clip("c")}, {clip("c"), clip("a"), clip("b")}, {{}, {}, {}, V{"a", "b", "c"}}},
      {"remove middle", {clip("a"), clip("b"), clip("c")}, {clip("a"), clip("c")}, {V{"b"}, {}, {}, {}}},
      {"trim and move", {clip("a"), clip("b")}, {clip("b", 10), clip("a")}, {{}, {}, V{"b"}, V{"a", "b"}}},
      {"photo duration set", {clip("p")}, {clip("p", 0, 1000, 3000000)}, {{}, {}, V{"p"}, {}}},
      {"only shifted in time", {clip("a"), clip("b")}, {clip("a"), shifted}, {}},
      {"added and removed", {clip("a"), clip("x")}, {clip("y"), clip("a")}, {V{"x"}, V{"y"}, {}, {}}},
      {"duplicate later id: first is partner", {clip("a")}, {clip("a"), clip("a", 5)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(diff_timelines(c.earlier, c.later), c.expected);
  }
}

TEST(MemoryDiffTimelines, JsonAndSummary) {
  TimelineDiff d{{"a"}, {"b", "c"}, {}, {"d"}};
  EXPECT_EQ(*zo_contracts::json::write(d), R"({"removed":["a"],"added":["b","c"],"trimmed":[],"moved":["d"]})");
  EXPECT_EQ(diff_summary(d), "删除 1 个、新增 2 个、修剪 0 个、调整顺序 1 个镜头");
  EXPECT_FALSE(d.empty());
  EXPECT_TRUE(TimelineDiff{}.empty());
}

}  // namespace
