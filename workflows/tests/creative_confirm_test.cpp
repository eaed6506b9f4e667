// Confirming a plan into the timeline, restoring an earlier one, and the timeline copies each plan
// keeps in its folder.
#include <gtest/gtest.h>

#include "reviewer_fixture.hpp"
#include "zo_test/file_size_limit.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/creative/confirm.hpp"

namespace {

namespace fs = std::filesystem;

using zo_contracts::Project;
using zo_contracts::Timeline;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::PlanStatus;
using zo_contracts::memory::InteractionKind;
using zo_test::workflows::PlanStudio;
namespace creative = zo_workflows::creative;
namespace plans = zo_workflows::plans;

// The installed reviewer for the test's scope: its rule layer finds one issue and counts its calls.
struct Rules {
  // Declared before `installed`, because members are initialized in declaration order and
  // `installed` is built from this pointer. Swapping the two would hand `answering` an unset
  // pointer.
  std::shared_ptr<zo_workflows_test::FakeReviewer> reviewer = std::make_shared<zo_workflows_test::FakeReviewer>();
  zo_workflows_test::ScopedReviewer installed{answering(reviewer)};

  int calls() const { return reviewer->rule_calls; }

  // Sets the answer on the shared object and returns the same pointer, so the installed reviewer
  // and `reviewer` are one object. That is why `calls()` sees the calls made during a confirm, and
  // why a test can still replace `rules_answer` after construction.
  static std::shared_ptr<zo_workflows_test::FakeReviewer> answering(std::shared_ptr<zo_workflows_test::FakeReviewer> r) {
    r->rules_answer = [](const Project& project) -> zo_contracts::Result<PlanReview> {
      // These checks run inside the confirm: by the time the rule layer is asked, the project it
      // is handed must already hold the two new clips and a current plan. Reviewing before
      // applying the plan would fail here.
      EXPECT_EQ(project.timeline.clips.size(), 2u);
      EXPECT_NE(zo_contracts::creative::current_plan(project.plans), nullptr);
      PlanReview r;
      r.issues.emplace_back();
      return r;
    };
    return r;
  }
};

// `version` is the timeline version the caller believes is current: 0 for a fresh project, 1 after
// one confirmed plan. A different number is refused with version_conflict.
zo_contracts::Result<Project> confirm(const PlanStudio& s, const std::string& run, std::uint32_t version) {
  return creative::confirm_plan(s.editor(), s.backend, s.project_id, run, version);
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A file that does
// not parse is reported with its path, and the empty timeline returned instead lets the test go on
// to its own comparisons.
Timeline read_timeline(const fs::path& path) {
  auto t = zo_contracts::from_json<Timeline>(zo_test::read_text(path));
  EXPECT_TRUE(t.has_value()) << path;
  return t ? *t : Timeline{};
}

TEST(ConfirmPlan, AppliesThePlanAndKeepsItsFiles) {
  PlanStudio s;
  s.plan("r1");
  Rules rules;
  auto project = confirm(s, "r1", 0);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ(project->timeline.clips.size(), 2u);
  EXPECT_EQ(project->plans[0].status, PlanStatus::confirmed);
  EXPECT_EQ(project->plans[0].review_path, s.ref("r1", "review.json"));
  EXPECT_EQ(rules.calls(), 1);

  // Right after a confirm both copies hold the same text, byte for byte. They can differ later,
  // since `current-timeline.json` is refreshed when another plan takes over.
  EXPECT_EQ(zo_test::read_text(s.folder("r1") / "applied-timeline.json"),
            zo_test::read_text(s.folder("r1") / "current-timeline.json"));
  EXPECT_EQ(read_timeline(s.folder("r1") / "applied-timeline.json"), project->timeline);
  auto review = plans::read_review(s.data(), s.project_id, s.ref("r1", "review.json"));
  ASSERT_TRUE(review) << review.error().to_string();
  EXPECT_TRUE(review->reviewed_at_ms.has_value());

  auto events = s.interactions();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, InteractionKind::plan_confirmed);
  EXPECT_EQ(events[0].run_id, "r1");
  EXPECT_EQ(events[0].summary, "确认方案《海边一日》，生成 2 个镜头");
  // One issue comes from the `Rules` answer, and the version is 1 because the confirm moved the
  // timeline on from version 0.
  EXPECT_EQ(zo_contracts::to_json(events[0].data).value(), R"({"issues":1,"timeline_version":1})");
}

// Uses the overload that reports through an error code instead of throwing. On failure `file_size`
// yields the largest value of its type, so 0 is returned instead to keep a huge number out of the
// limits computed from it.
std::uint64_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  EXPECT_FALSE(ec) << file;
  return ec ? 0 : n;
}

