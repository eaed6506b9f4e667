// The reviewer slot, which plans may be reviewed, the capture times the rule layer reads, and the
// review run over a confirmed plan on real footage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "reviewer_fixture.hpp"
#include "zo_contracts/creative/details.hpp"
#include "zo_review/plan_review_ext.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/plans_manage.hpp"
#include "zo_workflows/review/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
namespace plans = zo_workflows::plans;
namespace review = zo_workflows::review;

using zo_contracts::Project;
using cr::PlanReview;
using cr::PlanStatus;
using cr::ReviewLayer;
using cr::ReviewSource;
using zo_workflows_test::FakeReviewer;
using zo_test::workflows::Footage;
using zo_test::workflows::PlanStudio;
using zo_workflows_test::ScopedReviewer;

// These tests run the review workflow on temporary studio projects, from choosing a reviewer to
// the files a review leaves behind. A shared slot supplies the reviewer, and ScopedReviewer puts a
// fake there for the length of a scope. ReviewStudio builds a confirmed plan "r1", runs chosen
// layers over it, and reads the result back from the plan folder. Stored reviews matter to later
// runs: model findings are carried over while the timeline is unchanged, so several tests write an
// earlier review by hand first. Failed or refused runs are checked for what they leave on disk.
TEST(ReviewerSlot, LocalUntilInstalledAndEachReaderKeepsItsOwn) {
  EXPECT_NE(std::dynamic_pointer_cast<review::LocalReviewer>(review::reviewer()), nullptr);
  auto fake = std::make_shared<FakeReviewer>();
  fake->rules_answer = [](const Project&) -> zo_contracts::Result<PlanReview> { return PlanReview{}; };
  {
    ScopedReviewer installed(fake);
    auto held = review::reviewer();
    // The reader gets shared ownership of the installed object, which lets it outlive the slot's
    // own reference.
    EXPECT_EQ(held, fake);
    // The mode switch empties the slot while a run still holds the cloud reviewer.
    review::use_reviewer(nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<review::LocalReviewer>(review::reviewer()), nullptr);
    PlanStudio s;
    auto project = s.editor().load(s.project_id);
    ASSERT_TRUE(project);
    // The slot is already empty here, yet the held reviewer still answers, and the call count
    // shows that the fake did the work.
    EXPECT_TRUE(held->rules(*project, s.data(), std::nullopt, std::nullopt, {}, nullptr));
    EXPECT_EQ(fake->rule_calls, 1);
  }
  // Once the scope ends, the slot, the guard and the held pointer have all let go, leaving only
  // this test's own reference.
  EXPECT_EQ(fake.use_count(), 1);
}

// Marks `run` confirmed with an applied timeline version.
void confirm_record(PlanStudio& s, const std::string& run) {
  // The two fields are set directly on the record, without going through confirm_plan. Both are
  // needed: the row "confirmed but never applied" shows that the status alone does not make a plan
  // current.
  s.change([&](Project& p) {
    for (auto& plan : p.plans)
      if (plan.run_id == run) {
        plan.status = PlanStatus::confirmed;
        plan.applied_timeline_version = 1;
      }
  });
}

