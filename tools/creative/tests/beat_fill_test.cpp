/*
 * Tests the three checks on a beat's filled shot slots: shot lengths against the cut plan, cue
 * steps against windows and the beat's total, and the placement of shots in scene groups. Table
 * rows give the slots and the complete refusal text, where an empty text means accepted. The
 * wording is therefore part of what is tested, and a changed message needs its rows changed too.
 * After its table, each test runs the check where it does not apply, with slots that would
 * otherwise be refused.
 */
#include <gtest/gtest.h>

#include "zo_creative_tools/beat_fill.hpp"
#include "zo_test/plan_builders.hpp"

namespace {

using namespace zo_creative_tools;
using namespace zo_test::plans;

// Every refusal here must be invalid_fill.
std::string outcome(const Check& c) { return refusal_text(c, "invalid_fill"); }

// Slots of b1, one recommended candidate each.
std::vector<cr::BeatFill> slots_of(std::vector<cr::BeatCandidate> recommended) {
  std::vector<cr::BeatFill> out;
  // The position in the list becomes the slot number, which is the number the messages show,
  // counted from 0.
  for (std::size_t i = 0; i < recommended.size(); ++i)
    out.push_back(slot("b1", static_cast<std::uint32_t>(i), {recommended[i]}));
  return out;
}

// Takes the candidate by value, so a shared one such as s3 can be varied in several rows without
// being changed.
cr::BeatCandidate with_speed(cr::BeatCandidate c, double speed) {
  c.speed = speed;
  return c;
}
cr::BeatCandidate with_steps(cr::BeatCandidate c, std::uint32_t steps) {
  c.steps = steps;
  return c;
}

// Sets only the two length bounds; the step test adds its step bounds and beat entries itself.
cr::CutPlan cut_plan(std::int64_t min_us, std::int64_t max_us) {
  cr::CutPlan p;
  p.shot_min_us = min_us;
  p.shot_max_us = max_us;
  return p;
}

// w1 is 10 s long; w2 is 0.8 s with nothing after it; w3 is 1.2 s.
const cr::PlanCatalog kCatalog = catalog({asset("a1", {win("w1", 0, 10'000'000), win("w2", 20'000'000, 20'800'000),
                                                      win("w3", 30'000'000, 31'200'000)}),
                                          photo("p1")});

// The id is built from the in point alone, so v(0, 3'000'000) and v(0, 4'000'000) are both "c0".
// Rows that use them together rely on the checks going by slot and not by candidate id.
cr::BeatCandidate v(std::int64_t in_us, std::int64_t out_us, std::string window = "w1") {
  return cand("c" + std::to_string(in_us), "a1", std::move(window), in_us, out_us);
}

// The total may differ from the target by 1 s or a tenth of the target, whichever is larger. For
// 10 s a sum of 9.5 s passes while 8 s and 12 s fail; for 13.2 s a sum of 12 s passes, since the
// gap of 1.2 s is within 1.32 s.
TEST(BeatShots, LengthsAndTotal) {
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> slots;
    std::string expected;
    std::int64_t target = 10'000'000;
    // True switches the length check off: the row that sets it has a 9 s shot, over the 4 s
    // maximum, and still expects acceptance.
    bool on_cues = false;
  };
  // A slot without a recommendation counts the middle of 1 to 4 s, so 3.5 + 4 + 2.5 makes exactly
  // 10 s. A shot below the minimum passes only if it uses its whole window and the catalog knows
  // that window. Length faults of single slots suppress the total: the "too long" row sums to 7.5
  // s, yet only the long shot is reported.
  const std::vector<Row> rows = {
      {"within tolerance", slots_of({v(0, 3'000'000), v(0, 3'000'000), v(0, 3'500'000)}), ""},
      {"too little in total", slots_of({v(0, 3'000'000), v(0, 3'000'000), v(0, 2'000'000)}),
       "b1：各镜头位推荐项合计 8.0 秒，这一段 target_duration_us 是 10.0 秒，少了 2.0 秒（允许相差 1.0 秒）：请加长镜头"},
      {"too much in total", slots_of({v(0, 4'000'000), v(0, 4'000'000), v(0, 4'000'000)}),
       "b1：各镜头位推荐项合计 12.0 秒，这一段 target_duration_us 是 10.0 秒，多了 2.0 秒（允许相差 1.0 秒）：请缩短镜头"},
      {"a tenth of a long target", slots_of({v(0, 4'000'000), v(0, 4'000'000), v(0, 4'000'000)}), "", 13'200'000},
      {"a tenth of 30 s is 3 s", slots_of({v(0, 4'000'000), v(0, 4'000'000)}),
       "b1：各镜头位推荐项合计 8.0 秒，这一段 target_duration_us 是 30.0 秒，少了 22.0 秒（允许相差 3.0 秒）：请加长镜头",
       30'000'000},
      {"a slot without recommendation counts the middle",
       {slot("b1", 0, {v(0, 3'500'000)}), slot("b1", 1, {v(0, 4'000'000)}), slot("b1", 2)}, ""},
      {"too short", slots_of({v(0, 800'000), v(0, 4'000'000), v(0, 4'000'000)}),
       "b1：镜头位 0 的推荐项只有 0.8 秒，短于 cut_plan 的最短 1.0 秒：取更长的区间，或换一个够长的窗口"},
      {"short but the whole window run",
       slots_of({v(20'000'000, 20'800'000, "w2"), v(0, 4'000'000), v(0, 4'000'000), v(0, 1'000'000)}), ""},
      {"short in a window the catalog lacks",
       slots_of({v(20'000'000, 20'800'000, "w9"), v(0, 4'000'000), v(0, 4'000'000), v(0, 1'000'000)}),
       "b1：镜头位 0 的推荐项只有 0.8 秒，短于 cut_plan 的最短 1.0 秒：取更长的区间，或换一个够长的窗口"},
      {"too long", slots_of({v(0, 3'000'000), v(0, 4'500'000)}),
       "b1：镜头位 1 的推荐项 4.5 秒，长于 cut_plan 的最长 4.0 秒：缩短区间"},
      {"speed 2 halves the length", slots_of({v(0, 3'000'000), v(0, 3'000'000), with_speed(v(0, 6'000'000), 2.0)}), ""},
      {"a negative speed counts as 1", slots_of({with_speed(v(0, 6'000'000), -2.0)}),
       "b1：镜头位 0 的推荐项 6.0 秒，长于 cut_plan 的最长 4.0 秒：缩短区间"},
      {"a photo counts 3 s", slots_of({cand("p", "p1", "w1", 0, 0), v(0, 3'000'000), v(0, 4'000'000)}), ""},
      {"cut on cues", slots_of({v(0, 9'000'000)}), "", 10'000'000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, because the target differs between rows.
    auto s = script(beats({{"b1", row.target}}));
    s.cut_plan = cut_plan(1'000'000, 4'000'000);
    EXPECT_EQ(outcome(CreativeScriptExt::check_beat_shots(s, "b1", row.slots, kCatalog, row.on_cues)), row.expected);
  }
  auto s = script(beats({{"b1", 10'000'000}}));
  // At 9 s this shot breaks the 4 s maximum, so an empty outcome below shows that the check did
  // not apply.
  const auto too_long = slots_of({v(0, 9'000'000)});
  EXPECT_EQ(outcome(CreativeScriptExt::check_beat_shots(s, "b1", too_long, kCatalog, false)), "") << "no cut plan";
  // With a plan in place, the unknown beat id is the only reason left for the next call to pass.
  s.cut_plan = cut_plan(1'000'000, 4'000'000);
  EXPECT_EQ(outcome(CreativeScriptExt::check_beat_shots(s, "b9", too_long, kCatalog, false)), "") << "unknown beat";
}

// Cue steps of 1.5 s: w1 holds 20 steps, w3 (4.2 s) two.
const cr::PlanCatalog kStepCatalog =
    catalog({asset("a1", {win("w1", 0, 30'000'000), win("w3", 100'000'000, 104'200'000)}, 200'000'000), photo("p1")});

// Pins the order of the step rules. Faults of single slots come first and suppress the total: the
// row with 9 beat steps and only 3 written reports the slots alone. The sum is compared once each
// slot holds up by itself.
TEST(BeatSteps, StepsPerSlotAndTotal) {
  struct Row {
    const char* name;
    std::uint32_t beat_steps;
    std::vector<cr::BeatFill> slots;
    std::string expected;
    // Left unset, the bounds are derived from the shot lengths. The pair 0 and 3 is invalid and
    // falls back to the derived range as well.
    std::optional<std::uint32_t> min_steps = {}, max_steps = {};
  };
  // A photo that takes one step cannot be given more, so the message on too few steps asks for a
  // longer window instead of naming a capacity.
  const auto p = cand("p", "p1", "w1", 0, 0);
  const auto s3 = v(0, 3'000'000);
  // Capacity rounds down: 4.2 s at 1.5 s per step holds 2 steps. Four steps need 6 s on screen,
  // which at double speed means 12 s of source. An in point at 28.5 s leaves 1.5 s of w1, too
  // little for two steps. In the outlier row 1 + 1 + 1 + 5 meets the beat's 8 steps, so only the
  // 5-step shot is at fault; with just two shots that rule does not apply.
  const std::vector<Row> rows = {
      {"steps add up", 4, slots_of({with_steps(s3, 2), with_steps(s3, 2)}), ""},
      {"missing steps, and no total then", 9, slots_of({s3, with_steps(s3, 1), with_steps(s3, 2)}),
       "b1：镜头位 0 的推荐项没写 steps（它占几个卡点步长，正整数）；镜头位 1 写了 1 步，cut_plan 里每个镜头是 2–8 步"},
      {"zero steps count as missing", 2, slots_of({with_steps(s3, 0)}),
       "b1：镜头位 0 的推荐项没写 steps（它占几个卡点步长，正整数）"},
      {"invalid step bounds fall back to the derived ones", 1, slots_of({with_steps(s3, 1)}),
       "b1：镜头位 0 写了 1 步，cut_plan 里每个镜头是 2–8 步", 0, 3},
      {"over the window's capacity", 3, slots_of({with_steps(v(100'000'000, 104'200'000, "w3"), 3)}),
       "b1：镜头位 0 写了 3 步（约 4.5 秒），它所在的窗口只有 4.2 秒，最多撑 2 步：换一个更长的窗口，或改成 2 步"},
      {"a window the catalog lacks holds one step", 2, slots_of({with_steps(v(0, 3'000'000, "w9"), 2)}),
       "b1：镜头位 0 写了 2 步（约 3.0 秒），它所在的窗口只有 0.0 秒，最多撑 1 步：换一个更长的窗口，或改成 1 步"},
      {"range too short", 4, slots_of({with_steps(s3, 4)}),
       "b1：镜头位 0 的区间只有 3.0 秒，它写的 4 步需要约 6.0 秒：区间要取到 source_in_us 起 6.0 秒以上"},
      {"range too short at double speed", 4, slots_of({with_steps(with_speed(s3, 2.0), 4)}),
       "b1：镜头位 0 的区间只有 1.5 秒，它写的 4 步需要约 6.0 秒：区间要取到 source_in_us 起 12.0 秒以上"},
      {"too little footage after the in point", 2, slots_of({with_steps(v(28'500'000, 31'000'000), 2)}),
       "b1：镜头位 0 从 28.5 秒起取 2 步（约 3.0 秒），窗口从那里起只剩 1.5 秒：把 source_in_us 提前，或少写几步"},
      {"fewer steps than the beat", 5, slots_of({with_steps(s3, 1), with_steps(s3, 1), with_steps(p, 1)}),
       "b1：这一段 5 步，3 个镜头位的 steps 加起来是 3，少了 2 步。镜头位数不限：每个镜头 1–2 步，镜头位数和各自几步由你按素材定，"
       "合计要正好是 5：可以再加镜头位（每个 1–2 步），共加 2 步，或把已有镜头位加步：镜头位 0 现在 1 步（它的窗口最多撑 20 步）、"
       "镜头位 1 现在 1 步（它的窗口最多撑 20 步）、镜头位 2 现在 1 步（窗口撑不了更多步的，要加步就得换成更长的窗口）",
       1, 2},
      {"more steps than the beat", 3, slots_of({with_steps(v(0, 6'000'000), 3), with_steps(s3, 2)}),
       "b1：这一段 3 步，2 个镜头位的 steps 加起来是 5，多了 2 步。镜头位数不限：每个镜头 2–8 步，镜头位数和各自几步由你按素材定，"
       "合计要正好是 3：可以去掉镜头位，或把镜头位减步，共减 2 步：镜头位 0 现在 3 步"},
      {"one shot far longer than the rest", 8,
       slots_of({with_steps(s3, 1), with_steps(s3, 1), with_steps(s3, 1), with_steps(v(0, 9'000'000), 5)}),
       "b1：镜头位 3 写了 5 步，这一段的镜头多数只有 1 步，最长不要超过 2 步：一堆短镜头里突然来一个很长的会很突兀", 1, 8},
      {"no outlier rule for two shots", 6, slots_of({with_steps(s3, 1), with_steps(v(0, 9'000'000), 5)}), "", 1, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = script(beats({{"b1", 10'000'000}}));
    // At 1.5 s per step, 3 to 12 s gives the 2 to 8 steps that the rows without bounds of their
    // own expect.
    s.cut_plan = cut_plan(3'000'000, 12'000'000);
    s.cut_plan->shot_min_steps = row.min_steps;
    s.cut_plan->shot_max_steps = row.max_steps;
    // The total comes from this entry and not from the 10 s target: the first row is accepted with
    // 4 steps, about 6 s.
    s.cut_plan->beats = {{"b1", std::nullopt, row.beat_steps}};
    EXPECT_EQ(outcome(CreativeScriptExt::check_beat_steps(s, "b1", row.slots, kStepCatalog, cue_bgm(40))),
              row.expected);
  }
  auto s = script(beats({{"b1", 10'000'000}}));
  s.cut_plan = cut_plan(3'000'000, 12'000'000);
  // Without a step count for the beat, a recommendation that lacks steps is no fault.
  s.cut_plan->beats = {{"b1", std::nullopt, std::nullopt}};
  const auto unstepped = slots_of({v(0, 3'000'000)});
  EXPECT_EQ(outcome(CreativeScriptExt::check_beat_steps(s, "b1", unstepped, kStepCatalog, cue_bgm(40))), "")
      << "no steps for the beat";
  // The count is set again so that plan_on_cues being false is the only reason for the last call
  // to pass.
  s.cut_plan->beats[0].steps = 2;
  auto off_cues = cue_bgm(40);
  off_cues.plan_on_cues = false;
  EXPECT_EQ(outcome(CreativeScriptExt::check_beat_steps(s, "b1", unstepped, kStepCatalog, off_cues)), "")
      << "not on cues";
}

zo_scene_groups::SceneGroup placed_group(std::string id, std::optional<std::string> name,
                                         std::optional<std::string> area = {}) {
  zo_scene_groups::SceneGroup g;
  g.id = std::move(id);
  // A group with neither name nor area gets no place at all, and the messages then show its bare
  // id, as for g2.
  if (name || area) g.places.push_back({"p1", std::move(name), std::move(area)});
  return g;
}

// Covers four rules: most shots come from the beat's own groups, none from another beat's group,
// shots of a group stay together, and a time group follows capture order.
TEST(BeatGroups, PlacementOfShots) {
  // The numbers are minutes of the day, so 600 shows as 10:00. The asset x3 shares minute 600 with
  // x1 but its file is w.mp4, which sorts before x1.mp4, so the tie is decided by file name and
  // not by asset id.
  const auto index = indexed({
      {placed_group("g1", "海滩"), {{"x1", "x1.mp4", 600}, {"x2", "x2.mp4", 601}, {"x3", "w.mp4", 600}}},
      {placed_group("g2", std::nullopt), {{"y1", "y1.mp4", 700}, {"y2", "y2.mp4", 701}}},
      {placed_group("g3", std::nullopt, "东区"), {{"z1", "z1.mp4", 800}}},
  });
  auto s = script(beats({{"b1", 10'000'000}, {"b2", 10'000'000}}));
  s.story = cr::Story{"一天", cr::ArcKind::itinerary};
  // Only g1 is ordered by time; g2 is free, which is why y2 before y1 is accepted. The padding
  // around the reason checks that the message shows it trimmed.
  s.beats[0].groups = {{"g1", cr::GroupOrder::time, "  日出过程 "}, {"g2", cr::GroupOrder::free, std::nullopt}};
  s.beats[1].groups = {{"g3", cr::GroupOrder::free, std::nullopt}};
  // Gives a 1 s shot whose id holds the asset and the in point, so two shots of one asset stay
  // distinct.
  auto at = [](std::string asset_id, std::int64_t in_us = 0) {
    return cand(asset_id + "-" + std::to_string(in_us), asset_id, "w1", in_us, in_us + 1'000'000);
  };
  // Ending shared by the rows with split groups; when two groups are split it appears once, after
  // both.
  const std::string together = "。同一场景的镜头要连着排，把它们排在一起";
  const std::string time_tail =
      "。同一个素材里靠前的位置先放。你在脚本里把这一组写成了 time（日出过程）：如果它其实不是必须按时间展示的，"
      "把这一段 groups 里它的 order 改成 free";
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> slots;
    std::string expected;
  };
  // Up to 30 percent may come from elsewhere: one shot of four (25 percent) passes, two of four do
  // not. A shot from another beat's group is refused even within that share, because z1 belongs to
  // b2 through g3. A shot without any group still splits the group around it, although it counts
  // as allowed footage.
  const std::vector<Row> rows = {
      {"own groups, together, in capture order", slots_of({at("x1"), at("x2"), at("y2"), at("y1")}), ""},
      {"one of four from elsewhere", slots_of({at("x1"), at("x2"), at("y1"), at("n1")}), ""},
      {"two of four from elsewhere, one of another beat", slots_of({at("x1"), at("x2"), at("n1"), at("z1")}),
       "b1：场景组与镜头排列有 2 个问题，一次改完：（1）这一段的镜头应取自它的场景组（g1、g2），最多 30% 可以来自别处，现在 4 个里有 2 个不是："
       "镜头位 2（不在任何组）；镜头位 3（g3（东区））。换成这一段的组里的窗口，或者改脚本里这一段用的组 （2）镜头位 3 取自场景组 g3（东区），"
       "它们是别的段的组：同一场景的镜头要连着排，不能拆到两段里；换成别的窗口"},
      {"another beat's group even below the share", slots_of({at("x1"), at("x2"), at("y1"), at("z1")}),
       "b1：镜头位 3 取自场景组 g3（东区），它们是别的段的组：同一场景的镜头要连着排，不能拆到两段里；换成别的窗口"},
      {"a group split by another", slots_of({at("x1"), at("y1"), at("x2")}),
       "b1：场景组 g1 的镜头被别的场景隔开了：它在镜头位 2 又出现，中间插了 镜头位 1（g2）" + together},
      {"a group split by a shot without group", slots_of({at("x1"), at("n1"), at("x2"), at("y1")}),
       "b1：场景组 g1 的镜头被别的场景隔开了：它在镜头位 2 又出现，中间插了 镜头位 1（无组）" + together},
      {"two groups split twice", slots_of({at("x1"), at("y1"), at("x2"), at("y2")}),
       "b1：场景组 g1 的镜头被别的场景隔开了：它在镜头位 2 又出现，中间插了 镜头位 1（g2）；场景组 g2 的镜头被别的场景隔开了："
       "它在镜头位 3 又出现，中间插了 镜头位 2（g1）" +
           together},
      {"a time group out of capture order", slots_of({at("x2"), at("x1")}),
       "b1：场景组 g1（海滩） 的镜头不是按拍摄时间排的。这个组按时间看是一个过程，镜头按拍摄先后（同一分钟的按文件名）应是："
       "x1.mp4（10:00，素材内 0.0 秒起） → x2.mp4（10:01，素材内 0.0 秒起）；现在是：x2.mp4（10:01，素材内 0.0 秒起） → "
       "x1.mp4（10:00，素材内 0.0 秒起）" +
           time_tail},
      {"the same minute orders by name", slots_of({at("x1"), at("x3")}),
       "b1：场景组 g1（海滩） 的镜头不是按拍摄时间排的。这个组按时间看是一个过程，镜头按拍摄先后（同一分钟的按文件名）应是："
       "w.mp4（10:00，素材内 0.0 秒起） → x1.mp4（10:00，素材内 0.0 秒起）；现在是：x1.mp4（10:00，素材内 0.0 秒起） → "
       "w.mp4（10:00，素材内 0.0 秒起）" +
           time_tail},
      {"one asset orders by in point", slots_of({at("x1", 5'000'000), at("x1", 2'000'000)}),
       "b1：场景组 g1（海滩） 的镜头不是按拍摄时间排的。这个组按时间看是一个过程，镜头按拍摄先后（同一分钟的按文件名）应是："
       "x1.mp4（10:00，素材内 2.0 秒起） → x1.mp4（10:00，素材内 5.0 秒起）；现在是：x1.mp4（10:00，素材内 5.0 秒起） → "
       "x1.mp4（10:00，素材内 2.0 秒起）" +
           time_tail},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(CreativeScriptExt::check_beat_groups(s, "b1", row.slots, index)), row.expected);
  }
  // The slots x2, z1, x1 would break the foreign-group, splitting and time-order rules at once, so
  // an empty outcome shows that without a story none of them applies.
  s.story.reset();
  EXPECT_EQ(outcome(CreativeScriptExt::check_beat_groups(s, "b1", slots_of({at("x2"), at("z1"), at("x1")}), index)), "")
      << "no story";
}

}  // namespace
