// The plan methods of the project store: adding, confirming, restoring, song, review and swaps.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plan_fixtures.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::Project;
using zo_contracts::Timeline;
using zo_contracts::creative::CreativeScript;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::ScriptFill;
using zo_editor::project::Editor;

// Both paths are set because a record without a fill path counts as a legacy plan, which
// restore_plan refuses.
PlanRecord plan_record(std::string run_id, PlanStatus status) {
  PlanRecord p;
  p.run_id = std::move(run_id);
  p.status = status;
  p.script_path = "script.json";
  p.fill_path = "fill.json";
  return p;
}

// A project on disk with one confirmed plan, one draft and a hand-made clip, plus a script and
// fill that can be applied. `root` is declared before `editor` because the editor is created from
// it during member initialization.
struct Store {
  DataRoot root;
  Editor editor = root.editor();
  Project project;
  fs::path file;
  CreativeScript script;
  ScriptFill fill;

  Store() {
    // The editor creates the project so that its id and file exist; the assets, clips and plans
    // are then filled in and written over that file directly, without going through the plan
    // methods under test.
    project = *editor.create(zo_contracts::CreateProject{"Trip", hd()});
    project.assets = {video_asset("v", 20'000'000)};
    zo_contracts::Clip old = video_clip("v", 0, 1'000'000);
    // A name of its own, so tests can tell this clip from those a plan creates.
    old.id = "old";
    project.timeline.clips = {old};
    project.plans = {plan_record("A", PlanStatus::confirmed), plan_record("B", PlanStatus::draft)};
    file = *editor.task_path(project.id);
    store();
    // The beat, slot and candidate ids belong together: applied as run "B" they give a single 2 s
    // clip with the reference {B, b, c}.
    script.beats = {beat("b", 2'000'000)};
    fill.beats = {slot("b", 0, {candidate("c", "v", 0, 2'000'000)})};
  }
  // The editor's methods receive just the project id, so a change to `project` reaches them
  // through this write and has to be followed by it. It is a separate void function because fatal
  // assertions cannot be used in a constructor.
  void store() { ASSERT_TRUE(editor.write_json(file, project).has_value()); }
  // Builds the path without creating the folder, which lets tests check that none was made.
  fs::path plan_dir(const std::string& run_id) const { return root.artifacts() / project.id / "plans" / run_id; }
  // Returns a reference into `p`, so the project has to outlive it. An unknown run throws, which
  // fails the test instead of reading a wrong record.
  const PlanRecord& plan(const Project& p, const std::string& run_id) const {
    for (const auto& r : p.plans)
      if (r.run_id == run_id) return r;
    throw std::runtime_error("no plan " + run_id);
  }
};

// Confirming changes several things in one save: the draft becomes confirmed, the plan confirmed
// before it is superseded, the staged song becomes the project's song, and the timeline is rebuilt
// with its version raised from 0 to 1.
TEST(ApplyScript, ConfirmsADraftAndKeepsTheTimelineItReplaced) {
  Store s;
  zo_contracts::bgm::BgmAsset staged;
  staged.id = "song";
  staged.duration_us = 30'000'000;
  s.project.staged_bgm = staged;
  // plans[1] is the draft B. The brief names no song id, and the staged song is the one taken.
  s.project.plans[1].brief.bgm.emplace();
  s.project.plans[1].brief.bgm->out_us = 2'000'000;
  s.store();
  // Copied before the call, to compare with the timeline file that confirming leaves behind.
  const Timeline before = s.project.timeline;

  auto saved = s.editor.apply_script(s.project.id, "B", 0, s.script, s.fill);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(saved->timeline.version, 1u);
  ASSERT_EQ(saved->timeline.clips.size(), 1u);
  EXPECT_EQ(saved->timeline.clips[0].plan_ref, (zo_contracts::PlanRef{"B", "b", "c"}));
  EXPECT_EQ(s.plan(*saved, "A").status, PlanStatus::superseded);
  EXPECT_EQ(s.plan(*saved, "B").status, PlanStatus::confirmed);
  EXPECT_EQ(s.plan(*saved, "B").applied_timeline_version, 1u);
  EXPECT_EQ(saved->bgm, staged);
  EXPECT_EQ(saved->staged_bgm, std::nullopt);
  ASSERT_TRUE(saved->timeline.bgm.has_value());
  EXPECT_EQ(saved->timeline.bgm->asset_id, "song");
  // The returned project must be what was written, not just a changed copy in memory.
  EXPECT_EQ(*s.editor.load(s.project.id), *saved);
  // The replaced timeline is kept in the folder of the plan that replaced it, not in that of the
  // plan it came from.
  auto previous = s.editor.read_json<Timeline>(s.plan_dir("B") / "previous-timeline.json");
  ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
  EXPECT_EQ(*previous, before);

  // Passes the new version 1, so the version check is met and the refusal comes from the plan's
  // status.
  auto again = s.editor.apply_script(s.project.id, "B", 1, s.script, s.fill);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "plan_not_draft");
  EXPECT_EQ(again.error().message, "只有待确认的方案可以确认");
}