// Each row prepares its own studio and then asks about "r1", so "r2" serves only as the competing
// plan. A null code marks the row that must be accepted.
TEST(Reviewable, OnlyThePlanBehindTheTimeline) {
  const char* not_current = "只能对当前时间线所属的方案重新自审";
  struct Row {
    const char* label;
    std::function<void(PlanStudio&)> setup;
    const char* code;  // null: reviewable
    const char* message;
  } rows[] = {
      {"a draft, nothing confirmed", [](PlanStudio& s) { s.plan("r1"); }, "plan_not_current", not_current},
      {"confirmed but never applied",
       [](PlanStudio& s) {
         s.plan("r1", PlanStatus::confirmed);
       },
       "plan_not_current", not_current},
      {"an older confirmed plan",
       [](PlanStudio& s) {
         s.plan("r1");
         s.plan("r2");
         // Both records end up with applied version 1, so the version number cannot be what tells
         // the current plan from the older one.
         confirm_record(s, "r1");
         confirm_record(s, "r2");
       },
       "plan_not_current", not_current},
      {"a draft after the current plan",
       [](PlanStudio& s) {
         // The order matters: "r2" already holds the timeline when the draft "r1" is added, so
         // being the newest plan is not enough.
         s.plan("r2");
         confirm_record(s, "r2");
         s.plan("r1");
       },
       "plan_not_current", not_current},
      {"the current plan without its fill",
       [](PlanStudio& s) {
         s.plan("r1");
         confirm_record(s, "r1");
         // The plan is still the current one, so the refusal must come from the absent fill path
         // and carry its own code.
         s.change([](Project& p) { p.plans[0].fill_path.reset(); });
       },
       "plan_legacy", "这是旧格式的方案，不能自审"},
      {"the current plan",
       [](PlanStudio& s) {
         s.plan("r1");
         confirm_record(s, "r1");
       },
       nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlanStudio s;
    row.setup(s);
    auto answer = review::reviewable(s.editor(), s.project_id, "r1");
    // An accepted answer holds no error, so this row must skip the error checks below.
    if (!row.code) {
      EXPECT_TRUE(answer) << answer.error().to_string();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, row.code);
    EXPECT_EQ(answer.error().message, row.message);
  }

  PlanStudio s;
  // A project that cannot be found has to be reported as such and not be mistaken for a plan that
  // is not current.
  auto missing = review::reviewable(s.editor(), "nosuchproject", "r1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().code, "plan_not_current");
}

TEST(CaptureTimes, CataloguedAssetsWhenTheScriptReadsThem) {
  PlanStudio s(Footage::video);
  zo_test::workflows::add_asset(s, "a2", zo_contracts::MediaKind::video, 1'000'000);  // not understood
  auto project = s.editor().load(s.project_id);
  ASSERT_TRUE(project);
  // The value is in seconds since 1970, read as UTC: midnight of that day is 1,777,593,600, and
  // 8.5 hours add 30,600. Asset "a2" is left out of every expected map because it has not been
  // understood.
  const review::CaptureTimes shot{{"a1", 1'777'624'200}};  // 2026-05-01 08:30:00

  struct Row {
    const char* label;
    cr::StoryKind kind;
    bool style;
    review::CaptureTimes expected;
  } rows[] = {
      {"travel story", cr::StoryKind::travel, false, shot},
      {"daily story without a style", cr::StoryKind::daily, false, {}},
      {"daily story with a style", cr::StoryKind::daily, true, shot},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto script = zo_test::workflows::two_beat_script();
    script.story_kind = row.kind;
    // A default-constructed style is enough, as only its presence separates the two daily rows.
    if (row.style) script.style.emplace();
    auto times = review::capture_times(s.backend, *project, s.data(), script);
    ASSERT_TRUE(times) << times.error().to_string();
    EXPECT_EQ(*times, row.expected);
  }
}

// A confirmed plan "r1" over the real video: clip 1 ends in the test pattern, clip 2 starts in black.
struct ReviewStudio : PlanStudio {
  // Planning comes before confirming, and "r1" is the first plan, which is why stored() can look
  // at plans[0]. Failures are recorded with EXPECT because a constructor cannot use ASSERT.
  ReviewStudio() : PlanStudio(Footage::video) {
    plan("r1");
    // The last argument is the timeline version to confirm against. It is 0 on this new project,
    // while a later confirmation has to pass the project's current version.
    auto confirmed = zo_workflows::creative::confirm_plan(editor(), backend, project_id, "r1", 0);
    EXPECT_TRUE(confirmed) << confirmed.error().to_string();
  }

  zo_contracts::Result<cr::PlanDetails> run(std::vector<ReviewLayer> layers) const {
    return review::review_plan(editor(), backend, project_id, "r1", layers, nullptr);
  }
  // Reads the review through the path recorded in the project, so it also checks that the record
  // points to a readable file. On failure it notes the error and returns an empty review, which
  // keeps the callers from dereferencing nothing.
  PlanReview stored() const {
    auto project = editor().load(project_id);
    EXPECT_TRUE(project && project->plans[0].review_path);
    if (!project || !project->plans[0].review_path) return {};
    auto r = plans::read_review(data(), project_id, *project->plans[0].review_path);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : PlanReview{};
  }
  fs::path frames() const { return folder("r1") / "review-frames"; }
  // The names in the plan folder beside the plan's own files.
  std::vector<std::string> frame_folders() const {
    // Only directories are listed, so a leftover staging folder would show up here next to
    // "review-frames".
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder("r1")))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }
};

// References are joined in issue order and repeats are kept, so two issues citing one frame would
// list it twice.
std::vector<std::string> cited_frames(const PlanReview& r) {
  std::vector<std::string> refs;
  for (const auto& issue : r.issues) refs.insert(refs.end(), issue.frames.begin(), issue.frames.end());
  return refs;
}

// Works on a copy, so the caller's review keeps its time. Two runs over the same input can then be
// compared on everything else.
PlanReview without_stamp(PlanReview r) {
  r.reviewed_at_ms.reset();
  return r;
}

TEST(ReviewPlan, RefusesPlansNotBehindTheTimeline) {
  ReviewStudio s;
  s.plan("r2");
  // Confirming "r1" has already left a review file, and its full text is kept to prove that the
  // refused run on "r2" did not touch it.
  const std::string before = zo_test::read_text(s.folder("r1") / "review.json");
  auto refused = review::review_plan(s.editor(), s.backend, s.project_id, "r2", {ReviewLayer::frames}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "plan_not_current");
  EXPECT_FALSE(fs::exists(s.folder("r2") / "review.json"));
  EXPECT_EQ(zo_test::read_text(s.folder("r1") / "review.json"), before);
}

TEST(ReviewPlan, FrameLayerFlagsTheBlackCutAndKeepsOnlyItsFrames) {
  ReviewStudio s;
  auto details = s.run({ReviewLayer::frames});
  ASSERT_TRUE(details) << details.error().to_string();
  ASSERT_TRUE(details->review);
  const PlanReview& r = *details->review;
  EXPECT_FALSE(details->review_stale);
  EXPECT_EQ(r, s.stored());
  EXPECT_TRUE(r.reviewed_at_ms.has_value());
  // Only the frame layer was requested, but the rule layer runs along with it and is recorded
  // first.
  EXPECT_EQ(r.layers, (std::vector{ReviewLayer::rules, ReviewLayer::frames}));
  EXPECT_EQ(r.frame_check, (cr::FrameCheckInfo{1, 1}));

  std::vector<const cr::ReviewIssue*> frame_issues;
  for (const auto& issue : r.issues)
    if (issue.source == ReviewSource::frames) frame_issues.push_back(&issue);
  // The black opening of clip 2 must give exactly one frame finding, for the cut where it meets
  // clip 1.
  ASSERT_EQ(frame_issues.size(), 1u);
  EXPECT_EQ(frame_issues[0]->kind, cr::ReviewKind::cut_frame_bad);
  EXPECT_EQ(frame_issues[0]->severity, cr::ReviewSeverity::problem);
  EXPECT_EQ(frame_issues[0]->detail, "切点处后一个镜头的开头的画面几乎全黑");
  EXPECT_FALSE(frame_issues[0]->id.empty());

  // The cited frames are the ones left in "review-frames", and no staging folder stays behind.
  const std::vector<std::string> refs = cited_frames(r);
  ASSERT_EQ(refs.size(), 4u);
  std::vector<std::string> on_disk;
  // The plan's reference prefix is put before each file name so the entries have the same form as
  // the cited references.
  for (const auto& entry : fs::directory_iterator(s.frames())) on_disk.push_back(s.ref("r1", "review-frames/") + entry.path().filename().string());
  std::sort(on_disk.begin(), on_disk.end());
  // Directory order is unspecified, so both sides are sorted. Sorting a copy keeps refs in its
  // cited order for the comparison after the second run.
  std::vector<std::string> sorted = refs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(on_disk, sorted);
  EXPECT_EQ(s.frame_folders(), std::vector<std::string>{"review-frames"});

  // A model finding of this timeline that cites the cut's frames is carried over by the next frame
  // run and still cites them in the rebuilt folder.
  PlanReview earlier = r;
  cr::ReviewIssue seen = *frame_issues[0];
  // The finding is copied from the frame issue, and clearing the id stops the two from sharing
  // one.
  seen.id.clear();
  seen.kind = cr::ReviewKind::view_jump;
  seen.source = ReviewSource::model;
  earlier.issues.push_back(seen);
  // The layer list must say that the model ran, in keeping with the finding added above.
  earlier.layers.push_back(ReviewLayer::model);
  ASSERT_TRUE(plans::write_review(s.folder("r1") / "review.json", earlier));
  auto again = s.run({ReviewLayer::frames});
  ASSERT_TRUE(again) << again.error().to_string();
  auto carried = std::find_if(again->review->issues.begin(), again->review->issues.end(),
                              [](const cr::ReviewIssue& i) { return i.source == ReviewSource::model; });
  ASSERT_NE(carried, again->review->issues.end());
  // The second run rebuilds the frame folder, so the carried references stay valid only if the
  // same frames return under the same names.
  EXPECT_EQ(carried->frames, refs);
  for (const auto& ref : carried->frames) EXPECT_TRUE(fs::is_regular_file(s.root / ref)) << ref;
}

// A run that fails after its frame checks leaves the stored review and every frame it cites alone.
TEST(ReviewPlan, FailedRunKeepsTheFramesTheStoredReviewCites) {
  ReviewStudio s;
  // A successful frame run comes first so that there is a stored review with cited frames to lose.
  ASSERT_TRUE(s.run({ReviewLayer::frames}));
  const PlanReview before = s.stored();
  ASSERT_FALSE(cited_frames(before).empty());

  // The footage moves away, so the next check grabs nothing, and then the model layer fails.
  fs::rename(s.video.source_path, s.media / "moved.mp4");
  // No model answer is set on this fake, so its model layer reports "model_failed".
  auto failing = std::make_shared<FakeReviewer>();
  ScopedReviewer installed(failing);
  auto failed = s.run({ReviewLayer::model});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "model_failed");
  // One model call proves that the run got past the frame checks before it failed. An earlier stop
  // would not test the cleanup.
  EXPECT_EQ(failing->model_calls, 1);

  EXPECT_EQ(s.stored(), before);
  for (const auto& ref : cited_frames(before)) EXPECT_TRUE(fs::is_regular_file(s.root / ref)) << ref;
  EXPECT_EQ(s.frame_folders(), std::vector<std::string>{"review-frames"});
}

// Fault: a plan deleted while its review ran got a new folder with "review.json" and frames.
TEST(ReviewPlan, APlanDeletedDuringItsReviewGetsNothingWritten) {
  struct Row {
    const char* label;
    bool at_model;  // deleted while the model layer works, else while the rule layer does
  };
  for (const Row row : {Row{"during the rule layer", false}, Row{"during the model layer", true}}) {
    SCOPED_TRACE(row.label);
    ReviewStudio s;
    auto fake = std::make_shared<FakeReviewer>();
    ScopedReviewer installed(fake);
    // Another plan takes the timeline, so the reviewed one may be deleted.
    bool deleted = false;
    // Runs from inside a reviewer callback, so the plan vanishes in the middle of the review. The
    // flag is set before any work, so a rule check made while "r2" is being confirmed returns at
    // once and does not start a second deletion.
    auto delete_reviewed = [&] {
      if (deleted) return;
      deleted = true;
      s.plan("r2");
      auto confirmed =
          zo_workflows::creative::confirm_plan(s.editor(), s.backend, s.project_id, "r2", s.project().timeline.version);
      ASSERT_TRUE(confirmed) << confirmed.error().to_string();
      auto gone = zo_workflows::creative::delete_plan(s.editor(), s.project_id, "r1");
      ASSERT_TRUE(gone) << gone.error().to_string();
      ASSERT_FALSE(fs::exists(s.folder("r1")));
    };
    // Both callbacks report success, so the expected "plan_not_found" can come only from the
    // deletion and not from a failing layer.
    fake->rules_answer = [&](const Project&) -> zo_contracts::Result<PlanReview> {
      if (!row.at_model) delete_reviewed();
      return PlanReview{};
    };
    fake->model_answer = [&](PlanReview&) -> zo_contracts::Result<void> {
      if (row.at_model) delete_reviewed();
      return {};
    };

    auto out = s.run({ReviewLayer::model});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "plan_not_found");
    // Without this check the test could pass for a run that failed before reaching the callback.
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fs::exists(s.folder("r1")));
  }
}

