// The repairer's opening message: fragments in order, open and locked slots, what each slot shows.

#include <gtest/gtest.h>

#include "repair_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

// Comments appear in the order given (b1, b3, b2), while beats follow the plan. The comment on b3
// names no slot, so it opens both of its slots, the gap included, and is quoted in each.
TEST(RepairOpeningTest, ListsTheCommentsThenEveryBeatWithItsOpenAndLockedSlots) {
  RepairFixture f;
  f.repair_input.comments = {comment("b1", 0, " 太暗了 "), comment("b3", std::nullopt, "节奏慢"),
                             comment("b2", 0, "换一个")};
  auto text = repair::opening(f.bundle.skill, f.repair_input, f.catalog, f.targets());
  ASSERT_TRUE(text) << text.error().to_string();
  // Times are stored in microseconds and shown in seconds, so 10'000'000 to 15'000'000 reads
  // 10.0-15.0. The pick shows its file and range; the spare c3 shows just asset and window.
  EXPECT_EQ(*text,
            "[intro][intent 海边散步][comments][comment b1 镜头位 0: 太暗了][comment 整段 b3: 节奏慢]"
            "[comment b2 镜头位 0: 换一个][plan]"
            "[beat b1 交代地点 5.0s 海边全景][open 0: c1=a1.mp4(a1/w1 0.0-5.0) 画面合适 | others 无备选 | said «太暗了»]\n"
            "[beat b2 交代地点 5.0s 海边全景][open 0: c2=a2.mp4(a2/w1 0.0-4.0) 画面合适 | others c3(a2/w1) | said «换一个»]\n"
            "[beat b3 交代地点 5.0s 海边全景][open 0: c4=a1.mp4(a1/w2 10.0-15.0) 画面合适 | others 无备选 | said «节奏慢»]\n"
            "[open 1: 缺 日落 | others 无备选 | said «节奏慢»]\n"
            "[steps]");
}

// Only b1 has a comment here, so b2 and b3 are locked. A locked slot shows its pick or gap,
// without alternatives or quoted comments.
TEST(RepairOpeningTest, VariantsOfIntentPicksAndFragments) {
  struct Case {
    const char* name;
    std::string intent;
    bool unknown_asset = false;    // b2's pick names an asset the catalog lacks
    bool empty_slot = false;       // b3's second slot has neither candidates nor a gap
    const char* drop_fragment = nullptr;
    std::string expected;          // the whole text, or "code message"
  };
  const std::string b1 = "[beat b1 交代地点 5.0s 海边全景][open 0: c1=a1.mp4(a1/w1 0.0-5.0) 画面合适 | others 无备选 | said «太暗了»]\n";
  // Stops after b3's first slot, because the second one differs between the cases.
  const std::string b3 = "[beat b3 交代地点 5.0s 海边全景][locked 0: c4=a1.mp4(a1/w2 10.0-15.0) 画面合适]\n";
  const std::vector<Case> cases = {
      {"blank intent", " \n", false, false, nullptr,
       "[intro][comments][comment b1 镜头位 0: 太暗了][plan]" + b1 +
           "[beat b2 交代地点 5.0s 海边全景][locked 0: c2=a2.mp4(a2/w1 0.0-4.0) 画面合适]\n" + b3 + "[locked 1: 缺 日落]\n[steps]"},
      {"unknown asset and no pick", "", true, true, nullptr,
       "[intro][comments][comment b1 镜头位 0: 太暗了][plan]" + b1 +
           "[beat b2 交代地点 5.0s 海边全景][locked 0: c2=gone(gone/w1 0.0-4.0) 画面合适]\n" + b3 + "[locked 1: 无镜头]\n[steps]"},
      {"missing fragment", "", false, false, "opening.no_others", "skill_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.repair_input.intent = c.intent;
    // An asset the catalog lacks does not fail the opening: its id takes the place of the file
    // name.
    if (c.unknown_asset) f.repair_input.fill.beats[1].candidates[0].asset_id = "gone";
    // The fill has one entry per slot, not per beat, so index 3 is b3's second slot.
    if (c.empty_slot) f.repair_input.fill.beats[3].gap.reset();
    // The open slot of b1 has no alternatives and needs this fragment, so its loss fails the whole
    // text.
    if (c.drop_fragment) f.bundle.skill.fragments.erase(c.drop_fragment);
    auto text = repair::opening(f.bundle.skill, f.repair_input, f.catalog, f.targets());
    EXPECT_EQ(text ? *text : text.error().code, c.expected);
  }
}

}  // namespace
}  // namespace zo_creative_agent::testing
