// Manual candidates: picking another stretch of a candidate's footage for a slot, and removing
// such picks again.
#include <gtest/gtest.h>

#include "reviewer_fixture.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/manual.hpp"
#include "zo_workflows/creative/swaps.hpp"

namespace {

using zo_contracts::Project;
using zo_contracts::creative::BeatCandidate;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::ScriptFill;
using zo_contracts::memory::InteractionKind;
using zo_workflows::creative::SlotChoice;
using zo_test::workflows::PlanStudio;
namespace creative = zo_workflows::creative;

// Returns void because the ASSERT macro needs that. If the result unexpectedly holds a value, the
// assertion leaves this helper before error() is read, while the calling test carries on.
void expect_error(const auto& result, const char* code, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

// The slot argument indexes fill.beats directly, so 0 means the first entry there. Ids come out in
// stored order, so comparing the list also checks where a new pick was placed.
std::vector<std::string> ids(const ScriptFill& fill, std::size_t slot) {
  std::vector<std::string> out;
  for (const BeatCandidate& c : fill.beats[slot].candidates) out.push_back(c.id);
  return out;
}

// Slot is fixed at 0, and start_us is a position in the footage in microseconds. The result
// carries both the candidate id that answers the request and the plan after it.
auto add(const PlanStudio& s, const char* run, const char* beat, const char* from, std::int64_t start_us) {
  return creative::add_manual_candidate(s.editor(), s.project_id, run, beat, 0, from, start_us);
}

// Confirms the draft "r1" with a rule layer that finds nothing: clips of c1 and c3 on the timeline.
Project confirmed(const PlanStudio& s) {
  // The draft has to exist before confirm_plan can find it under "r1".
  s.plan("r1");
  auto reviewer = std::make_shared<zo_workflows_test::FakeReviewer>();
  reviewer->rules_answer = [](const auto&) -> zo_contracts::Result<PlanReview> { return PlanReview{}; };
  zo_workflows_test::ScopedReviewer installed(reviewer);
  auto p = creative::confirm_plan(s.editor(), s.backend, s.project_id, "r1", 0);
  EXPECT_TRUE(p.has_value()) << p.error().to_string();
  // A failed confirmation has already been reported by the EXPECT above, so an empty project is
  // returned in place of the missing one.
  return p ? *p : Project{};
}

TEST(AddManualCandidate, AddsAPickOfTheOriginsLength) {
  PlanStudio s;
  s.plan("r1");
  // Only the start is given; the end follows from the origin. c2 runs from 2.0 to 4.0 s, so its
  // length of 2 s turns a start of 2.5 s into the range 2.5 to 4.5 s.
  auto first = add(s, "r1", "b1", "c2", 2'500'000);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->candidate_id, "b1-0-manual-1");
  ASSERT_TRUE(first->plan.fill);
  const ScriptFill fill = *first->plan.fill;
  // The returned fill must match the stored one, so a caller can show it without loading the plan
  // again.
  EXPECT_EQ(fill, s.fill_on_disk("r1"));
  // Adding a pick only extends the choices of the slot; the recommendation stays where it was.
  EXPECT_EQ(fill.beats[0].recommended, "c1");
  // A new pick is appended after the existing candidates, which is why back() finds it.
  const BeatCandidate& pick = fill.beats[0].candidates.back();
  EXPECT_TRUE(pick.manual);
  EXPECT_EQ(pick.window_id, "w1");
  EXPECT_EQ(pick.source_in_us, 2'500'000);
  EXPECT_EQ(pick.source_out_us, 4'500'000);
  EXPECT_EQ(pick.image_duration_us, std::nullopt);
  EXPECT_EQ(pick.reason, "手动选取：2.5–4.5 秒，长度沿用原候选（2.0–4.0 秒）");

  auto events = s.interactions();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, InteractionKind::manual_candidate);
  EXPECT_EQ(events[0].run_id, "r1");
  EXPECT_EQ(events[0].summary, "b1 镜头 1 手动选取 2.5–4.5 秒（由候选 c2 改起点）");
  // The JSON is compared as text, so key order counts as well as values. The data holds the slot
  // as 0, while the summary above counts shots from 1.
  EXPECT_EQ(zo_contracts::to_json(events[0].data).value(),
            R"({"beat_id":"b1","candidate_id":"b1-0-manual-1","from":"c2","slot":0,)"
            R"("source_in_us":2500000,"source_out_us":4500000})");

