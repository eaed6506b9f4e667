// Candidate swaps: picking choices, draft swaps under the fill-edit lock, timeline swaps, previews
// and the fill that follows the timeline.
#include <gtest/gtest.h>

#include <thread>

#include "zo_test/plan_studio.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/swaps.hpp"

namespace {

namespace fs = std::filesystem;

using zo_contracts::Project;
using zo_contracts::creative::BeatFill;
using zo_contracts::creative::PlanStatus;
using zo_contracts::memory::InteractionKind;
using zo_workflows::creative::PickedChoice;
using zo_workflows::creative::SlotChoice;
using zo_test::workflows::PlanStudio;
namespace creative = zo_workflows::creative;

// Confirms the draft "r1" (the local rule review).
Project confirmed(const PlanStudio& s) {
  s.plan("r1");
  auto p = creative::confirm_plan(s.editor(), s.backend, s.project_id, "r1", 0);
  // The streamed part is evaluated only when the check fails, so p.error() is not touched on
  // success.
  EXPECT_TRUE(p.has_value()) << p.error().to_string();
  return p ? *p : Project{};
}

// Takes any result type with has_value and error. It has to return void for ASSERT_FALSE, and that
// assertion leaves only this helper: the calling test goes on with its next check.
void expect_error(const auto& result, const char* code, const char* message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

TEST(PickChoices, FindsSlotsAndCandidates) {
  const auto fill = zo_test::workflows::two_beat_fill();
  // Given in reverse beat order to show that the answer follows the choices, not the fill. b2 is
  // entry 1 and c4 its candidate 1, which gives {1, 1}; b1 with c1 gives {0, 0}.
  auto picked = creative::pick_choices(fill.beats, std::vector<SlotChoice>{{"b2", 0, "c4"}, {"b1", 0, "c1"}});
  ASSERT_TRUE(picked) << picked.error().to_string();
  EXPECT_EQ(*picked, (std::vector<PickedChoice>{{1, 1}, {0, 0}}));

  // Each row breaks one rule: a slot may be named once, the beat must have that slot number, and
  // the candidate must belong to that very slot. c3 exists in the fill, but under b2.
  struct Row {
    const char* label;
    std::vector<SlotChoice> choices;
    const char* code;
    const char* message;
  } rows[] = {
      {"slot twice", {{"b1", 0, "c1"}, {"b1", 0, "c2"}}, "duplicate_shot", "同一个镜头位不能选两次"},
      {"unknown slot", {{"b1", 1, "c1"}}, "not_found", "方案里没有这个镜头位"},
      {"candidate of another slot", {{"b1", 0, "c3"}}, "not_found", "这个镜头位没有这个候选"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    expect_error(creative::pick_choices(fill.beats, row.choices), row.code, row.message);
  }
  // With no beats at all, any choice names an unknown slot.
  expect_error(creative::pick_choices({}, std::vector<SlotChoice>{{"b1", 0, "c1"}}), "not_found", "方案里没有这个镜头位");
}

TEST(SwapDraftCandidates, ChangesRecommendationsAndRecordsEachChange) {
  PlanStudio s;
  s.plan("r1");
  // Only the first choice changes anything: b2 goes from c3 to c4, while b1 is already at c1. Both
  // are accepted.
  auto details = creative::swap_draft_candidates(s.editor(), s.project_id, "r1",
                                                 std::vector<SlotChoice>{{"b2", 0, "c4"}, {"b1", 0, "c1"}});
  ASSERT_TRUE(details) << details.error().to_string();
  ASSERT_TRUE(details->fill);
  EXPECT_EQ(details->fill->beats[1].recommended, "c4");
  // A draft swap replaces the recommendation without keeping the earlier one. Only following the
  // timeline fills agent_recommended, as the last test shows.
  EXPECT_EQ(details->fill->beats[1].agent_recommended, std::nullopt);
  // The returned details must match what was written to disk.
  EXPECT_EQ(s.fill_on_disk("r1"), *details->fill);

  auto events = s.interactions();
  ASSERT_EQ(events.size(), 1u);  // b1 already recommended c1
  EXPECT_EQ(events[0].kind, InteractionKind::candidate_swapped);
  EXPECT_EQ(events[0].summary, "b2 镜头 1 的推荐换成候选 c4");
  // Compared as text, so key order matters. The "draft" and "slot" keys set this event apart from
  // a timeline swap, which names a clip_id instead.
  EXPECT_EQ(zo_contracts::to_json(events[0].data).value(),
            R"({"beat_id":"b2","draft":true,"from":"c3","slot":0,"to":"c4"})");

  // The same choice again: the fill is written unchanged and nothing is recorded.
  const fs::path file = s.folder("r1") / "fill.json";
  // Same content in another layout. If the swap skipped the write, the file would stay compact, so
  // the pretty text below proves that it was written again.
  zo_test::write_text(file, zo_contracts::to_json(*details->fill).value());  // compact
  ASSERT_TRUE(creative::swap_draft_candidates(s.editor(), s.project_id, "r1",
                                              std::vector<SlotChoice>{{"b2", 0, "c4"}}));
  EXPECT_EQ(zo_test::read_text(file), zo_contracts::to_json_pretty(*details->fill).value());
  // The count stays at 1, since swapping c4 for c4 is no change worth an event.
  EXPECT_EQ(s.interactions().size(), 1u);
}

TEST(SwapDraftCandidates, Refusals) {
  PlanStudio s;
  // A confirmed plan is already on the timeline path, so its fill may not be changed through the
  // draft swap.
  s.plan("done", PlanStatus::confirmed);
  s.plan("r1");
  expect_error(creative::swap_draft_candidates(s.editor(), s.project_id, "done",
                                               std::vector<SlotChoice>{{"b1", 0, "c2"}}),
               "plan_not_draft", "只有待确认的方案可以这样更换");
  expect_error(creative::swap_draft_candidates(s.editor(), s.project_id, "r1",
                                               std::vector<SlotChoice>{{"b1", 0, "c2"}, {"b1", 0, "c1"}}),
               "duplicate_shot", "同一个镜头位不能选两次");
  // Removes the assets that the candidates refer to. The choice itself is valid, so the refusal
  // comes from the missing footage.
  s.change([](Project& p) { p.assets.clear(); });
  auto stale = creative::swap_draft_candidates(s.editor(), s.project_id, "r1", std::vector<SlotChoice>{{"b1", 0, "c2"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "plan_stale");
  // Only the start of the message is fixed; what follows is left open.
  EXPECT_TRUE(stale.error().message.starts_with("候选已不可用：")) << stale.error().message;
  // Covers the duplicate choice and the stale one: neither may leave a partial change in the file.
  EXPECT_EQ(s.fill_on_disk("r1"), zo_test::workflows::two_beat_fill());
}

// Both slots swapped by callers at once: the fill-edit lock keeps each read-change-write whole, so
// neither change is lost.
TEST(SwapDraftCandidates, ConcurrentSwapsKeepBothChanges) {
  PlanStudio s;
  s.plan("r1");
  // The targets alternate, so every call really changes its slot: even rounds set c2 and c4, odd
  // rounds c1 and c3. With fixed targets, a lost write after the first round would go unnoticed.
  for (int round = 0; round < 4; ++round) {
    const bool even = round % 2 == 0;
    // The lambdas capture the loop's locals by reference, which is fine because both threads are
    // joined within the same round.
    std::thread one([&] {
      EXPECT_TRUE(creative::swap_draft_candidates(s.editor(), s.project_id, "r1",
                                                  std::vector<SlotChoice>{{"b1", 0, even ? "c2" : "c1"}}));
    });
    std::thread two([&] {
      EXPECT_TRUE(creative::swap_draft_candidates(s.editor(), s.project_id, "r1",
                                                  std::vector<SlotChoice>{{"b2", 0, even ? "c4" : "c3"}}));
    });
    // Both joins must come before the file is read, or a swap could still be running.
    one.join();
    two.join();
    const auto fill = s.fill_on_disk("r1");
    // A lost change would show here as one slot still holding the value of the round before.
    EXPECT_EQ(fill.beats[0].recommended, even ? "c2" : "c1");
    EXPECT_EQ(fill.beats[1].recommended, even ? "c4" : "c3");
  }
}

TEST(SwapCandidate, SwapsAPlanClip) {
  PlanStudio s;
  const Project project = confirmed(s);
  // Refers to the local project, a snapshot from before the swap. Its clip id stays usable below
  // although the stored project moves on.
  const auto& clip = project.timeline.clips[0];
  auto swapped = creative::swap_candidate(s.editor(), s.project_id, clip.id, project.timeline.version, "c2");
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_EQ(swapped->timeline.clips[0].plan_ref->candidate_id, "c2");
  EXPECT_EQ(s.fill_on_disk("r1"), zo_test::workflows::two_beat_fill());  // the fill is left as it is

  auto events = s.interactions();
  // The first event was recorded before the swap, while the plan was confirmed; the swap adds the
  // second.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].summary, "b1 换成候选 c2");
  EXPECT_EQ(zo_contracts::to_json(events[1].data).value(),
            R"({"beat_id":"b1","clip_id":")" + clip.id + R"(","from":"c1","to":"c2"})");

  // Without a plan_ref the second clip counts as the user's own and has no candidates to choose
  // from.
  s.change([](Project& p) { p.timeline.clips[1].plan_ref.reset(); });
  const std::string own = s.project().timeline.clips[1].id;
  expect_error(creative::swap_candidate(s.editor(), s.project_id, own, 2, "c4"), "not_from_plan",
               "这个镜头不是方案生成的，没有候选");
  expect_error(creative::swap_candidate(s.editor(), s.project_id, "nope", 2, "c4"), "not_found", "镜头不存在");
  // The clip stands for b1, and c4 is a candidate of b2.
  expect_error(creative::swap_candidate(s.editor(), s.project_id, clip.id, 2, "c4"), "not_found", "这一段没有这个候选");
  // Clip and candidate both exist here, so the outdated version 1 is what gets refused.
  expect_error(creative::swap_candidate(s.editor(), s.project_id, clip.id, 1, "c1"), "version_conflict",
               "时间线已更新，请重新加载后再替换");
}

TEST(PreviewTimeline, DraftAndConfirmedPlans) {
  PlanStudio s;
  const Project project = confirmed(s);
  // For the plan in use the preview starts from the current timeline, so the swapped clip keeps
  // its id, as checked below.
  auto swapped = creative::preview_timeline(s.editor(), s.project_id, "r1", std::vector<SlotChoice>{{"b2", 0, "c4"}});
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_EQ(swapped->clips[1].plan_ref->candidate_id, "c4");
  EXPECT_EQ(swapped->clips[1].id, project.timeline.clips[1].id);
  EXPECT_EQ(s.project().timeline, project.timeline);  // nothing stored

  // A draft has no clips on the timeline yet. Its preview is built from its own fill, so the clips
  // refer to r2 although r1 is the confirmed plan.
  s.plan("r2");
  auto draft = creative::preview_timeline(s.editor(), s.project_id, "r2", std::vector<SlotChoice>{{"b1", 0, "c2"}});
  ASSERT_TRUE(draft) << draft.error().to_string();
  EXPECT_EQ(draft->clips[0].plan_ref->run_id, "r2");
  EXPECT_EQ(draft->clips[0].plan_ref->candidate_id, "c2");
  // The choice shows only in the returned timeline; the draft's fill keeps its recommendation.
  EXPECT_EQ(s.fill_on_disk("r2"), zo_test::workflows::two_beat_fill());

  expect_error(creative::preview_timeline(s.editor(), s.project_id, "r2",
                                          std::vector<SlotChoice>{{"b1", 0, "c2"}, {"b1", 0, "c1"}}),
               "duplicate_shot", "同一个镜头位不能选两次");

  // The user took the b2 clip off the timeline.
  s.change([](Project& p) { p.timeline.clips.pop_back(); });
  // The slot and the candidate are still in the fill, so picking succeeds. The refusal comes from
  // the missing clip.
  expect_error(creative::preview_timeline(s.editor(), s.project_id, "r1", std::vector<SlotChoice>{{"b2", 0, "c4"}}),
               "not_on_timeline", "这个镜头位已不在时间线上，不能预览替换");

  // plans[0] is r1, the first plan created.
  s.change([](Project& p) { p.plans[0].status = PlanStatus::superseded; });
  expect_error(creative::preview_timeline(s.editor(), s.project_id, "r1", std::vector<SlotChoice>{{"b2", 0, "c4"}}),
               "plan_not_previewable", "只有待确认或当前使用的方案可以预览替换");
  // Picked before the status check.
  expect_error(creative::preview_timeline(s.editor(), s.project_id, "r1", std::vector<SlotChoice>{{"b9", 0, "c4"}}),
               "not_found", "方案里没有这个镜头位");

  // r2 is still a draft and c2 a valid pick, so only the missing assets can refuse this preview.
  s.change([](Project& p) { p.assets.clear(); });
  auto stale = creative::preview_timeline(s.editor(), s.project_id, "r2", std::vector<SlotChoice>{{"b1", 0, "c2"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "plan_stale");
}

TEST(FillFollowingTimeline, FollowsTheClipsOfThePlan) {
  PlanStudio s;
  // Not const, because the clips are changed in memory below. Nothing is written back, so the
  // stored project keeps its timeline.
  Project project = confirmed(s);
  const auto fill = zo_test::workflows::two_beat_fill();

  // The agent's own choices on the timeline: nothing moves.
  EXPECT_EQ(zo_workflows::plans::fill_following_timeline(project, "r1", fill.beats), fill.beats);

  project.timeline.clips[1].plan_ref->candidate_id = "c4";
  // This clip now belongs to another run, so b1's fill must come back untouched even though the
  // clip still names b1.
  project.timeline.clips[0].plan_ref->run_id = "other";
  const auto once = zo_workflows::plans::fill_following_timeline(project, "r1", fill.beats);
  EXPECT_EQ(once[1].recommended, "c4");
  // The first move away from c3 keeps it as the agent's choice next to the new recommendation.
  EXPECT_EQ(once[1].agent_recommended, "c3");
  EXPECT_EQ(once[0], fill.beats[0]);
  // Running it on its own result changes nothing. In particular agent_recommended stays c3 and is
  // not overwritten with the current c4.
  EXPECT_EQ(zo_workflows::plans::fill_following_timeline(project, "r1", once), once);

  // Back to the agent's choice: the kept recommendation is cleared.
  project.timeline.clips[1].plan_ref->candidate_id = "c3";
  // Starts from once, where c4 is recommended and c3 kept. The clip is back at c3, so there is no
  // difference left to remember.
  const auto back = zo_workflows::plans::fill_following_timeline(project, "r1", once);
  EXPECT_EQ(back[1].recommended, "c3");
  EXPECT_EQ(back[1].agent_recommended, std::nullopt);

  // A candidate in no slot of its beat is skipped.
  project.timeline.clips[1].plan_ref->candidate_id = "c1";
  // c1 is a candidate of b1, but the clip stands for b2, so b2 keeps recommending c3.
  EXPECT_EQ(zo_workflows::plans::fill_following_timeline(project, "r1", fill.beats), fill.beats);
}

}  // namespace