// A refusal must leave the project file as it was, byte for byte, and create no plan folders. The
// rows cover the version, the run id, the plan's status and the assets its candidates name.
TEST(ApplyScript, RefusesWithoutWritingAnything) {
  struct Row {
    const char* label;
    std::string run_id;
    std::uint32_t version;
    // Runs on the fresh store before the call; it has to write the project itself if the change is
    // meant to be on disk.
    std::function<void(Store&)> change;
    std::string code, message;
  } rows[] = {
      {"stale version", "B", 3, [](Store&) {}, "version_conflict", "时间线已更新，请重新加载后再确认"},
      {"unknown plan", "C", 0, [](Store&) {}, "plan_not_found", "方案不存在"},
      {"run id that is no plain id", "../B", 0, [](Store&) {}, "invalid_id", "无效的项目或运行标识"},
      {"not a draft", "A", 0, [](Store&) {}, "plan_not_draft", "只有待确认的方案可以确认"},
      {"version at its largest", "B", UINT32_MAX,
       [](Store& s) {
         // The stored and the passed version match, so the conflict check is met and the refusal
         // comes from raising the version, which would wrap to 0.
         s.project.timeline.version = UINT32_MAX;
         s.store();
       },
       "invalid_version", "版本溢出"},
      {"an asset the project lost", "B", 0,
       [](Store& s) { s.fill.beats[0].candidates[0].asset_id = "gone"; }, "asset_not_found",
       "方案引用的素材已不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Store s;
    row.change(s);
    // Read after the row's change, since that may write the file itself.
    const std::string bytes = read_text(s.file);
    auto saved = s.editor.apply_script(s.project.id, row.run_id, row.version, s.script, s.fill);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, row.code);
    EXPECT_EQ(saved.error().message, row.message);
    EXPECT_EQ(read_text(s.file), bytes);
    // The overflow row is left out here; for it the test settles just the error and the project
    // file.
    if (row.code != "invalid_version") {
      EXPECT_FALSE(fs::exists(s.plan_dir("B") / "previous-timeline.json"));
    }
    // An unknown run must not leave a folder behind, and "../B" under "plans" would end up beside
    // it, as the next line checks.
    EXPECT_FALSE(fs::exists(s.root.artifacts() / s.project.id / "plans" / "C"));
    EXPECT_FALSE(fs::exists(s.root.artifacts() / s.project.id / "B"));
  }
}