  // The same start again: the existing pick, nothing written or recorded.
  auto again = add(s, "r1", "b1", "c2", 2'500'000);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->candidate_id, "b1-0-manual-1");
  EXPECT_EQ(s.interactions().size(), 1u);
  // A start that gives an agent candidate's own range answers that candidate.
  auto own = add(s, "r1", "b1", "c1", -5'000'000);  // clamped to 0: [0, 2 s) is c1
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->candidate_id, "c1");
  EXPECT_EQ(s.interactions().size(), 1u);

  // Another start: the unused first pick makes way, its number stays taken.
  auto second = add(s, "r1", "b1", "c2", 1'000'000);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->candidate_id, "b1-0-manual-2");
  EXPECT_EQ(ids(s.fill_on_disk("r1"), 0), (std::vector<std::string>{"c1", "c2", "b1-0-manual-2"}));

  // Past the end of the footage: the range ends at the asset's end, in the window there; overlap
  // with a candidate of another slot that is not recommended (c4 at 7–9 s) is allowed.
  auto late = add(s, "r1", "b1", "c1", 99'000'000);
  ASSERT_TRUE(late) << late.error().to_string();
  // Number 1 is free again here: when this pick was added, the slot held c1, c2 and b1-0-manual-2.
  // The previous pick then made way in turn, so its number could not be given to this one.
  EXPECT_EQ(late->candidate_id, "b1-0-manual-1");
  const BeatCandidate& end = late->plan.fill->beats[0].candidates.back();
  // c1 is 2 s long and the asset ends at 10 s, so the latest possible start is 10 - 2 = 8 s, and
  // the requested 99 s is pulled back to it. The pick keeps its full length instead of being cut
  // at the end.
  EXPECT_EQ(end.source_in_us, 8'000'000);
  EXPECT_EQ(end.source_out_us, 10'000'000);
  // The window belongs to the chosen range, not to the origin.
  EXPECT_EQ(end.window_id, "w2");
}

// A pick that is the recommendation stays when the next one is added, and cannot be removed.
TEST(AddManualCandidate, KeepsPicksInUse) {
  PlanStudio s;
  s.plan("r1");
  ASSERT_TRUE(add(s, "r1", "b1", "c2", 2'500'000));
  // Makes the first pick the recommendation of the draft. That alone puts it in use, as no
  // timeline clip is involved yet.
  ASSERT_TRUE(creative::swap_draft_candidates(s.editor(), s.project_id, "r1",
                                              std::vector<SlotChoice>{{"b1", 0, "b1-0-manual-1"}}));
  auto second = add(s, "r1", "b1", "c2", 3'000'000);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->candidate_id, "b1-0-manual-2");
  // Compare the previous test, where the unused first pick was dropped at this point. Here both
  // remain, in the order they were added.
  EXPECT_EQ(ids(s.fill_on_disk("r1"), 0), (std::vector<std::string>{"c1", "c2", "b1-0-manual-1", "b1-0-manual-2"}));
  expect_error(creative::remove_manual_candidate(s.editor(), s.project_id, "r1", "b1", 0, "b1-0-manual-1"),
               "candidate_in_use", "这段正在镜头里使用，先换成别的候选再删除");
}