// Fault: a confirm answered an error after the plan had been applied (a failed write of the review
// or of its reference), and a client's retry then met plan_not_draft. A confirm now either takes
// effect and answers success, the review's failure noted on the plan, or changes nothing and
// answers the error; each answer matches what the project then shows.
TEST(ConfirmPlan, TheAnswerSaysWhatTheProjectThenShows) {
  // The sizes of the project file once confirmed, and of a timeline copy, from a twin project.
  std::uint64_t confirmed_project = 0, timeline_copy = 0;
  {
    // The twin goes through the same steps as the rows below, with the same reviewer answer, so
    // its file sizes predict theirs. The block ends its project and its installed reviewer before
    // the rows begin.
    PlanStudio twin;
    twin.plan("r1");
    Rules rules;
    ASSERT_TRUE(confirm(twin, "r1", 0));
    confirmed_project = size_of(twin.editor().task_path(twin.project_id).value());
    timeline_copy = size_of(twin.folder("r1") / "applied-timeline.json");
  }
  // The third row depends on this gap: a limit of `timeline_copy + 1` must let the timeline copy
  // be written and still stop the larger project file. Were the sizes closer, that row would no
  // longer fail at the project write.
  ASSERT_LT(timeline_copy + 1, confirmed_project);

  // One way for a confirm to go wrong. The first row's limit is one byte below the finished
  // project file, so the project fits before the review's reference is added and no longer fits
  // with it. The third row's limit already stops the write that applies the plan.
  struct Row {
    const char* label;
    std::uint64_t limit;  // a file size limit while confirming; 0 for none
    bool failing_reviewer;
    bool takes_effect;
    std::optional<std::string> review_error;  // the code noted on the plan in the answer
    // Whether the error can also be read back from the project. In the first row it appears in the
    // answer alone, because the project file has no room to take it.
    bool review_error_stored;
  };
  const Row rows[] = {
      {"the review's reference cannot be stored", confirmed_project - 1, false, true, "io_error", false},
      {"the reviewer fails", 0, true, true, "review_failed", true},
      {"the project itself cannot be written", timeline_copy + 1, false, false, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PlanStudio s;
    s.plan("r1");
    Rules rules;
    // Replaces the answer set by `Rules`. The zero limit in this row means file writes are left
    // alone, so the reviewer's error is the single cause of the missing review.
    if (row.failing_reviewer)
      rules.reviewer->rules_answer = [](const Project&) -> zo_contracts::Result<PlanReview> {
        return std::unexpected(zo_contracts::ToolError("review_failed", "审片失败"));
      };
    // Taken before the confirm, so a refused one can be compared with the exact timeline it
    // started from.
    const Timeline before = s.project().timeline;
    // The lambda is called at once so that the limit and the redirection end when it returns. The
    // reads below and the retry then run without them, and GoogleTest's own messages reach the
    // real standard error.
    zo_contracts::Result<Project> answer = [&] {
      // Standard error redirected to a full file: a line the confirm writes there fails, and the
      // answer must not.
      std::optional<zo_test::StderrIntoFullFile> full_stderr;
      std::optional<zo_test::FileSizeLimit> limit;
      if (row.limit) {
        full_stderr.emplace(s.base.path / "stderr.txt", row.limit);
        limit.emplace(row.limit);
      }
      return confirm(s, "r1", 0);
    }();

    // Loads the plan afresh instead of trusting the answer; the rest of the row compares what was
    // returned with what was stored.
    auto shown = plans::load_plan(s.editor(), s.project_id, "r1");
    ASSERT_TRUE(shown) << shown.error().to_string();
    const Project now = s.project();
    if (!row.takes_effect) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, "io_error");
      EXPECT_EQ(shown->record.status, PlanStatus::draft);
      EXPECT_EQ(now.timeline, before);
      EXPECT_FALSE(creative::saved_timeline(s.data(), s.project_id, shown->record))
          << "no timeline copy is left for a draft";
      // The retry, with room again, confirms.
      auto retried = confirm(s, "r1", 0);
      // Version 0 is still accepted, which shows the failed attempt did not move the timeline's
      // version.
      ASSERT_TRUE(retried) << retried.error().to_string();
      EXPECT_EQ(retried->plans[0].status, PlanStatus::confirmed);
      // The remaining checks hold for rows that took effect, so the refused row stops here.
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(shown->record.status, PlanStatus::confirmed);
    EXPECT_EQ(answer->plans[0].status, PlanStatus::confirmed);
    EXPECT_EQ(now.timeline, answer->timeline);
    EXPECT_EQ(now.timeline.clips.size(), 2u);
    EXPECT_EQ(read_timeline(s.folder("r1") / "applied-timeline.json"), now.timeline);
    // Both sides must agree on having an error before the code is read through the optional below.
    ASSERT_EQ(answer->plans[0].review_error.has_value(), row.review_error.has_value());
    if (row.review_error) {
      EXPECT_EQ(answer->plans[0].review_error->code, *row.review_error);
    }
    // For the first row this is false although the answer carries io_error; for the failing
    // reviewer the stored error must equal the answered one.
    EXPECT_EQ(shown->record.review_error.has_value(), row.review_error_stored);
    if (row.review_error_stored) {
      EXPECT_EQ(shown->record.review_error, answer->plans[0].review_error);
    }
    // Holds for both rows that reach this point: neither a failed review nor an unstored reference
    // may leave a path that leads nowhere.
    EXPECT_FALSE(shown->record.review_path);
  }
}

