/*
 * Tests the checks that decide whether a creative script can be carried out with the footage at
 * hand, plus the text that lists differences between two sets of style parameters. Small builders
 * make a script, a cut plan and search matches, and each table row changes a few numbers around a
 * limit. The checks look at total duration against a target, shot lengths against the video
 * windows of a catalog, and the supply of shots per beat from its matched windows. A passing check
 * gives an empty refusal text; a failing one gives a message that tells the agent which numbers
 * would work, so the wording is compared too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zo_creative_agent/second/feasibility.hpp"
#include "zo_test/plan_builders.hpp"

namespace zo_creative_agent::second {
namespace {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
using zo_test::plans::refusal_text;

// Microseconds in one second; the _us values below are built from it.
constexpr std::int64_t kS = 1'000'000;

// The script comes without a cut plan. Tests that need one assign it afterwards, and the final
// cases rely on its absence.
cr::CreativeScript script_of(std::vector<std::pair<const char*, std::int64_t>> beats) {
  std::vector<cr::ScriptBeat> list;
  for (const auto& [id, us] : beats) list.push_back(zo_test::plans::beat(id, us));
  return zo_test::plans::script(std::move(list));
}

// Sets the two shot bounds and leaves the step fields at their defaults, so the supply check works
// in seconds unless a row adds a step.
cr::CutPlan cut_plan(std::int64_t min_us, std::int64_t max_us) {
  cr::CutPlan p;
  p.shot_min_us = min_us;
  p.shot_max_us = max_us;
  return p;
}

// A match whose object carries only its window length (none: no "length_s").
Matched match(std::optional<double> length_s) {
  Matched m{"a1", "w1", json::Value::object()};
  if (length_s) m.json.set("length_s", json::Value(*length_s));
  return m;
}

TEST(PlannerFeasibility, TotalDurationWithinTenPercentOfTheTarget) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::int64_t>> beats;
    std::optional<std::int64_t> target;
    bool passes;
  };
  // With a 60 s target the tolerance is 6 s and both edges count as inside: 30 + 36 = 66 passes
  // and 66.5 does not, 54 passes and 53.9 does not. A zero target is treated like none. The last
  // row would overflow a plain signed 64-bit sum, which is undefined behaviour in C++, so the
  // total has to be formed some other way.
  const std::vector<Row> rows = {
      {"exactly 10 % over", {{"b1", 30 * kS}, {"b2", 36 * kS}}, 60 * kS, true},
      {"exactly 10 % under", {{"b1", 54 * kS}}, 60 * kS, true},
      {"just over", {{"b1", 30 * kS}, {"b2", 36'500'000}}, 60 * kS, false},
      {"just under", {{"b1", 53'900'000}}, 60 * kS, false},
      {"no target", {{"b1", 1 * kS}}, std::nullopt, true},
      {"zero target", {{"b1", 1 * kS}}, 0, true},
      {"huge beats do not overflow", {{"b1", INT64_MAX}, {"b2", INT64_MAX}}, 60 * kS, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto check = check_total_duration(script_of(row.beats), row.target);
    EXPECT_EQ(check.has_value(), row.passes);
  }
  EXPECT_EQ(refusal_text(check_total_duration(script_of({{"b1", 30 * kS}, {"b2", 36'500'000}}), 60 * kS),
                         "invalid_script"),
            "各段时长合计 66.5 秒，目标 60.0 秒，相差超过 10%（现在各段：b1 30.0 秒、b2 36.5 秒）。请调整各段的 "
            "target_duration_us，让合计落在 54.0 到 66.0 秒之间，再重新提交");
}

TEST(PlannerFeasibility, ShotLengthsAgainstTheVideoWindows) {
  // Video windows of 1 … 8 s, far enough apart that none continues another: median 5 s, q3 7 s.
  std::vector<cr::CatalogWindow> windows;
  // Window i starts at i × 20 s and lasts i seconds, so w1 is 20–21 s and w8 is 160–168 s, all
  // inside the 200 s asset.
  for (int i = 1; i <= 8; ++i)
    windows.push_back(zo_test::plans::win("w" + std::to_string(i), i * 20 * kS, i * 20 * kS + i * kS));
  const auto videos = zo_test::plans::catalog({zo_test::plans::asset("a1", windows, 200 * kS)});
  // One photo beside the one video asset is already enough to switch the length check off, since
  // the windows then no longer speak for most of the material.
  auto half_photos = videos;
  half_photos.assets.push_back(zo_test::plans::photo("p1"));

  struct Row {
    const char* name;
    const cr::PlanCatalog* catalog;
    std::int64_t min_us, max_us;
    bool on_cues;
    std::string message;
  };
  const std::string head_short = "cut_plan 的镜头长度范围 5.2–6.0 秒和素材对不上：";
  const std::string tail = "。素材窗口多数很短，镜头就要定得短：改 shot_min_us 和 shot_max_us（按卡点切时 shot_min_us "
                           "不能短于抽稀后的卡点间隔约 1.35 秒）。";
  const std::string min_item = "shot_min_us 是 5.2 秒，但素材里一半以上的视频窗口不到 5.0 秒，一个镜头不能比它所在的窗口长，"
                               "最短镜头要定在 5.0 秒以内";
  const std::string max_item = "shot_max_us 是 8.0 秒，但四分之三的视频窗口装不下这么长的镜头（装得下的长度约 7.0 秒），"
                               "最长镜头要定在 7.0 秒左右";
  // The median of 5.0 s has a small margin: a shortest shot of 5.04 s passes and 5.2 s is refused.
  // The longest shot is held against 7.0 s unless cutting follows cues. When both bounds fail, the
  // items are joined in one message, and the advised longest shot rises from 7.0 to 7.8 s;
  // compared with the row where it fails alone, just the shortest shot has changed.
  const std::vector<Row> rows = {
      {"shortest shot longer than the median", &videos, 5'200'000, 6 * kS, false, head_short + min_item + tail},
      {"within the median's margin", &videos, 5'040'000, 6 * kS, false, ""},
      {"longest shot past the three-quarter length", &videos, 2 * kS, 8 * kS, false,
       "cut_plan 的镜头长度范围 2.0–8.0 秒和素材对不上：" + max_item + tail},
      {"on cues the longest shot is left alone", &videos, 2 * kS, 8 * kS, true, ""},
      {"both bounds", &videos, 5'200'000, 8 * kS, false,
       "cut_plan 的镜头长度范围 5.2–8.0 秒和素材对不上：" + min_item + "；" +
           "shot_max_us 是 8.0 秒，但四分之三的视频窗口装不下这么长的镜头（装得下的长度约 7.0 秒），最长镜头要定在 7.8 秒左右" +
           tail},
      {"as many photos as videos", &half_photos, 5'200'000, 8 * kS, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = script_of({{"b1", 5 * kS}});
    s.cut_plan = cut_plan(row.min_us, row.max_us);
    EXPECT_EQ(refusal_text(check_cut_plan_lengths(s, *row.catalog, row.on_cues), "invalid_script"), row.message);
  }
  EXPECT_TRUE(check_cut_plan_lengths(script_of({{"b1", 5 * kS}}), videos, false)) << "no cut plan, no check";
}

TEST(PlannerFeasibility, BeatSupplyByStepsAndBySeconds) {
  struct Row {
    const char* name;
    cr::CutPlan plan;
    std::optional<std::uint32_t> steps;  // the beat's cue steps
    std::int64_t target_us;
    std::vector<std::optional<double>> lengths;
    std::string item;  // "" when the beat passes
  };
  // With the default bounds and a 0.5 s step, the longest shot of 2 s holds 4 steps.
  auto stepped = [](std::int64_t step_us, std::int64_t min_us = 1 * kS, std::int64_t max_us = 2 * kS) {
    cr::CutPlan p = cut_plan(min_us, max_us);
    p.step_us = step_us;
    return p;
  };
  // Steps are counted whole per window: at 0.5 s, 2.0 s gives 4 and 1.4 s gives 2, so 6 steps fit
  // and 7 do not. In seconds, a 5 s window yields shots of 2 + 2 + 1. That covers a 6 s target but
  // not 8 s, because with a 1 s shortest shot a shortfall of 1 s is let through; with a shortest
  // shot of 0, 5 s is too little for 6 s. A 2.5 s window yields 2 s, as the remaining 0.5 s is
  // below the shortest shot.
  const std::vector<Row> rows = {
      {"7 steps from 4 + 2", stepped(500'000), 7, 0, {2.0, 1.4},
       "b1：这一段 7 步，但检索到的窗口一共只能供应 6 步（一个窗口只算它装得下的整数步）：减少这一段的 steps（别的段相应增加，"
       "合计不变），或改这一段的 visual_needs，换成素材里更长的画面。"},
      {"6 steps from 4 + 2", stepped(500'000), 6, 0, {2.0, 1.4}, ""},
      {"a window without a length supplies the per-shot limit", stepped(500'000), 4, 0, {std::nullopt}, ""},
      {"which is the step bound when the plan gives one",
       [&] {
         // An explicit limit of 3 steps overrides the 4 that the 2 s longest shot would allow.
         auto p = stepped(500'000);
         p.shot_min_steps = 1;
         p.shot_max_steps = 3;
         return p;
       }(),
       4, 0, {std::nullopt}, "b1：这一段 4 步，但检索到的窗口一共只能供应 3 步"},
      {"8 s from one 5 s window", cut_plan(1 * kS, 2 * kS), std::nullopt, 8 * kS, {5.0},
       "b1：目标 8.0 秒，但这一段检索到的窗口里一共只能取出 3 个镜头、约 5.0 秒（每个镜头 1.0–2.0 秒），达不到 7.0 秒：缩短这一段到约 "
       "6.0 秒以内（其他段相应加长，总长不变），或改这一段的 visual_needs，换成素材里更长的画面。"},
      {"6 s from one 5 s window", cut_plan(1 * kS, 2 * kS), std::nullopt, 6 * kS, {5.0}, ""},
      {"a 2.5 s window gives one shot of 2 s", cut_plan(1 * kS, 2 * kS), std::nullopt, 3'500'000, {2.5},
       "b1：目标 3.5 秒，但这一段检索到的窗口里一共只能取出 1 个镜头、约 2.0 秒"},
      {"a window without a length is one longest shot", cut_plan(1 * kS, 2 * kS), std::nullopt, 3'500'000,
       {std::nullopt}, "b1：目标 3.5 秒，但这一段检索到的窗口里一共只能取出 1 个镜头、约 2.0 秒"},
      // Lengths that no cutting loop could finish: they are counted, never stepped through.
      {"no longest shot takes the window whole", cut_plan(0, 0), std::nullopt, 5 * kS, {5.0}, ""},
      {"a negative longest shot", cut_plan(0, -1), std::nullopt, 6 * kS, {5.0},
       "b1：目标 6.0 秒，但这一段检索到的窗口里一共只能取出 1 个镜头、约 5.0 秒"},
      {"a zero step falls back to seconds", stepped(0, 0, 0), 3, 5 * kS, {5.0}, ""},
      {"a negative step falls back to seconds", stepped(-500'000, 0, 0), 3, 5 * kS, {5.0}, ""},
      {"a huge window", cut_plan(1 * kS, 2 * kS), std::nullopt, 8 * kS, {1e12}, ""},
      {"huge steps", stepped(1), 9, 0, {1e12}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second beat asks for 100 s and gets no footage, so treating a missing entry as zero
    // supply would break the rows that expect to pass.
    auto s = script_of({{"b1", row.target_us}, {"b2", 100 * kS}});
    s.cut_plan = row.plan;
    s.cut_plan->beats = {{"b1", std::nullopt, row.steps}, {"b2", std::nullopt, std::nullopt}};
    BeatMatches matches;  // b2 has no entry and is not checked
    for (const auto& len : row.lengths) matches["b1"].push_back(match(len));
    const std::string text = refusal_text(check_beat_supply(s, matches), "invalid_script");
    if (row.item.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // Prefix and suffix are compared separately because some rows spell out just the start of
      // their item.
      EXPECT_TRUE(text.starts_with("素材里的窗口装不下这些段的时间（一个镜头只能取自一个窗口，不能比窗口长）：\n" + row.item))
          << text;
      EXPECT_TRUE(text.ends_with("\n改完后重新提交；修改后各段合计仍要符合总时长。")) << text;
    }
  }
  auto s = script_of({{"b1", 8 * kS}});
  // One second of footage for an 8 s beat would be far too little, so this passes solely because
  // no cut plan is set.
  BeatMatches matches{{"b1", {match(1.0)}}};
  EXPECT_TRUE(check_beat_supply(s, matches)) << "no cut plan, no check";
  s.cut_plan = cut_plan(1 * kS, 2 * kS);
  EXPECT_TRUE(check_beat_supply(s, {})) << "no matches, no check";
}

TEST(PlannerFeasibility, StyleParamDifferencesNameEveryKey) {
  cr::StyleParams file = zo_test::plans::style_params();
  file.camera_moves_min = 2;
  // Copying first means that the three edits below are the full set of differences.
  cr::StyleParams mine = file;
  mine.shot_min_us = 500'000;
  mine.camera_moves_min.reset();
  mine.mood_light_share_min = 0.25;
  // Each edit calls for its own wording: a key left out, a key the file lacks, and a changed
  // value. They are listed by key name, not in the order of the edits above.
  EXPECT_EQ(style_param_differences(mine, file),
            "params 与风格文件不同：camera_moves_min 风格文件里是 2，你没写；mood_light_share_min 风格文件里没有（你写了 "
            "0.25），请删掉；shot_min_us 你写了 500000，风格文件里是 1000000。照抄风格文件的 params，或者保留改动并在 "
            "adjustment 里写明原因");
}

}  // namespace
}  // namespace zo_creative_agent::second