TEST(AddManualCandidate, RefusalsLeaveThePlanUntouched) {
  PlanStudio s;
  const auto photo = zo_test::workflows::add_asset(s, "p1", zo_contracts::MediaKind::image);
  const auto gappy = zo_test::workflows::add_asset(s, "a2", zo_contracts::MediaKind::video, 10'000'000);
  zo_contracts::visual::VisualResult photo_result, gappy_result;
  photo_result.segments = {zo_test::workflows::segment("pw", 0, 1)};
  // The only understood window of this 10 s video covers 0 to 3 s, which leaves the rest without a
  // window for a pick to belong to.
  gappy_result.segments = {zo_test::workflows::segment("g1", 0, 3'000'000)};
  zo_test::workflows::understand(s, photo, "v2", photo_result);
  zo_test::workflows::understand(s, gappy, "v3", gappy_result);

  ScriptFill fill = zo_test::workflows::two_beat_fill();
  BeatCandidate still = zo_test::workflows::candidate("p", "pw", 0, 0);
  still.asset_id = "p1";
  // The origin itself lies inside g1 and is 2 s long. A start at 5 s asks for 5 to 7 s, where no
  // window exists, so the row below is refused for its position and not for its origin.
  BeatCandidate short_one = zo_test::workflows::candidate("g", "g1", 0, 2'000'000);
  short_one.asset_id = "a2";
  // Both extra candidates go to the second beat, so the rows reach them through b2 while b1 keeps
  // its usual pair.
  fill.beats[1].candidates.push_back(still);
  fill.beats[1].candidates.push_back(short_one);
  s.plan("r1", PlanStatus::draft, fill);
  s.plan("old", PlanStatus::superseded);
  // The legacy plan is written straight into the project as a bare record with a run id and a
  // status. It is a draft, so its status would allow picking; the refusal comes from its format.
  s.change([](Project& p) {
    zo_contracts::creative::PlanRecord legacy;
    legacy.run_id = "legacy";
    legacy.status = PlanStatus::draft;
    p.plans.push_back(legacy);
  });

  // Each row breaks one condition and expects its own code and message. The last one asks for 5.5
  // to 7.5 s, which overlaps the shot recommended in b2. An overlap with a candidate that is not
  // recommended is accepted, as the first test shows.
  struct Row {
    const char* label;
    const char* run;
    const char* beat;
    std::uint32_t slot;
    const char* from;
    std::int64_t start_us;
    const char* code;
    const char* message;
  } rows[] = {
      {"superseded plan", "old", "b1", 0, "c2", 0, "plan_not_previewable", "只有待确认或当前使用的方案可以选取镜头区间"},
      {"old format", "legacy", "b1", 0, "c2", 0, "plan_legacy", "这是旧格式的方案，只能查看，没有候选可换"},
      {"unknown slot", "r1", "b1", 1, "c2", 0, "not_found", "方案里没有这个镜头位"},
      {"unknown origin", "r1", "b1", 0, "c3", 0, "not_found", "这个镜头位没有这个候选"},
      {"photo", "r1", "b2", 0, "p", 0, "not_video", "照片没有可以选取的区间"},
      {"no window there", "r1", "b2", 0, "g", 5'000'000, "no_window", "这个位置没有素材理解结果，请换一个起点"},
      {"recommended shot of b2", "r1", "b1", 0, "c2", 5'500'000, "footage_in_use",
       "这段素材已用在第 2 段镜头 1，请换一个起点"},
  };
  // All rows run against the same studio, which works because a refusal must change nothing that a
  // later row relies on.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    expect_error(creative::add_manual_candidate(s.editor(), s.project_id, row.run, row.beat, row.slot, row.from,
                                                row.start_us),
                 row.code, row.message);
  }

  // The footage was replaced by a shorter one: the origin is longer than the asset.
  s.change([](Project& p) { p.assets[0].info.duration_us = 1'000'000; });
  expect_error(add(s, "r1", "b1", "c2", 0), "invalid_range", "这个候选的长度不能用来选取区间");
  // Removes the same asset that was just shortened. This has to come second, since the length
  // check needs the asset to be there.
  s.change([](Project& p) { p.assets.erase(p.assets.begin()); });
  expect_error(add(s, "r1", "b1", "c2", 0), "plan_stale", "这个候选的素材已不可用");

  // The stored fill is still the one planned at the top, and no refused request was recorded as an
  // interaction.
  EXPECT_EQ(s.fill_on_disk("r1"), fill);
  EXPECT_TRUE(s.interactions().empty());
}