// With no timeline given, restoring reopens the plan for confirmation. It moves to the end of the
// list and loses its review and applied version, while the draft open until then is superseded and
// the confirmed plan stays.
TEST(RestorePlan, WithoutATimelineTheSupersededPlanIsADraftAgain) {
  Store s;
  s.project.plans = {plan_record("S", PlanStatus::superseded), plan_record("C", PlanStatus::confirmed),
                     plan_record("D", PlanStatus::draft)};
  s.project.plans[0].review_path = "review.json";
  s.project.plans[0].applied_timeline_version = 0;
  s.store();
  // The stored version is 0, so passing 99 shows that the version is not compared when the
  // timeline is left untouched.
  auto saved = s.editor.restore_plan(s.project.id, "S", 99, std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  ASSERT_EQ(saved->plans.size(), 3u);
  EXPECT_EQ(saved->plans.back().run_id, "S");
  EXPECT_EQ(saved->plans.back().status, PlanStatus::draft);
  EXPECT_EQ(saved->plans.back().review_path, std::nullopt);
  EXPECT_EQ(saved->plans.back().applied_timeline_version, std::nullopt);
  EXPECT_EQ(s.plan(*saved, "C").status, PlanStatus::confirmed);
  EXPECT_EQ(s.plan(*saved, "D").status, PlanStatus::superseded);
  EXPECT_EQ(saved->timeline, s.project.timeline);
}

// Restoring with a timeline confirms the plan at once and supersedes the one confirmed before.
TEST(RestorePlan, WithATimelineItBecomesTheProjectsTimeline) {
  Store s;
  s.project.plans = {plan_record("S", PlanStatus::superseded), plan_record("C", PlanStatus::confirmed)};
  s.project.timeline.version = 4;
  s.store();
  Timeline restored = s.project.timeline;
  // The changed clip end tells the restored timeline from the one it replaces.
  restored.clips[0].source_out_us = 3'000'000;
  // The restored timeline's own version must not be taken over: the result counts on from the
  // project's 4 to 5, so a client holding an older version is still noticed.
  restored.version = 1;
  auto saved = s.editor.restore_plan(s.project.id, "S", 4, restored);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(saved->timeline.version, 5u);
  EXPECT_EQ(saved->timeline.clips, restored.clips);
  EXPECT_EQ(s.plan(*saved, "S").status, PlanStatus::confirmed);
  EXPECT_EQ(s.plan(*saved, "S").applied_timeline_version, 5u);
  EXPECT_EQ(s.plan(*saved, "C").status, PlanStatus::superseded);
  // The file name carries the version that was replaced, here 4.
  auto replaced = s.editor.read_json<Timeline>(s.plan_dir("S") / "replaced-timeline-v4.json");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(*replaced, s.project.timeline);
}

// Some rows change the stored project and others the timeline passed in, which is why the change
// receives both. The last row shows that a timeline failing validation is reported as a stale
// plan, with the cause appended to the message.
TEST(RestorePlan, RefusesPlansAndTimelinesItCannotUse) {
  struct Row {
    const char* label;
    std::string run_id;
    std::uint32_t version;
    std::function<void(Store&, Timeline&)> change;
    std::string code, message;
  } rows[] = {
      {"a draft", "D", 0, [](Store&, Timeline&) {}, "plan_not_restorable", "只有已被取代的方案可以恢复"},
      {"a legacy plan", "S", 0, [](Store& s, Timeline&) {
         s.project.plans[0].fill_path.reset();
         s.store();
       },
       "plan_legacy", "旧格式的方案只能查看，不能恢复"},
      {"stale version", "S", 2, [](Store&, Timeline&) {}, "version_conflict", "时间线已更新，请重新加载后再恢复"},
      {"another project's timeline", "S", 0, [](Store&, Timeline& t) { t.project_id = "other"; }, "invalid_timeline",
       "保存的时间线属于其他项目"},
      {"a deleted asset", "S", 0, [](Store&, Timeline& t) { t.clips[0].asset_id = "deleted"; }, "plan_stale",
       "保存的时间线已不能使用（素材有变化）：镜头引用的素材不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Store s;
    s.project.plans = {plan_record("S", PlanStatus::superseded), plan_record("D", PlanStatus::draft)};
    s.store();
    // A copy of the stored timeline, valid until a row spoils it.
    Timeline saved = s.project.timeline;
    row.change(s, saved);
    const std::string bytes = read_text(s.file);
    auto result = s.editor.restore_plan(s.project.id, row.run_id, row.version, saved);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, row.code);
    EXPECT_EQ(result.error().message, row.message);
    // The cause stands in the message; details stay unset for these refusals.
    EXPECT_EQ(result.error().details, std::nullopt);
    EXPECT_EQ(read_text(s.file), bytes);
  }
}

// Adding a plan appends it. A new draft supersedes the plan named in previous_plan if that is a
// draft or waits for answers, while a confirmed one keeps its status. A record with a known run id
// replaces the old one and moves to the end.
TEST(AddPlan, SupersedesTheOpenPlanItRevisesAndReplacesItsOwnRun) {
  Store s;
  s.project.plans = {plan_record("C", PlanStatus::confirmed), plan_record("D", PlanStatus::draft),
                     plan_record("Q", PlanStatus::needs_answers)};
  s.store();
  for (const char* revised : {"D", "Q", "C"}) {
    SCOPED_TRACE(revised);
    PlanRecord next = plan_record(std::string("N") + revised, PlanStatus::draft);
    next.brief.previous_plan = revised;
    ASSERT_TRUE(s.editor.add_plan(s.project.id, next).has_value());
  }
  // Has the run id of the first plan added in the loop, so it takes the place of that draft.
  PlanRecord again = plan_record("ND", PlanStatus::needs_answers);
  auto saved = s.editor.add_plan(s.project.id, again);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  // Questions on a revised draft leave the draft as it is.
  PlanRecord asked = plan_record("QD", PlanStatus::needs_answers);
  asked.brief.previous_plan = "ND2";
  PlanRecord draft = plan_record("ND2", PlanStatus::draft);
  // Has to be stored before `asked` is added, which names it as the plan it revises.
  ASSERT_TRUE(s.editor.add_plan(s.project.id, draft).has_value());
  saved = s.editor.add_plan(s.project.id, asked);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  std::vector<std::string> runs;
  for (const auto& p : saved->plans) runs.push_back(p.run_id);
  // After the loop the order is C, D, Q, ND, NQ, NC. Adding ND again moves it behind NC, and the
  // two later plans follow.
  EXPECT_EQ(runs, (std::vector<std::string>{"C", "D", "Q", "NQ", "NC", "ND", "ND2", "QD"}));
  EXPECT_EQ(s.plan(*saved, "ND2").status, PlanStatus::draft);
  EXPECT_EQ(s.plan(*saved, "C").status, PlanStatus::confirmed);
  EXPECT_EQ(s.plan(*saved, "D").status, PlanStatus::superseded);
  EXPECT_EQ(s.plan(*saved, "Q").status, PlanStatus::superseded);
  EXPECT_EQ(s.plan(*saved, "ND").status, PlanStatus::needs_answers);
}

TEST(SwapCandidate, RaisesTheVersionAndStoresNoTimelineFile) {
  Store s;
  // The clip needs a plan reference, because clips without one have no candidates to swap.
  s.project.timeline.clips[0].plan_ref = zo_contracts::PlanRef{"A", "b", "c"};
  s.store();
  auto saved = s.editor.swap_candidate(s.project.id, 0, "old", candidate("alt", "v", 4'000'000, 6'000'000));
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(saved->timeline.version, 1u);
  EXPECT_EQ(saved->timeline.clips[0].source_in_us, 4'000'000);
  // The old clip was 1 s long and the candidate offers 4 s to 6 s: the swap keeps the clip's
  // length and uses 4 s to 5 s.
  EXPECT_EQ(saved->timeline.clips[0].source_out_us, 5'000'000);
  EXPECT_FALSE(fs::exists(s.root.artifacts() / s.project.id / "plans"));

  // The first swap raised the version to 1, so 0 is out of date now.
  auto stale = s.editor.swap_candidate(s.project.id, 0, "old", candidate("alt", "v", 0, 1'000'000));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message, "时间线已更新，请重新加载后再替换");
}

