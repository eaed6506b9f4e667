/*
 * Runs the rule checks of a timeline review and compares the order, ids and wording of the
 * findings and the rows of the metric table. Each test first registers assets and stores what was
 * understood about them, then puts clips on a project and calls review_timeline. Target length,
 * plan, capture times and music are optional inputs, and the tests leave them out in turn to show
 * which findings and metrics depend on them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_editor/timeline.hpp"
#include "zo_test/understood_assets.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/review/timeline.hpp"

namespace {

namespace cr = zo_contracts::creative;
namespace vis = zo_contracts::visual;
using namespace zo_test::workflows;
using zo_contracts::Clip;
using zo_workflows::review::CaptureTimes;
using zo_workflows::review::review_timeline;
using zo_workflows::review::ScriptAndFill;
using K = cr::ReviewKind;

// Read as UTC this is 10:00, and the expected texts print the same hour, so no time zone shift is
// applied to capture times.
constexpr std::int64_t kMay2 = 1714644000;  // 2024-05-02 10:00 on the wall clock
constexpr std::int64_t kDay = 86400;

Clip clip(std::string id, std::string asset, std::int64_t in, std::int64_t out, std::int64_t start,
          std::optional<zo_contracts::PlanRef> ref = std::nullopt) {
  Clip c;
  c.id = std::move(id);
  c.asset_id = std::move(asset);
  c.source_in_us = in;
  c.source_out_us = out;
  c.timeline_start_us = start;
  c.plan_ref = std::move(ref);
  return c;
}

struct ReviewStudio : Studio {
  // A video of 10 s understood as one window with these facts.
  void understood(const std::string& id, const vis::SceneFacts& facts) {
    auto asset = add_asset(*this, id, zo_contracts::MediaKind::video, 10'000'000);
    vis::VisualResult result;
    result.segments = {segment("w-" + id, 0, 10'000'000)};
    // The single window spans the whole video, so whichever source range a clip below takes, it
    // falls under these facts.
    result.segments[0].output.scene = facts;
    understand(*this, asset, "run-" + id, result);
  }
  // The clips are set on a loaded copy that is not saved, so the stored project keeps its own
  // timeline and one test can build several projects in turn.
  zo_contracts::Project project(std::vector<Clip> clips) const {
    auto p = editor().load(project_id);
    EXPECT_TRUE(p.has_value());
    p->timeline.clips = std::move(clips);
    return *p;
  }
  zo_workflows::DataRoot data() const { return *zo_workflows::DataRoot::open(root); }
};

// Keeps the order of the findings, so comparing the result also pins the order in which the rules
// report.
std::vector<K> kinds(const cr::PlanReview& r) {
  std::vector<K> out;
  for (const auto& i : r.issues) out.push_back(i.kind);
  return out;
}

TEST(ReviewTimeline, PerClipChecksWithoutScript) {
  ReviewStudio s;
  s.understood("v1", {});
  add_asset(s, "p1", zo_contracts::MediaKind::image);
  s.understood("v3", {});
  // Must come after the asset is added and understood: the file then differs from what was
  // analysed, which is what k7 is reported for.
  write_text(s.media / "v3.bin", "these bytes are no longer the analysed source");
  // A still has no source range, so in and out are both 0 and its length comes from
  // image_duration_us. The copy starts at 5.5 + 2 = 7.5 s, right where the first ends. Using the
  // same image twice counts as a repeat even without a range to overlap.
  auto p1 = clip("k4", "p1", 0, 0, 5'500'000);
  p1.image_duration_us = 2'000'000;
  auto p2 = p1;
  p2.id = "k5";
  p2.timeline_start_us = 7'500'000;
  // k1 and k2 share 1.5 to 2.0 s of v1, and the later clip is the one reported. k3 starts at
  // exactly 3.5 s, where k2 ends, so it shares nothing. k6 names an asset the project does not
  // have and gets no finding from these rules.
  const auto project = s.project({
      clip("k1", "v1", 0, 2'000'000, 0, zo_contracts::PlanRef{"r", "b9", "c9"}),
      clip("k2", "v1", 1'500'000, 3'500'000, 2'000'000, zo_contracts::PlanRef{"r", "b7", "c7"}),
      clip("k3", "v1", 3'500'000, 5'000'000, 4'000'000),  // only touches k2
      p1, p2,
      clip("k6", "nobody", 0, 2'000'000, 9'500'000),
      clip("k7", "v3", 0, 2'000'000, 11'500'000),
  });
  const auto review = review_timeline(project, s.data(), std::nullopt, std::nullopt, {}, nullptr);

  ASSERT_EQ(kinds(review), (std::vector<K>{K::duplicate_source, K::duplicate_source, K::source_changed}));
  const auto& dup = review.issues[0];
  EXPECT_EQ(dup.detail, "重复使用了 v1.bin 的同一源内容");
  EXPECT_EQ(dup.clip_id, "k2");
  // The beat comes from the clip's own reference, so it is filled in although no script was
  // passed.
  EXPECT_EQ(dup.beat_id, "b7");
  EXPECT_EQ(dup.at_us, 2'000'000);
  EXPECT_EQ(dup.severity, cr::ReviewSeverity::warn);
  EXPECT_EQ(dup.id, "r1");
  EXPECT_EQ(review.issues[1].clip_id, "k5");
  EXPECT_EQ(review.issues[1].detail, "重复使用了 p1.bin 的同一源内容");
  EXPECT_EQ(review.issues[2].detail, "v3.bin 的原片缺失或已变化");
  EXPECT_EQ(review.issues[2].severity, cr::ReviewSeverity::problem);
  EXPECT_EQ(review.issues[2].id, "r3");

  // Metrics come from the style and the music, and this call has neither.
  EXPECT_TRUE(review.metrics.empty());
  EXPECT_EQ(review.layers, std::vector<cr::ReviewLayer>{cr::ReviewLayer::rules});
  EXPECT_EQ(review.timeline_fingerprint, zo_workflows::plans::timeline_fingerprint(project.timeline));
  EXPECT_EQ(review.total_duration_us, zo_editor::timeline::duration(project.timeline));
  // These belong to steps beyond the rule layer, which must leave them unset.
  EXPECT_FALSE(review.reviewed_at_ms || review.model_review || review.frame_check);
  ASSERT_EQ(review.suggestions.size(), 3u);
  // Without a plan the label falls back to the timeline: k2 is the second clip and starts at 2 s.
  EXPECT_EQ(review.suggestions[0].text, "时间线第 2 个镜头（0:02 处）：重复使用了 v1.bin 的同一源内容。请换一个不同的素材。");
  EXPECT_EQ(review.suggestions[0].issue_ids, std::vector<std::string>{"r1"});
}

TEST(ReviewTimeline, TargetLengthBoundary) {
  ReviewStudio s;
  s.understood("v1", {});
  const auto project = s.project({clip("k1", "v1", 0, 6'000'000, 0)});
  struct Row {
    std::optional<std::int64_t> target;
    bool reported;
  };
  // The deviation is measured against the target, not the actual 6 s, and exactly 20% is still
  // accepted. For a 5 s target it is 1/5 = 20%, and for 7.5 s it is 1.5/7.5 = 20%; one microsecond
  // further either way is reported. A target of 0 behaves like no target.
  const Row rows[] = {{5'000'000, false}, {4'999'999, true}, {7'500'000, false}, {7'500'001, true},
                      {0, false}, {std::nullopt, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target.value_or(-1));
    const auto review = review_timeline(project, s.data(), row.target, std::nullopt, {}, nullptr);
    EXPECT_EQ(kinds(review), row.reported ? std::vector<K>{K::duration_off_target} : std::vector<K>{});
  }
  const auto review = review_timeline(project, s.data(), 4'000'000, std::nullopt, {}, nullptr);
  ASSERT_EQ(review.issues.size(), 1u);
  EXPECT_EQ(review.issues[0].detail, "成片 6.0 秒，目标约 4.0 秒（偏离超过 20%，仅提示）");
  // The finding is about the whole film, so it points at no clip and no moment.
  EXPECT_FALSE(review.issues[0].clip_id);
  EXPECT_FALSE(review.issues[0].at_us);
}

vis::SceneFacts facts(vis::PeoplePresence people, vis::CameraMove camera, vis::LightFacts light) {
  vis::SceneFacts f;
  f.people = people;
  // Fixed for all callers, so neighbouring shots built with this helper never differ in shot size;
  // the 0/2 in the metrics below follows from that.
  f.shot_size = vis::ShotSize::wide;
  f.camera = camera;
  f.light = light;
  return f;
}

cr::BeatFill beat_fill(std::string beat, std::string candidate, bool recommended) {
  cr::BeatFill f;
  f.beat_id = std::move(beat);
  cr::BeatCandidate c;
  c.id = candidate;
  f.candidates = {c};
  // A beat has either a recommended candidate or a gap, and the candidate is listed in both cases.
  // The gap's first text is what the unfilled-beat finding quotes.
  if (recommended) f.recommended = candidate;
  else f.gap = cr::PlanGap{"海边日落", "没拍到", ""};
  return f;
}

TEST(ReviewTimeline, PlanStyleMusicAndCutRules) {
  ReviewStudio s;
  s.understood("v1", facts(vis::PeoplePresence::one, vis::CameraMove::pan, {vis::LightDirection::back, {}, {}}));
  s.understood("v2", facts(vis::PeoplePresence::none, vis::CameraMove::still, {{}, {}, vis::LightLook::ordinary}));
  s.understood("v3", {});
  // Three assets on three consecutive days. v3 is never placed on the timeline, so its day,
  // 2024-05-03, is the one reported as uncovered.
  const CaptureTimes capture = {{"v1", kMay2}, {"v2", kMay2 - kDay}, {"v3", kMay2 + kDay}};

  cr::CreativeScript script;
  script.story_kind = cr::StoryKind::travel;
  script.beats.resize(2);
  script.beats[0].id = "b1";
  script.beats[1].id = "b2";
  script.beats[1].purpose = "交代地点";
  // The numbers are positional limits: shots of 1 to 3 s, 2 s on average, 90% of the days, 70%
  // with people and one use per asset. After these come 2 kinds of camera move and two shares of
  // 0.5, for shot size changes and mood light. The expected metrics further down show each of them
  // again.
  script.style = cr::ScriptStyle{"calm", "", {1'000'000, 3'000'000, 2'000'000, 0.9, 0.7, 1, 0.5, 2, 0.5}, {}};
  cr::ScriptFill fill;
  // b2 has no recommendation, so it is reported as unfilled even though k2 below refers to it:
  // that rule goes by the fill, not by the clips.
  fill.beats = {beat_fill("b1", "c1", true), beat_fill("b2", "c3", false)};

  zo_contracts::bgm::BriefBgm music;
  // Equal to the film length of 2 + 4 + 0.5 s, so the music length metric passes while the 10 s
  // target is missed by 35%.
  music.out_us = 6'500'000;
  music.plan_on_cues = true;
  // The cuts fall at 2 s and 6 s. The first is on a cue; the second is 2 s from the nearest one at
  // 4 s, hence 2000 ms.
  music.cues = {{2'000'000, 1.0}, {4'000'000, 1.0}};

  // k1 and k3 use separate parts of v1, so they break the limit of one use per asset without
  // counting as repeated source. k3 has no plan reference, which gives its findings no beat.
  const auto project = s.project({
      clip("k1", "v1", 0, 2'000'000, 0, zo_contracts::PlanRef{"r", "b1", "c1"}),
      clip("k2", "v2", 0, 4'000'000, 2'000'000, zo_contracts::PlanRef{"r", "b2", "c3"}),
      clip("k3", "v1", 5'000'000, 5'500'000, 6'000'000),
  });
  const auto review =
      review_timeline(project, s.data(), 10'000'000, ScriptAndFill{script, fill}, capture, &music);

  // k3 appears under two kinds: shot_length compares it with the style's range, while
  // shot_too_short is a separate finding about its half second.
  ASSERT_EQ(kinds(review), (std::vector<K>{K::duration_off_target, K::beat_unfilled, K::chronology_reversed,
                                           K::shot_length, K::shot_length, K::day_coverage_low, K::people_share_low,
                                           K::asset_overuse, K::cue_miss, K::shot_too_short}));
  std::vector<std::string> details, ids;
  for (const auto& i : review.issues) {
    details.push_back(i.detail);
    // A dash marks a finding without a clip or beat, so a missing id cannot pass for an empty one.
    ids.push_back(i.id + "/" + i.clip_id.value_or("-") + "/" + i.beat_id.value_or("-"));
  }
  EXPECT_EQ(details, (std::vector<std::string>{
                         "成片 6.5 秒，目标约 10.0 秒（偏离超过 20%，仅提示）",
                         "「交代地点」没有可用素材，未放上时间线：海边日落",
                         "这个镜头（第 2 段）拍摄于 2024-05-01 10:00，早于时间线上它前面的镜头（第 1 段，拍摄于 "
                         "2024-05-02 10:00）：行程顺序可能倒退，若是有意倒叙可忽略",
                         "这个镜头 4.0 秒，偏长（风格建议 1.0 秒 到 3.0 秒，不是硬性要求）",
                         "这个镜头 0.5 秒，偏短（风格建议 1.0 秒 到 3.0 秒，不是硬性要求）",
                         "没有用到这些拍摄日：2024-05-03",
                         "有人的镜头 2 个，占 67%，低于风格建议的 70%：可以把部分风景镜头换成有人的候选",
                         "v1.bin 用了 2 次，风格建议最多 1 次",
                         "第 2 个切点（6.0 秒处）离最近的卡点差 2000 毫秒：这个镜头的素材不够长，没能贴到卡点上",
                         "这个镜头只有 0.5 秒，太短，看不清",
                     }));
  // Overuse points at the later clip of the pair, k3, and the missed cue at k2, the shot that ends
  // at the cut and would have to be longer.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1/-/-", "r2/-/b2", "r3/k2/b2", "r4/k2/b2", "r5/k3/-", "r6/-/-",
                                           "r7/-/-", "r8/k3/-", "r9/k2/b2", "r10/k3/-"}));

  // The last field says whether the limit is met. The average is 6.5 / 3, shown as 2.2 s, and
  // still counts as about 2.0. A still camera counts as a kind of move, so pan and still make two.
  // k1 and k3 are both backlit, which gives 2/3.
  const std::vector<cr::ReviewMetric> want = {
      {"平均镜头", "约 2.0 秒", "2.2 秒（共 3 个镜头）", true},
      {"镜头时长范围", "1.0 秒 到 3.0 秒", "0.5 秒 到 4.0 秒，2 个超出", false},
      {"拍摄日覆盖", "建议不少于 90%", "2/3 天", false},
      {"有人镜头占比", "建议不少于 70%", "67%（2/3）", false},
      {"相邻镜头景别变化", "建议不少于 50%", "0%（0/2 对相邻镜头）", false},
      {"运镜种类", "建议不少于 2 种", "2 种", true},
      {"氛围光镜头占比", "建议不少于 50%（逆光、黄金时刻、蓝调、剪影）", "67%（2/3）", true},
      {"同一素材使用次数", "最多 1 次", "最多 2 次，共用到 2 份素材", false},
      {"成片时长与音乐区间", "6.5 秒", "6.5 秒", true},
      {"切点落在卡点上", "全部（±40 毫秒）", "1 / 2", false},
      {"切点与卡点的最大偏差", "≤ 40 毫秒", "2000 毫秒", false},
  };
  EXPECT_EQ(review.metrics, want);

  // Same-beat reversals are never reported; a reversal of exactly 30 minutes is not either.
  struct Row {
    std::int64_t earlier_by;
    std::string second_beat;
    bool reported;
  };
  // 1800 s is exactly 30 minutes and is tolerated, while one second more is reported. The last row
  // is a whole day back but stays inside b1.
  for (const Row& row : {Row{1800, "b2", false}, Row{1801, "b2", true}, Row{kDay, "b1", false}}) {
    SCOPED_TRACE(row.earlier_by);
    const CaptureTimes times = {{"v1", kMay2}, {"v2", kMay2 - row.earlier_by}};
    auto p = s.project({clip("k1", "v1", 0, 2'000'000, 0, zo_contracts::PlanRef{"r", "b1", "c1"}),
                        clip("k2", "v2", 0, 2'000'000, 2'000'000, zo_contracts::PlanRef{"r", row.second_beat, "c3"})});
    cr::CreativeScript plain = script;
    plain.style.reset();
    const auto r = review_timeline(p, s.data(), std::nullopt, ScriptAndFill{plain, fill}, times, nullptr);
    const auto k = kinds(r);
    // Only this kind is counted, because the shared fill still has its gap in b2 and brings
    // findings of its own.
    EXPECT_EQ(std::count(k.begin(), k.end(), K::chronology_reversed), row.reported ? 1 : 0);
  }
}

TEST(ReviewTimeline, CueMetricsWithoutClipsOrCues) {
  ReviewStudio s;
  s.understood("v1", {});
  zo_contracts::bgm::BriefBgm music;
  music.out_us = 4'000'000;
  music.plan_on_cues = true;

  cr::CreativeScript script;
  script.style = cr::ScriptStyle{"calm", "", {1'000'000, 3'000'000, 2'000'000, 0.9, 0.7, 1, 0.5, 2, 0.5}, {}};
  const cr::ScriptFill fill;
  // With no clips there are no cuts, so 0 / 0 counts as met. The length row fails at 0 against 4 s
  // but raises no finding, and the style adds no rows although it is set.
  const auto empty = review_timeline(s.project({}), s.data(), std::nullopt, ScriptAndFill{script, fill}, {}, &music);
  EXPECT_TRUE(empty.issues.empty());
  EXPECT_EQ(empty.metrics, (std::vector<cr::ReviewMetric>{{"成片时长与音乐区间", "4.0 秒", "0.0 秒", false},
                                                          {"切点落在卡点上", "全部（±40 毫秒）", "0 / 0", true},
                                                          {"切点与卡点的最大偏差", "≤ 40 毫秒", "0 毫秒", true}}));

  // The two ranges of v1 lie apart and the film is as long as the music, so the only thing left to
  // report is the cut at 2 s, which has no cue to land on.
  const auto no_cues = review_timeline(
      s.project({clip("k1", "v1", 0, 2'000'000, 0), clip("k2", "v1", 4'000'000, 6'000'000, 2'000'000)}), s.data(),
      std::nullopt, std::nullopt, {}, &music);
  ASSERT_EQ(kinds(no_cues), std::vector<K>{K::cue_miss});
  EXPECT_EQ(no_cues.issues[0].detail,
            "第 1 个切点（2.0 秒处）离最近的卡点差 （没有卡点） 毫秒：这个镜头的素材不够长，没能贴到卡点上");
  // Without a script there is no style, so only the three music rows remain.
  ASSERT_EQ(no_cues.metrics.size(), 3u);
  // An empty cue list must read as a failure, with words in place of the distance, and not as a
  // deviation of 0.
  EXPECT_EQ(no_cues.metrics[2], (cr::ReviewMetric{"切点与卡点的最大偏差", "≤ 40 毫秒", "（没有卡点） 毫秒", false}));
}

}  // namespace