TEST(RemoveManualCandidate, RemovesAPickNobodyUses) {
  PlanStudio s;
  s.plan("r1");
  ASSERT_TRUE(add(s, "r1", "b1", "c2", 2'500'000));
  // Returns the result of the call, so the same lambda serves the refusals and the successful
  // removal.
  auto remove = [&](const char* beat, std::uint32_t slot, const char* id) {
    return creative::remove_manual_candidate(s.editor(), s.project_id, "r1", beat, slot, id);
  };
  expect_error(remove("b1", 0, "c1"), "not_manual", "只有手动选取的候选可以删除，推荐和备选会一直保留");
  expect_error(remove("b1", 1, "b1-0-manual-1"), "not_found", "方案里没有这个镜头位");
  // The pick exists, but in b1. Candidates are looked up within the named slot only, so asking
  // through b2 does not find it.
  expect_error(remove("b2", 0, "b1-0-manual-1"), "not_found", "这个镜头位没有这个候选");

  auto removed = remove("b1", 0, "b1-0-manual-1");
  ASSERT_TRUE(removed) << removed.error().to_string();
  // Removal undoes the addition completely: the fill equals the one from before the pick, in the
  // returned plan and on disk.
  EXPECT_EQ(*removed->fill, zo_test::workflows::two_beat_fill());
  EXPECT_EQ(s.fill_on_disk("r1"), zo_test::workflows::two_beat_fill());
  auto events = s.interactions();
  // The first event is the addition and the second the removal; the three refusals in between left
  // none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].summary, "b1 镜头 1 删除手动选取 b1-0-manual-1");
  EXPECT_EQ(zo_contracts::to_json(events[1].data).value(), R"({"beat_id":"b1","removed":"b1-0-manual-1","slot":0})");

  s.change([](Project& p) { p.plans[0].status = PlanStatus::superseded; });
  // The pick is already gone, yet the answer concerns the plan's status: that check comes before
  // the candidate is looked up.
  expect_error(remove("b1", 0, "b1-0-manual-1"), "plan_not_previewable", "只有待确认或当前使用的方案可以删除手动选取");
}

// A confirmed plan: a recommended pick that no clip shows goes, and the recommendation returns to
// the agent's choice (its own record of it, else the slot's first agent candidate); a pick on the
// timeline stays.
TEST(RemoveManualCandidate, ConfirmedPlanGivesTheRecommendationBack) {
  PlanStudio s;
  const Project project = confirmed(s);
  // Two rounds for the two ways back. With "c2" the fill names the agent's choice and removal
  // returns to it; otherwise the field stays unset and c1, the first agent candidate, takes over.
  for (const char* agent : {"c2", ""}) {
    SCOPED_TRACE(agent);
    auto picked = add(s, "r1", "b1", "c2", 2'500'000);
    ASSERT_TRUE(picked) << picked.error().to_string();
    // The fill is edited and written directly, so the pick becomes the recommendation while the
    // timeline keeps its old clip. A regular swap on a confirmed plan would put the pick on the
    // timeline and block the removal.
    ScriptFill fill = *picked->plan.fill;
    fill.beats[0].recommended = picked->candidate_id;
    if (*agent) fill.beats[0].agent_recommended = agent;
    ASSERT_TRUE(zo_workflows::plans::write_fill(s.folder("r1") / "fill.json", fill));

    auto removed = creative::remove_manual_candidate(s.editor(), s.project_id, "r1", "b1", 0, picked->candidate_id);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(removed->fill->beats[0].recommended, *agent ? "c2" : "c1");
    // The record of the agent's choice is cleared once it has been used, so the next round starts
    // without one.
    EXPECT_EQ(removed->fill->beats[0].agent_recommended, std::nullopt);
    EXPECT_EQ(ids(*removed->fill, 0), (std::vector<std::string>{"c1", "c2"}));
  }

  auto picked = add(s, "r1", "b1", "c2", 2'500'000);
  ASSERT_TRUE(picked) << picked.error().to_string();
  const auto& clip = project.timeline.clips[0];
  // Now the pick goes onto the timeline through a regular swap. The clip id and the timeline
  // version come from the project as it was at confirmation.
  ASSERT_TRUE(creative::swap_candidate(s.editor(), s.project_id, clip.id, project.timeline.version,
                                       picked->candidate_id));
  expect_error(creative::remove_manual_candidate(s.editor(), s.project_id, "r1", "b1", 0, picked->candidate_id),
               "candidate_in_use", "这段正在镜头里使用，先换成别的候选再删除");
}

}  // namespace