// A song can be changed on a draft or superseded plan that uses music, and the review path can be
// set even on a confirmed plan.
TEST(PlanSongAndReview, ChangeOnlyThePlansThatMayChange) {
  Store s;
  s.project.plans = {plan_record("C", PlanStatus::confirmed), plan_record("D", PlanStatus::draft),
                     plan_record("Silent", PlanStatus::superseded)};
  // The confirmed plan gets music too, so its refusal comes from its status. "Silent" has a status
  // that allows the change but no music.
  s.project.plans[0].brief.bgm.emplace();
  s.project.plans[1].brief.bgm.emplace();
  s.store();
  zo_contracts::bgm::BriefBgm music;
  music.song_id = "new";
  music.out_us = 5'000'000;
  struct Row {
    const char* run_id;
    std::string code, message;
  } rows[] = {
      {"D", "", ""},
      {"C", "plan_not_draft", "只有待确认或已被取代的方案可以换歌"},
      {"Silent", "no_bgm", "这个方案没有用背景音乐"},
      {"gone", "plan_not_found", "方案不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.run_id);
    auto saved = s.editor.set_plan_song(s.project.id, row.run_id, music);
    if (row.code.empty()) {
      ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
      EXPECT_EQ(s.plan(*saved, row.run_id).brief.bgm, music);
      // A new song changes the plan's brief alone; the timeline waits until the plan is confirmed.
      EXPECT_EQ(saved->timeline, s.project.timeline);
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, row.code);
    EXPECT_EQ(saved.error().message, row.message);
  }
  auto reviewed = s.editor.set_plan_review(s.project.id, "C", "plans/C/review.json");
  ASSERT_TRUE(reviewed.has_value()) << reviewed.error().to_string();
  EXPECT_EQ(s.plan(*reviewed, "C").review_path, "plans/C/review.json");
  EXPECT_EQ(s.editor.set_plan_review(s.project.id, "gone", "x").error().code, "plan_not_found");
}

}  // namespace
}  // namespace zo_editor_test