// Without an installed reviewer the local rule review of the new timeline is stored.
TEST(ConfirmPlan, StoresTheLocalRuleReviewByDefault) {
  // No `Rules` here, so nothing replaces the default reviewer.
  PlanStudio s;
  s.plan("r1");
  auto project = confirm(s, "r1", 0);
  ASSERT_TRUE(project) << project.error().to_string();
  auto review = plans::read_review(s.data(), s.project_id, s.ref("r1", "review.json"));
  ASSERT_TRUE(review) << review.error().to_string();
  EXPECT_EQ(review->layers, std::vector{zo_contracts::creative::ReviewLayer::rules});
  // The fingerprint ties the stored review to the timeline the confirm answered with, so a review
  // of the old, unconfirmed timeline would not match.
  EXPECT_EQ(review->timeline_fingerprint, plans::timeline_fingerprint(project->timeline));
  EXPECT_EQ(review->total_duration_us, 4'000'000);
}

TEST(ConfirmPlan, Refusals) {
  struct Row {
    const char* label;
    PlanStatus status;
    bool vanished_asset;
    const char* code;
    const char* message;
  } rows[] = {
      {"confirmed", PlanStatus::confirmed, false, "plan_not_draft", "只有待确认的方案可以确认"},
      {"superseded", PlanStatus::superseded, false, "plan_not_draft", "只有待确认的方案可以确认"},
      {"needs answers", PlanStatus::needs_answers, false, "plan_not_draft", "只有待确认的方案可以确认"},
      {"footage changed", PlanStatus::draft, true, "plan_stale", "方案已过期，请重新生成："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlanStudio s;
    s.plan("r1", row.status);
    // The plan stays a draft, but the footage it was made from is gone from the project, which
    // leads to plan_stale and not plan_not_draft.
    if (row.vanished_asset) s.change([](Project& p) { p.assets.clear(); });
    Rules rules;
    auto project = confirm(s, "r1", 0);
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().code, row.code);
    // Compares the beginning only, because the stale message goes on after its colon.
    EXPECT_TRUE(project.error().message.starts_with(row.message)) << project.error().message;
    EXPECT_FALSE(fs::exists(s.folder("r1") / "applied-timeline.json"));
    // A refusal must come before the review and before any copy or interaction is written, so the
    // reviewer count stays at 0.
    EXPECT_EQ(rules.calls(), 0);
    EXPECT_TRUE(s.interactions().empty());
  }

  PlanStudio s;
  auto legacy = s.plan("r1");
  // A plan record without a script path is what the confirm treats as the old format. Its draft
  // status does not help it.
  s.change([](Project& p) { p.plans[0].script_path.reset(); });
  auto refused = confirm(s, "r1", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "plan_legacy");
  EXPECT_EQ(refused.error().message, "这是旧格式的方案，只能查看，请重新生成");
}

TEST(ConfirmPlan, StaleVersionKeepsTheActiveCopy) {
  PlanStudio s;
  s.plan("r1");
  ASSERT_TRUE(confirm(s, "r1", 0));
  s.plan("r2");
  // This text is not a timeline, so any refresh of the copy would visibly replace it. It shows
  // whether the refused confirm touched the file.
  zo_test::write_text(s.folder("r1") / "current-timeline.json", "kept");

  // The first confirm moved the timeline to version 1, so 0 is out of date.
  auto stale = confirm(s, "r2", 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "version_conflict");
  EXPECT_EQ(stale.error().message, "时间线已更新，请重新加载后再确认");
  EXPECT_EQ(zo_test::read_text(s.folder("r1") / "current-timeline.json"), "kept");

  // With the current version the outgoing plan's copy follows the timeline first.
  ASSERT_TRUE(confirm(s, "r2", 1));
  // Version 1 is the timeline r1 left behind. Had the copy been written after r2 was applied, it
  // would hold version 2.
  EXPECT_EQ(read_timeline(s.folder("r1") / "current-timeline.json").version, 1u);
}

