/*
 * Covers the life of a fill: judging single candidates, then the slots of a submission, then the
 * whole fill, and finally merging submissions and resolving clashes between recommendations. Each
 * level adds rules to the one below, so a candidate's refusal shows up again in the wider checks
 * with the same text. Two ranges of the same asset count as the same footage only when they share
 * more than 0.1 s, and several tables probe that limit to the microsecond. All tables work against
 * one small catalogue and a script of two beats.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "zo_creative_tools/fill.hpp"
#include "zo_test/plan_builders.hpp"

namespace {

using namespace zo_creative_tools;
using namespace zo_test::plans;

// Every refusal here must be invalid_fill.
std::string outcome(const Check& c) { return refusal_text(c, "invalid_fill"); }

// w1 [0, 5 s) runs on into w2 [5 s, 10 s); w3 starts after a gap.
const cr::PlanCatalog kCatalog = catalog({asset("a1", {win("w1", 0, 5'000'000), win("w2", 5'000'000, 10'000'000),
                                                      win("w3", 20'000'000, 30'000'000)}, 25'000'000),
                                          photo("p1")});
const cr::CreativeScript kScript = script(beats({{"b1", 5'000'000}, {"b2", 5'000'000}}));

// The candidate is taken by value, so a shared base stays unchanged from row to row.
template <class F>
cr::BeatCandidate edited(cr::BeatCandidate c, F f) {
  f(c);
  return c;
}

TEST(FillChecks, Candidate) {
  const auto base = cand("c", "a1", "w1", 0, 1'000'000);
  struct Row {
    const char* name;
    cr::BeatCandidate c;
    std::string expected;  // "video", "image" or the refusal
  };
  // A picked range may run from w1 into w2 because they touch, so its limit is 10,000,000: ending
  // there passes, one microsecond more does not. 26,000,000 lies inside w3 but beyond the asset's
  // 25,000,000, and is refused with the window text. A manual range is held to the asset's end,
  // and its start must lie in the named window: 21 to 25 s passes for w3, a start at 19 s does
  // not.
  const std::vector<Row> rows = {
      {"video", base, "video"},
      {"unknown asset", cand("c", "A1", "w1", 0, 1), "b1/c：素材不存在或未理解：A1"},
      {"unknown window", cand("c", "a1", "w9", 0, 1), "b1/c：窗口不存在：a1/w9"},
      {"blank reason", edited(base, [](auto& c) { c.reason = " \u3000"; }), "b1/c：缺少理由"},
      {"ends at the run end", cand("c", "a1", "w1", 4'000'000, 10'000'000), "video"},
      {"one past the run end", cand("c", "a1", "w1", 4'000'000, 10'000'001),
       "b1/c：区间超出窗口 [0, 10000000)（相连、没有硬切的下一个窗口可以接着取）"},
      {"past the asset", cand("c", "a1", "w3", 24'000'000, 26'000'000),
       "b1/c：区间超出窗口 [20000000, 30000000)（相连、没有硬切的下一个窗口可以接着取）"},
      {"empty range", cand("c", "a1", "w1", 1'000'000, 1'000'000),
       "b1/c：区间超出窗口 [0, 10000000)（相连、没有硬切的下一个窗口可以接着取）"},
      {"video with a photo length", edited(base, [](auto& c) { c.image_duration_us = 1; }), "b1/c：视频不能设置照片展示时长"},
      {"photo", cand("c", "p1", "w1", 0, 0), "image"},
      {"photo with a range", cand("c", "p1", "w1", 1, 0), "b1/c：照片的源区间必须为 0"},
      {"photo shown 0 s", edited(cand("c", "p1", "w1", 0, 0), [](auto& c) { c.image_duration_us = 0; }),
       "b1/c：照片展示时长必须为正"},
      {"manual past its window", edited(cand("c", "a1", "w3", 21'000'000, 25'000'000), [](auto& c) { c.manual = true; }),
       "video"},
      {"manual starting before its window",
       edited(cand("c", "a1", "w3", 19'000'000, 21'000'000), [](auto& c) { c.manual = true; }),
       "b1/c：手动选取的区间超出素材，或起点不在所标的窗口里"},
      {"manual photo", edited(cand("c", "p1", "w1", 0, 0), [](auto& c) { c.manual = true; }),
       "b1/c：照片没有可以手动选取的区间"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = validate_candidate(kCatalog, "b1", row.c);
    // A successful check returns the media kind, which is compared as a word so that one column
    // can hold both results and refusals.
    EXPECT_EQ(r ? (*r == zo_contracts::MediaKind::image ? "image" : "video") : r.error().message, row.expected);
  }
}

// A submission may cover only some of the beats, or none; completeness is not asked for at this
// level.
TEST(FillChecks, BeatFills) {
  const auto c1 = cand("c1", "a1", "w1", 0, 1'000'000);
  auto with = [](cr::BeatFill f, auto edit) {
    edit(f);
    return f;
  };
  auto manual = [](cr::BeatCandidate c) {
    c.manual = true;
    return c;
  };
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> fills;
    std::string expected;
  };
  // c1 covers 0 to 1,000,000. A second range from 900,000 shares exactly 100,000 and passes; from
  // 899,999 it shares 100,001 and is refused. Manual candidates neither count towards the limit of
  // three nor clash with picked ones. A slot needs either candidates with a recommendation among
  // them or a gap with both texts filled in.
  const std::vector<Row> rows = {
      {"empty", {}, ""},
      {"a beat the script lacks", {slot("b9", 0, {c1})}, "b9：脚本中没有这一段"},
      {"a slot twice", {slot("b1", 0, {c1}), slot("b1", 0, {c1})}, "b1：镜头位 0 提交了多次"},
      {"four candidates of which one manual",
       {slot("b1", 0, {c1, cand("c2", "a1", "w1", 2'000'000, 3'000'000), cand("c3", "a1", "w3", 20'000'000, 21'000'000),
                       manual(cand("c4", "a1", "w1", 0, 1'000'000))})},
       ""},
      {"four picked candidates",
       {slot("b1", 0, {c1, cand("c2", "a1", "w1", 2'000'000, 3'000'000), cand("c3", "a1", "w3", 20'000'000, 21'000'000),
                       cand("c4", "a1", "w3", 25'000'000, 26'000'000)})},
       "b1：候选最多 3 个"},
      {"a repeated id", {slot("b1", 0, {c1, cand("c1", "a1", "w3", 20'000'000, 21'000'000)})}, "b1：候选标识为空或重复：c1"},
      {"a candidate's own refusal", {slot("b1", 0, {cand("c1", "a1", "w9", 0, 1)})}, "b1/c1：窗口不存在：a1/w9"},
      {"sharing exactly 0.1 s", {slot("b1", 0, {c1, cand("c2", "a1", "w1", 900'000, 2'000'000)})}, ""},
      {"sharing 0.1 s and 1 µs", {slot("b1", 0, {c1, cand("c2", "a1", "w1", 899'999, 2'000'000)})},
       "b1：同一镜头位里，同一素材的候选区间不能重叠（照片不能重复）：c2 与 c1"},
      {"a photo twice", {slot("b1", 0, {cand("p", "p1", "w1", 0, 0), cand("q", "p1", "w1", 0, 0)})},
       "b1：同一镜头位里，同一素材的候选区间不能重叠（照片不能重复）：q 与 p"},
      {"a manual candidate may repeat footage", {slot("b1", 0, {c1, manual(cand("m", "a1", "w1", 0, 1'000'000))})}, ""},
      {"an incomplete gap", {with(slot("b1", 0), [](auto& f) { f.gap = cr::PlanGap{"日落", " ", ""}; })},
       "b1：缺口需要写明 need 和 why"},
      {"a recommendation without candidates", {with(slot("b1", 0), [](auto& f) { f.recommended = "c1"; })},
       "b1：推荐项不是这一段的候选"},
      {"candidates without recommendation", {with(slot("b1", 0, {c1}), [](auto& f) { f.recommended.reset(); })},
       "b1：有候选时必须标出推荐项"},
      {"nothing at all", {slot("b1", 0)}, "b1：没有可用候选时必须写明缺口（缺什么、为什么）"},
      {"only a gap", {with(slot("b1", 0), [](auto& f) { f.gap = gap(); })}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(validate_beat_fills(row.fills, kScript, kCatalog)), row.expected);
  }
}

TEST(FillChecks, WholeFill) {
  const auto a = cand("x", "a1", "w1", 0, 1'000'000);
  const auto b = cand("y", "a1", "w3", 20'000'000, 21'000'000);
  const auto c = cand("z", "a1", "w3", 22'000'000, 23'000'000);
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> fills;
    std::string expected;
  };
  // Only a whole fill brings in rules across slots: candidate ids unique within a beat, slots
  // numbered from 0 without holes, every beat present and in script order, and no footage
  // recommended twice. The last row gives the copy a new id and it still clashes, so ranges are
  // compared and not ids.
  const std::vector<Row> rows = {
      {"complete", {slot("b1", 0, {a}), slot("b1", 1, {b}), slot("b2", 0, {c})}, ""},
      {"an id twice in one beat", {slot("b1", 0, {a}), slot("b1", 1, {edited(b, [](auto& c) { c.id = "x"; })}), slot("b2", 0, {c})},
       "b1：候选标识 x 在这一段的各镜头位里重复，请改成唯一的"},
      {"a gap in the numbering", {slot("b1", 0, {a}), slot("b1", 2, {b}), slot("b2", 0, {c})}, "b1 的镜头位需要从 0 起连续编号"},
      {"a beat starting at slot 1", {slot("b1", 0, {a}), slot("b2", 1, {c})}, "b2 的镜头位需要从 0 起连续编号"},
      {"a beat missing", {slot("b1", 0, {a})}, "每一段都需要填素材，缺少：b2"},
      {"every beat, out of script order", {slot("b2", 0, {c}), slot("b1", 0, {a})},
       "每一段的素材要按脚本里段的顺序排：第 1 段应是 b1，现在是 b2"},
      {"footage recommended twice", {slot("b1", 0, {a}), slot("b1", 1, {b}), slot("b2", 0, {edited(a, [](auto& c) { c.id = "w"; })})},
       "b2 镜头位 0 与 b1 镜头位 0 的推荐项使用了同一段素材，请换一个候选"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cr::ScriptFill fill{row.fills};
    EXPECT_EQ(outcome(validate_fill(fill, kScript, kCatalog)), row.expected);
    // The validating call must report what the collecting call lists first. Changing the order of
    // rules in only one of them breaks this.
    const auto all = fill_problems(fill, kScript, kCatalog);
    EXPECT_EQ(all.empty() ? "" : all.front(), row.expected) << "the first of all problems";
  }
}

TEST(FillChecks, AllProblemsOfAFill) {
  // Three independent faults in one fill: an unknown window, slots 0 and 2 without 1, and b2
  // repeating the range of b1's slot 2. An invalid candidate must not stop the later rules from
  // being reported.
  cr::ScriptFill fill{{slot("b1", 0, {cand("x", "a1", "w9", 0, 1)}), slot("b1", 2, {cand("y", "a1", "w1", 0, 1'000'000)}),
                       slot("b2", 0, {cand("z", "a1", "w1", 0, 1'000'000)})}};
  EXPECT_EQ(fill_problems(fill, kScript, kCatalog),
            (std::vector<std::string>{"b1/x：窗口不存在：a1/w9", "b1 的镜头位需要从 0 起连续编号",
                                      "b2 镜头位 0 与 b1 镜头位 2 的推荐项使用了同一段素材，请换一个候选"}));
}

TEST(FillChecks, SameFootageAndUsedEnd) {
  const auto a = cand("a", "a1", "w1", 0, 5'000'000);
  // An omitted speed stays unset, which differs from the explicit values of zero and not-a-number
  // used below.
  auto stepped = [](cr::BeatCandidate c, std::uint32_t steps, std::optional<double> speed = {}) {
    c.steps = steps;
    c.speed = speed;
    return c;
  };
  struct Row {
    const char* name;
    cr::BeatCandidate a, b;
    bool photo, steps_apply;
    std::int64_t step_us;
    bool expected;
  };
  const double nan = std::nan("");
  // Two steps of 500,000 at speed 2.0 use 2,000,000 of source, so a range from 2,500,000 is free;
  // without steps the use lasts until 5,000,000 and they clash. The flag decides, even when a step
  // length is given, and zero steps fall back to the full range. An unusable speed counts as 1:
  // the use ends at 1,000,000, so a start at 900,000 shares just the allowed 0.1 s and 899,999
  // shares too much. Photos of one asset match whatever their ranges.
  const std::vector<Row> rows = {
      {"other asset", a, cand("b", "a2", "w1", 0, 5'000'000), false, false, 0, false},
      {"photo", a, cand("b", "a1", "w1", 9'000'000, 9'500'000), true, false, 0, true},
      {"exactly 0.1 s", a, cand("b", "a1", "w1", 4'900'000, 6'000'000), false, false, 0, false},
      {"0.1 s and 1 µs", a, cand("b", "a1", "w1", 4'899'999, 6'000'000), false, false, 0, true},
      {"steps end the use early", stepped(a, 2, 2.0), cand("b", "a1", "w1", 2'500'000, 6'000'000), false, true, 500'000,
       false},
      {"steps without step_us", stepped(a, 2, 2.0), cand("b", "a1", "w1", 2'500'000, 6'000'000), false, false, 500'000,
       true},
      {"zero steps", stepped(a, 0), cand("b", "a1", "w1", 2'500'000, 6'000'000), false, true, 500'000, true},
      {"a speed that is not a number", stepped(a, 2, nan), cand("b", "a1", "w1", 900'000, 6'000'000), false, true,
       500'000, false},
      {"a zero speed", stepped(a, 2, 0.0), cand("b", "a1", "w1", 899'999, 6'000'000), false, true, 500'000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(overlaps(row.a, row.b, row.photo, row.steps_apply, row.step_us), row.expected);
  }
}

// Only the recommended id of each slot is printed, in list order, so a changed order, a dropped
// slot and a swapped recommendation are all visible.
std::string shape(const std::vector<cr::BeatFill>& fills) {
  std::string out;
  for (const auto& f : fills) out += (out.empty() ? "" : " ") + f.beat_id + "/" + std::to_string(f.slot) + "=" + f.recommended.value_or("-");
  return out;
}

TEST(FillMerging, MergeKeepAndSwap) {
  const auto x = cand("x", "a1", "w1", 0, 1'000'000);
  const auto y = cand("y", "a1", "w3", 20'000'000, 21'000'000);
  const std::vector<cr::BeatFill> base = {slot("b2", 1, {y}), slot("b9", 0, {x}), slot("b1", 1, {y}), slot("b2", 0, {x}),
                                          slot("b1", 0, {x})};
  // Merging with nothing new still sorts by script beat and slot number, and drops b9, which the
  // script does not have.
  EXPECT_EQ(shape(merge_fills(kScript, base, {})), "b1/0=x b1/1=y b2/0=x b2/1=y");
  // A new submission replaces all earlier slots of its beat: b1 is sent with slot 1 only, so its
  // old slot 0 disappears, while b2 is kept.
  EXPECT_EQ(shape(merge_fills(kScript, base, std::vector{slot("b1", 1, {x})})), "b1/1=x b2/0=x b2/1=y");

  auto s = kScript;
  s.cut_plan = cr::CutPlan{};
  // These bounds allow shots of 1 to 4 s; the two 2.5 s shots of b1 fit them.
  s.cut_plan->shot_min_us = 1'000'000;
  s.cut_plan->shot_max_us = 4'000'000;
  const std::vector<cr::BeatFill> earlier = {slot("b1", 0, {cand("a", "a1", "w1", 0, 2'500'000)}),
                                             slot("b1", 1, {cand("b", "a1", "w1", 2'500'000, 5'000'000)}),
                                             slot("b2", 0, {cand("c", "a1", "w3", 20'000'000, 25'000'000)}),
                                             slot("b2", 1, {cand("d", "a1", "w9", 0, 1)}), slot("b9", 0, {x})};
  // Earlier fills are kept or dropped by whole beat: slot 1 of b2 names a window the catalogue
  // lacks, and neither slot of b2 survives.
  EXPECT_EQ(shape(keep_valid_fills(earlier, {}, s, kCatalog)), "b1/0=a b1/1=b") << "b2 fails, b9 is gone";
  // Beats named in the second argument are left out even when they are valid, so with b1 listed
  // nothing remains.
  EXPECT_EQ(shape(keep_valid_fills(earlier, std::vector<std::string>{"b1"}, s, kCatalog)), "");

  auto weak = cand("w", "a1", "w3", 25'000'000, 26'000'000);
  weak.fit = cr::Fit::weak;
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> fills;
    std::string expected;  // shape, then the notes
  };
  auto with_gap = [](cr::BeatFill f) {
    f.gap = gap();
    return f;
  };
  // Alternatives are tried in list order, but a weak one is taken only if the slot also declares a
  // gap; otherwise it is passed over for y, or the clash stays without a note. In the last row
  // b1's slot 1 moves from x to y, so b2's y now clashes. Its alternative x is used by b1's slot
  // 0, so y remains.
  const std::vector<Row> rows = {
      {"no clash", {slot("b1", 0, {x}), slot("b2", 0, {y})}, "b1/0=x b2/0=y"},
      {"swapped to a good alternative", {slot("b1", 0, {x}), slot("b2", 0, {x, weak, y})},
       "b1/0=x b2/0=y | b2 镜头位 0 的推荐 x 与前面的镜头用了同一段素材，已换成备选 y"},
      {"never to a weak one without a gap", {slot("b1", 0, {x}), slot("b2", 0, {x, weak})}, "b1/0=x b2/0=x"},
      {"a weak one with a gap", {slot("b1", 0, {x}), with_gap(slot("b2", 0, {x, weak}))},
       "b1/0=x b2/0=w | b2 镜头位 0 的推荐 x 与前面的镜头用了同一段素材，已换成备选 w"},
      {"later slots compare with the final choices", {slot("b1", 0, {x}), slot("b1", 1, {x, y}), slot("b2", 0, {y, x})},
       "b1/0=x b1/1=y b2/0=y | b1 镜头位 1 的推荐 x 与前面的镜头用了同一段素材，已换成备选 y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The swap rewrites the recommendations in place and returns only the notes, so it works on a
    // copy of the row.
    auto fills = row.fills;
    const auto notes = swap_conflicting_recommendations(fills, kCatalog, false, 0);
    std::string got = shape(fills);
    for (const auto& n : notes) got += " | " + n;
    EXPECT_EQ(got, row.expected);
  }
}

}  // namespace
