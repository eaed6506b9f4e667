/*
 * Checks how review findings turn into text for the user: first the label that points at one clip,
 * then the suggestions built from a whole review. Both tests use clips that carry references into
 * the small two-beat plan below, and the label wording tested first reappears inside the
 * suggestion texts. Whole strings are compared, so a changed phrase, separator or full stop in the
 * library fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_workflows/review/suggestions.hpp"

namespace {

namespace cr = zo_contracts::creative;
using zo_contracts::Clip;
using zo_workflows::review::clip_label;
using zo_workflows::review::ScriptAndFill;
using zo_workflows::review::suggestions;

Clip clip(std::string id, std::int64_t start, std::optional<zo_contracts::PlanRef> ref = std::nullopt) {
  Clip c;
  c.id = std::move(id);
  c.asset_id = "a";
  c.source_out_us = 1'000'000;
  c.timeline_start_us = start;
  c.plan_ref = std::move(ref);
  return c;
}

cr::BeatFill slot(std::string beat, std::vector<std::string> candidates) {
  cr::BeatFill f;
  f.beat_id = std::move(beat);
  for (auto& id : candidates) {
    cr::BeatCandidate c;
    c.id = std::move(id);
    f.candidates.push_back(std::move(c));
  }
  return f;
}

// Beats b1, b2; b2 has two slots: [c3] and [c4, c5].
struct Plan {
  cr::CreativeScript script;
  cr::ScriptFill fill;
  Plan() {
    script.beats.resize(2);
    script.beats[0].id = "b1";
    script.beats[1].id = "b2";
    fill.beats = {slot("b1", {"c1"}), slot("b2", {"c3"}), slot("b2", {"c4", "c5"})};
  }
  ScriptAndFill parts() const { return {script, fill}; }
};

TEST(ClipLabel, Forms) {
  const Plan plan;
  // The labels count clips by their place on this timeline, so inserting or reordering entries
  // changes the expected numbers.
  const std::vector<Clip> clips = {
      clip("k1", 0, zo_contracts::PlanRef{"r", "b2", "c5"}),
      clip("k2", 1'000'000, zo_contracts::PlanRef{"r", "b1", "missing"}),
      clip("k3", 2'000'000, zo_contracts::PlanRef{"r", "gone", "c1"}),
      clip("k4", 3'000'000), clip("k5", 4'000'000), clip("k6", 5'000'000),
      clip("k7", 75'400'000),
  };
  struct Row {
    const char* id;
    bool with_plan;
    std::optional<std::string> want;
  };
  // The label falls back step by step. c5 is the third candidate of b2 counted straight through
  // but sits in its second slot, so k1 reads shot 2. k2 has a known beat but an unknown candidate
  // and keeps only the beat. k3 names a missing beat, so c1 existing under b1 does not help and
  // the position is used. For k7, 75.4 s reads 1:15 with the fraction dropped.
  const Row rows[] = {
      {"k1", true, "第 2 段 · 镜头 2"},
      {"k2", true, "第 1 段"},
      {"k3", true, "时间线第 3 个镜头（0:02 处）"},
      {"k7", true, "时间线第 7 个镜头（1:15 处）"},
      {"k1", false, "时间线第 1 个镜头（0:00 处）"},
      {"nowhere", true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(clip_label(clips, row.id, row.with_plan ? std::optional(plan.parts()) : std::nullopt), row.want);
  }
  // With no slots to search, the beat is still found in the script, so the label stops at the
  // beat.
  cr::ScriptFill empty;
  EXPECT_EQ(clip_label(clips, "k1", ScriptAndFill{plan.script, empty}), "第 2 段");
}

cr::ReviewIssue finding(cr::ReviewKind kind, std::string id, std::string detail, std::optional<std::string> clip = {},
                        std::optional<std::string> beat = {}) {
  cr::ReviewIssue i;
  i.kind = kind;
  i.id = std::move(id);
  i.detail = std::move(detail);
  i.clip_id = std::move(clip);
  i.beat_id = std::move(beat);
  return i;
}

TEST(Suggestions, TextsIdsAndDeduplication) {
  const Plan plan;
  const std::vector<Clip> clips = {clip("k1", 0, zo_contracts::PlanRef{"r", "b2", "c3"})};
  cr::PlanReview review;
  // Each finding covers one case: r1 flows into a sentence without a colon, r2 is of a kind that
  // gives no suggestion, r3 has spaces and doubled full stops to trim, and r5 equals r4 once its
  // full stop is trimmed. r6 names a clip that is not on the timeline.
  review.issues = {
      finding(cr::ReviewKind::overlaps_quality_issue, "r1", "与画质问题“blur”重叠", "k1", "b2"),
      finding(cr::ReviewKind::cue_miss, "r2", "没有建议", "k1"),
      finding(cr::ReviewKind::duration_off_target, "r3", "  成片太长。。 "),
      finding(cr::ReviewKind::shot_length, "r4", "这个镜头偏长", "k1", "b2"),
      finding(cr::ReviewKind::shot_length, "r5", "这个镜头偏长。", "k1", "b2"),
      finding(cr::ReviewKind::duplicate_source, "r6", "重复了", "gone"),
  };
  const auto got = suggestions(review, clips, plan.parts());
  ASSERT_EQ(got.size(), 4u);
  // Six findings less r2 and r5 leave four, numbered without gaps. The merged suggestion lists
  // only r4, and s4 has no label but still carries the unknown clip id.
  const std::vector<cr::ReviewSuggestion> want = {
      {"s1", {"r1"}, "第 2 段 · 镜头 1的区间与画质问题“blur”重叠。请换成同一镜头位的备选，或避开这段区间。", "b2", {"k1"}},
      {"s2", {"r3"}, "成片太长。请增减镜头或调整镜头长度，让成片接近目标时长。", std::nullopt, {}},
      {"s3", {"r4"}, "第 2 段 · 镜头 1：这个镜头偏长。请调整这个镜头的长度。", "b2", {"k1"}},
      {"s4", {"r6"}, "重复了。请换一个不同的素材。", std::nullopt, {"gone"}},
  };
  EXPECT_EQ(got, want);

  cr::PlanReview cues_only;
  cues_only.issues = {finding(cr::ReviewKind::cue_miss, "r1", "差 90 毫秒", "k1")};
  EXPECT_TRUE(suggestions(cues_only, clips, plan.parts()).empty());
}

}  // namespace