TEST(RestorePlan, WithAndWithoutTimeline) {
  PlanStudio s;
  s.plan("r1");
  ASSERT_TRUE(confirm(s, "r1", 0));
  s.plan("r2");
  ASSERT_TRUE(confirm(s, "r2", 1));

  // "current-timeline.json" wins over "applied-timeline.json".
  Timeline current = read_timeline(s.folder("r1") / "current-timeline.json");
  // The applied copy keeps its two clips, so the clip count after the restore tells which of the
  // two files was used.
  current.clips.pop_back();
  ASSERT_TRUE(plans::write_timeline(s.folder("r1") / "current-timeline.json", current));

  // Two confirms brought the timeline to version 2. This restore makes it 3, the number the next
  // call passes.
  auto restored = creative::restore_plan(s.editor(), s.project_id, "r1", 2, true);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->timeline.clips.size(), 1u);
  // The restored plan is expected at the end of the list, behind r2, although it was planned
  // first.
  EXPECT_EQ(restored->plans.back().run_id, "r1");
  EXPECT_EQ(restored->plans.back().status, PlanStatus::confirmed);
  // The outgoing plan's copy was refreshed before the restore.
  EXPECT_EQ(read_timeline(s.folder("r2") / "current-timeline.json").version, 2u);

  // r2 can be restored because restoring r1 took its place. Without a timeline it comes back as a
  // draft, to be confirmed again.
  auto draft = creative::restore_plan(s.editor(), s.project_id, "r2", 3, false);
  ASSERT_TRUE(draft) << draft.error().to_string();
  EXPECT_EQ(draft->plans.back().status, PlanStatus::draft);

  auto events = s.interactions();
  // Two confirms and two restores, one event for each, in the order they were made.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, InteractionKind::plan_restored);
  EXPECT_EQ(events[2].summary, "恢复历史方案和当时的时间线");
  EXPECT_EQ(zo_contracts::to_json(events[2].data).value(), R"({"with_timeline":true})");
  EXPECT_EQ(events[3].summary, "恢复历史方案为待确认");
  EXPECT_EQ(zo_contracts::to_json(events[3].data).value(), R"({"with_timeline":false})");
}

TEST(RestorePlan, Refusals) {
  PlanStudio s;
  s.plan("plain", PlanStatus::superseded);
  s.plan("draft");
  struct Row {
    const char* label;
    const char* run;
    bool with_timeline;
    const char* code;
    const char* message;
  } rows[] = {
      {"no timeline file", "plain", true, "no_saved_timeline", "这个方案没有保存过时间线，只能恢复方案本身"},
      {"a draft", "draft", false, "plan_not_restorable", "只有已被取代的方案可以恢复"},
      {"not listed", "gone", false, "plan_not_found", "方案不存在"},
  };
  // Nothing was confirmed, so version 0 is current for every row and none of the refusals can be a
  // version conflict.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto restored = creative::restore_plan(s.editor(), s.project_id, row.run, 0, row.with_timeline);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code, row.code);
    EXPECT_EQ(restored.error().message, row.message);
  }
  EXPECT_TRUE(s.interactions().empty());
}

TEST(MirrorActiveTimeline, WritesTheLastConfirmedPlanOnly) {
  PlanStudio s;
  auto one = s.plan("r1", PlanStatus::confirmed);
  auto two = s.plan("r2", PlanStatus::confirmed);
  EXPECT_EQ(creative::mirror_active_timeline(s.data(), s.project()), std::nullopt);  // no applied version

  // The project's timeline is still at version 0, so both plans now claim it. The later one in the
  // list, r2, must win.
  s.change([](Project& p) {
    for (auto& r : p.plans) r.applied_timeline_version = 0;
  });
  EXPECT_EQ(creative::mirror_active_timeline(s.data(), s.project()), "r2");
  EXPECT_TRUE(fs::exists(s.folder("r2") / "current-timeline.json"));
  EXPECT_FALSE(fs::exists(s.folder("r1") / "current-timeline.json"));
  EXPECT_EQ(creative::saved_timeline(s.data(), s.project_id, two), s.folder("r2") / "current-timeline.json");
  EXPECT_EQ(creative::saved_timeline(s.data(), s.project_id, one), std::nullopt);

  // A path outside the media artifacts is never written.
  s.change([](Project& p) { p.plans[1].script_path = "elsewhere/script.json"; });
  // The result is empty and does not fall back to r1, although r1 is also confirmed and claims the
  // same version.
  EXPECT_EQ(creative::mirror_active_timeline(s.data(), s.project()), std::nullopt);
}

}  // namespace
