// The plan manager's plain operations: the plan list, deleting a plan, the style list.
#include <gtest/gtest.h>

#include "zo_test/plan_studio.hpp"
#include "zo_test/small_disk.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/creative/plans_manage.hpp"

namespace {

namespace fs = std::filesystem;

using zo_contracts::Project;
using zo_contracts::creative::PlanStatus;
using zo_test::workflows::PlanStudio;
namespace creative = zo_workflows::creative;

// Plans come back in the order of project.plans. Each of the four records takes a different path:
// plain, with an applied timeline, with a broken script, and legacy.
TEST(ListPlans, SummariesInPlanOrder) {
  PlanStudio s;
  s.plan("r1", PlanStatus::superseded);
  auto two = s.plan("r2", PlanStatus::superseded);
  s.plan("r3");
  // Only this plan gets an applied-timeline.json, and a bare "{}" is enough for has_timeline to be
  // true.
  zo_test::write_text(s.folder("r2") / "applied-timeline.json", "{}");
  // Replaces the script with text that does not parse. One broken plan must not fail the whole
  // list, so r3 still gets its row.
  zo_test::write_text(s.folder("r3") / "script.json", "not a script");
  // The indexes follow creation order: plans[1] is r2 and plans[2] is r3.
  s.change([](Project& p) {
    p.plans[1].brief.previous_plan = "r1";
    p.plans[2].brief.previous_plan = "r2";
    // An intent of blanks alone counts as absent, while the feedback below is trimmed to its text.
    p.plans[2].brief.intent = "  ";
    p.plans[2].brief.feedback = " 慢一点 ";
    // This record has a plan_path but sets no script_path, and it is expected to be listed as
    // legacy with 0 beats.
    zo_contracts::creative::PlanRecord legacy;
    legacy.run_id = "old";
    legacy.plan_path = "data/artifacts/x/plan.json";
    legacy.brief.previous_plan = "deleted";
    p.plans.push_back(legacy);
  });

  auto list = creative::list_plans(s.editor(), s.project_id);
  ASSERT_TRUE(list) << list.error().to_string();
  // Must stop the test on a mismatch, because the checks below index up to l[3].
  ASSERT_EQ(list->size(), 4u);
  const auto& l = *list;
  EXPECT_EQ(l[0].run_id, "r1");
  EXPECT_EQ(l[0].title, "海边一日");
  EXPECT_EQ(l[0].beats, 2u);
  EXPECT_FALSE(l[0].has_timeline);
  EXPECT_TRUE(l[1].has_timeline);
  EXPECT_EQ(l[1].previous_plan, "r1");
  // The chain r1 <- r2 <- r3 gives 1, 2, 3; a deleted previous plan gives 1.
  EXPECT_EQ((std::vector<std::uint32_t>{l[0].revision, l[1].revision, l[2].revision, l[3].revision}),
            (std::vector<std::uint32_t>{1, 2, 3, 1}));
  // An unreadable script: listed without script details.
  EXPECT_EQ(l[2].title, std::nullopt);
  EXPECT_EQ(l[2].beats, 0u);
  EXPECT_EQ(l[2].intent, std::nullopt);
  EXPECT_EQ(l[2].new_feedback, "慢一点");
  EXPECT_TRUE(l[3].legacy);
  EXPECT_EQ(l[3].beats, 0u);

  // An unknown project is an error, not an empty list.
  auto missing = creative::list_plans(s.editor(), "nope");
  ASSERT_FALSE(missing);
}

TEST(DeletePlan, RemovesRecordAndFolder) {
  PlanStudio s;
  s.plan("r1", PlanStatus::superseded);
  s.plan("r2", PlanStatus::superseded);
  // The record of r2 stays in the project while its folder is gone, which sets up the second
  // delete below.
  fs::remove_all(s.folder("r2"));  // removed by hand

  auto project = creative::delete_plan(s.editor(), s.project_id, "r1");
  ASSERT_TRUE(project) << project.error().to_string();
  ASSERT_EQ(project->plans.size(), 1u);
  EXPECT_EQ(project->plans[0].run_id, "r2");
  EXPECT_FALSE(fs::exists(s.folder("r1")));
  // Compares the returned project with the stored one, so a delete that changed only the answer
  // would be caught.
  EXPECT_EQ(s.project().plans, project->plans);

  // The missing folder does not stop the delete: the record still goes and the call succeeds.
  auto gone = creative::delete_plan(s.editor(), s.project_id, "r2");
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_TRUE(gone->plans.empty());
}

// Fault: a plan whose folder could not be removed answered an error although its record was gone.
// The delete takes effect with the record; a folder left behind is no failure.
TEST(DeletePlan, AFolderLeftBehindIsNoFailure) {
  // Declared before busy, so busy is destroyed first, while the studio still exists.
  PlanStudio s;
  s.plan("r1", PlanStatus::superseded);
  // A file system mounted inside the folder keeps it from being removed.
  zo_test::SmallDisk busy(s.folder("r1") / "busy", 1 << 20);
  // Without the mount the folder could be removed normally and the test would show nothing, so it
  // is skipped.
  if (!busy.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  auto project = creative::delete_plan(s.editor(), s.project_id, "r1");
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_TRUE(project->plans.empty());
  EXPECT_EQ(s.project().plans, project->plans);
}

TEST(DeletePlan, Refusals) {
  PlanStudio s;
  // Refused for its status: the clip added below refers to "used", not to this plan.
  s.plan("active", PlanStatus::confirmed);
  // Superseded plans can be deleted, so the clip below is what protects this one.
  s.plan("used", PlanStatus::superseded);
  s.change([](Project& p) {
    zo_contracts::Clip clip;
    clip.id = "k1";
    clip.asset_id = "a1";
    clip.source_out_us = 1'000'000;
    clip.plan_ref = zo_contracts::PlanRef{"used", "b1", "c1"};
    p.timeline.clips.push_back(clip);
  });
  struct Row {
    const char* run;
    const char* code;
    const char* message;
  } rows[] = {
      {"active", "plan_in_use", "这是当前生效的方案，不能删除；先确认或恢复另一个方案"},
      {"used", "plan_in_use", "时间线上还有镜头来自这个方案，不能删除"},
      {"gone", "plan_not_found", "方案不存在"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.run);
    auto refused = creative::delete_plan(s.editor(), s.project_id, row.run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, row.code);
    EXPECT_EQ(refused.error().message, row.message);
  }
  // A refused delete must leave the files as well as the records.
  EXPECT_TRUE(fs::exists(s.folder("active") / "script.json"));
  EXPECT_TRUE(fs::exists(s.folder("used") / "script.json"));
  EXPECT_EQ(s.project().plans.size(), 2u);
}

TEST(ListStyles, SkipsInvalidFiles) {
  zo_test::TempDir tmp;
  // list_styles is given the root and finds the files under skills/styles itself.
  const auto dir = tmp.path / "skills" / "styles";
  zo_test::write_text(dir / "calm.md",
                      "---\nid: calm\nname: 舒缓\nwhen: 慢节奏的旅行\nshot_min_s: 2\nshot_max_s: 6\nshot_target_s: 3.5\n"
                      "day_coverage_min: 0.5\npeople_share_min: 0.25\nasset_uses_max: 2\n---\n\n"
                      "<!-- version: 1.2 -->\n节奏放慢。\n");
  // A file without the header block is left out and does not hide calm.md.
  zo_test::write_text(dir / "bad.md", "no header");

  const auto styles = creative::list_styles(tmp.path);
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles[0].id, "calm");
  EXPECT_EQ(styles[0].name, "舒缓");
  EXPECT_EQ(styles[0].when, "慢节奏的旅行");
  // The header gives seconds and the parameter holds microseconds: 3.5 s becomes 3'500'000.
  EXPECT_EQ(styles[0].params.shot_target_us, 3'500'000);
  EXPECT_EQ(styles[0].params.asset_uses_max, 2u);
}

}  // namespace