TEST(ReviewPlan, RuleRunsKeepModelFindingsWhileTheTimelineStands) {
  ReviewStudio s;
  // An earlier review of this timeline whose model layer found one thing at the cut.
  PlanReview earlier = s.stored();
  cr::ReviewIssue found;
  found.kind = cr::ReviewKind::action_cut;
  found.source = ReviewSource::model;
  found.detail = "动作没接上";
  // The clip is borrowed from an issue the confirmed plan already has, if there is one; otherwise
  // the finding names no clip.
  found.clip_id = earlier.issues.empty() ? std::nullopt : earlier.issues[0].clip_id;
  earlier.issues.push_back(found);
  // The finding, the layer entry and the model summary are stored together, because the checks
  // below expect all three to survive a rules-only run.
  earlier.layers.push_back(ReviewLayer::model);
  earlier.model_review.emplace();
  earlier.model_review->status = cr::ModelReviewStatus::done;
  earlier.model_review->calls = 2;
  // Kept as a lambda because the same review is written twice: now, and again before the timeline
  // edit.
  auto write_earlier = [&] {
    ASSERT_TRUE(plans::write_review(s.folder("r1") / "review.json", earlier));
  };
  write_earlier();

  auto model_issues = [](const PlanReview& r) {
    return std::count_if(r.issues.begin(), r.issues.end(),
                         [](const cr::ReviewIssue& i) { return i.source == ReviewSource::model; });
  };
  // An empty list and a list with only the rule layer must act alike: neither calls the model, and
  // neither may drop what it found earlier.
  for (auto layers : {std::vector<ReviewLayer>{}, std::vector{ReviewLayer::rules}}) {
    SCOPED_TRACE(layers.size());
    auto details = s.run(layers);
    ASSERT_TRUE(details) << details.error().to_string();
    const PlanReview& r = *details->review;
    EXPECT_EQ(model_issues(r), 1);
    EXPECT_TRUE(zo_review::ran(r, ReviewLayer::model));
    EXPECT_EQ(r.model_review, earlier.model_review);
    EXPECT_FALSE(zo_review::ran(r, ReviewLayer::frames));
  }
  // A second rules-only run over the same timeline gives the same review but for its time.
  const PlanReview once = s.stored();
  ASSERT_TRUE(s.run({ReviewLayer::rules}));
  EXPECT_EQ(without_stamp(s.stored()), without_stamp(once));

  // Without the recorded file there is nothing to carry.
  fs::remove(s.folder("r1") / "review.json");
  auto fresh = s.run({});
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(model_issues(*fresh->review), 0);
  EXPECT_FALSE(zo_review::ran(*fresh->review, ReviewLayer::model));

  // After a timeline edit the earlier model findings are dropped.
  write_earlier();
  // Moving the end of the second clip half a second earlier (500,000 microseconds) is enough to
  // make the timeline differ from the reviewed one.
  s.change([](Project& p) { p.timeline.clips[1].source_out_us -= 500'000; });
  auto edited = s.run({ReviewLayer::rules});
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(model_issues(*edited->review), 0);
  EXPECT_FALSE(edited->review->model_review.has_value());
}

// The whole review: rules, frames and the model through a scripted provider worker, stored as the
// plan's "review.json" with the model's finding citing the frames of its cut.
TEST(ReviewPlan, AllThreeLayersOverAConfirmedPlan) {
  // No fake reviewer is installed in this test, so the model layer goes through the worker script
  // written below.
  ReviewStudio s;
  zo_test::write_text(s.root / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
  // The scenario scripts two review calls: the first reports one finding at cut 1, the second
  // reports none. That is why the stored summary must count two calls while only one model issue
  // appears.
  zo_test::write_text(s.root / "providers" / "scenario.json", R"({
    "status": {"steps": [{"send": {"id": "$id", "event": "status",
                                   "settings": {"provider": "anthropic", "model": "claude"}}}]},
    "review": {"calls": [
      [{"send": {"id": "$id", "event": "review_result", "schema_valid": true, "usage": {"input": 10, "output": 2},
                 "output": {"findings": [{"kind": "view_jump", "cut": 1, "detail": "景别跳得太猛",
                                          "suggestion": "中间加一个过渡镜头"}]}}}],
      [{"send": {"id": "$id", "event": "review_result", "schema_valid": true, "usage": {"input": 5, "output": 1},
                 "output": {"findings": []}}}]
    ]}})");
  zo_test::write_text(s.root / "prompts" / "review" / "cuts.md", "<!-- version: 3 -->\n看切点\n");
  zo_test::write_text(s.root / "prompts" / "review" / "semantic.md", "<!-- version: 5 -->\n看方案\n");

  // Asking for the model layer alone also brings in the rule and frame layers, as the recorded
  // layer list shows.
  auto details = s.run({ReviewLayer::model});
  ASSERT_TRUE(details) << details.error().to_string();
  ASSERT_TRUE(details->review);
  const PlanReview& r = *details->review;
  EXPECT_EQ(r, s.stored());
  EXPECT_FALSE(details->review_stale);
  EXPECT_EQ(r.layers, (std::vector{ReviewLayer::rules, ReviewLayer::frames, ReviewLayer::model}));
  ASSERT_TRUE(r.model_review);
  EXPECT_EQ(r.model_review->status, cr::ModelReviewStatus::done);
  EXPECT_EQ(r.model_review->provider, "anthropic");
  EXPECT_EQ(r.model_review->calls, 2u);

  const cr::ReviewIssue* frames_issue = nullptr;
  const cr::ReviewIssue* model_issue = nullptr;
  for (const auto& issue : r.issues) {
    // Each pointer keeps the last issue of its source. They point into r.issues, so they stay
    // valid only while the review in details lives.
    if (issue.source == ReviewSource::frames) frames_issue = &issue;
    if (issue.source == ReviewSource::model) model_issue = &issue;
  }
  ASSERT_NE(frames_issue, nullptr);
  ASSERT_NE(model_issue, nullptr);
  EXPECT_EQ(model_issue->kind, cr::ReviewKind::view_jump);
  // The worker's answer names only cut 1 and no files, so the run itself must attach that cut's
  // frames, the same ones the frame finding cites.
  EXPECT_EQ(model_issue->frames, frames_issue->frames);
  // The finding's suggestion text must become a suggestion of its own, linked to that single issue
  // by id.
  EXPECT_TRUE(std::any_of(r.suggestions.begin(), r.suggestions.end(), [&](const cr::ReviewSuggestion& g) {
    return g.issue_ids == std::vector{model_issue->id};
  }));

  // The contact sheet is gone; the cited frames stay in "review-frames".
  for (const auto& ref : cited_frames(r)) {
    EXPECT_TRUE(ref.starts_with(s.ref("r1", "review-frames/"))) << ref;
    EXPECT_TRUE(fs::is_regular_file(s.root / ref)) << ref;
  }
  // Contact sheets are working files for the model call, so none may remain among the kept frames.
  for (const auto& entry : fs::directory_iterator(s.frames()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sheet-")) << entry.path();
  EXPECT_EQ(s.frame_folders(), std::vector<std::string>{"review-frames"});
}

}  // namespace
