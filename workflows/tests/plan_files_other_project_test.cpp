// Plan files that a plan record of one project names in another project's folder, whoever wrote the
// record: every reader refuses them (or leaves them out, as it does a file it cannot read), and
// every writer leaves the other project's files as they were.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "zo_basics/digest.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/manual.hpp"
#include "zo_workflows/creative/plans_manage.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/review/run.hpp"
#include "zo_workflows/review_frames/frames.hpp"

namespace {

namespace fs = std::filesystem;
namespace plans = zo_workflows::plans;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::PlanStatus;

constexpr const char* kMine = "mine";

// Project P (the studio's own, with its understood video) and project Q beside it, whose plan
// "theirs" has every plan file there is.
struct ForeignPlanFiles : zo_test::workflows::PlanStudio {
  // Set by the constructor from the created project; theirs() and their_files() build their paths
  // from it.
  std::string other_id;

  // Every file is written in a form its reader could accept, so a refusal in the rows comes from
  // where the file lies and not from its absence or bad content. Only files are laid out; no plan
  // record is added to Q. The checks are EXPECT because googletest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  ForeignPlanFiles() {
    auto q = editor().create(zo_contracts::CreateProject{"other", {1920, 1080, {30, 1}}});
    EXPECT_TRUE(q.has_value());
    other_id = q->id;
    const fs::path folder = root / "data" / "artifacts" / other_id / "plans" / "theirs";
    EXPECT_TRUE(plans::write_script(folder / "script.json", zo_test::workflows::two_beat_script()));
    EXPECT_TRUE(plans::write_fill(folder / "fill.json", zo_test::workflows::two_beat_fill()));
    EXPECT_TRUE(plans::write_review(folder / "review.json", PlanReview{}));
    zo_contracts::repair::ShotComment comment;
    comment.id = "their-comment";
    comment.beat_id = "b1";
    comment.text = "他们的评论";
    EXPECT_TRUE(plans::write_json_file(folder / "comments.json", zo_contracts::repair::PlanComments{{comment}}));
    zo_contracts::bgm::BgmAsset song;
    song.id = "theirs";
    song.title = "their song";
    song.duration_us = 2'000'000;
    // Paths stored in records are relative to the studio's root and begin with "data/artifacts/",
    // unlike the absolute folder used above for writing.
    song.file = "data/artifacts/" + other_id + "/bgm/theirs/audio.wav";
    EXPECT_TRUE(plans::write_song(folder / "song.json", song));
    for (const char* name : {"current-timeline.json", "applied-timeline.json"})
      EXPECT_TRUE(plans::write_timeline(folder / name, zo_contracts::Timeline{}));
    zo_test::write_text(folder / "plan.json", R"({"legacy": "theirs"})");
    zo_test::write_text(folder / "review-frames" / "cut-001-a1.jpg", "their frame");
  }

  // Gives the path in the form a plan record stores it, relative to the studio's root, so it can
  // be assigned straight to a record's path field.
  std::string theirs(const std::string& name) const { return "data/artifacts/" + other_id + "/plans/theirs/" + name; }

  // P's plan "mine": its own script and fill, then `f` points some of its paths at Q's.
  PlanRecord mine(const std::function<void(PlanRecord&)>& f, PlanStatus status = PlanStatus::draft) const {
    // The plan is first made with its own good files, and the stored record is edited afterwards.
    // The edited record is copied back into the result, because some rows load the plan by id from
    // the project and others pass the record itself; both must see the same paths.
    PlanRecord r = plan(kMine, status);
    change([&](zo_contracts::Project& p) {
      for (auto& record : p.plans)
        if (record.run_id == kMine) {
          f(record);
          r = record;
        }
    });
    return r;
  }

  // Every file of project Q's folder with its digest.
  std::map<std::string, std::string> their_files() const {
    // Keying the digests by path makes the comparison catch a file that was added or removed as
    // well as one that was rewritten.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root / "data" / "artifacts" / other_id))
      if (e.is_regular_file()) out[e.path().string()] = zo_basics::file_sha256_hex(e.path()).value();
    return out;
  }
};

// Refusals share one code and message whatever the call would have returned, so the payload type
// is left open. A failed ASSERT here leaves only this helper.
template <class T>
void expect_outside(const zo_contracts::Result<T>& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "invalid_path");
  EXPECT_EQ(got.error().message, "产物不在项目内");
}

TEST(PlanFilesOfAnotherProject, RefusedOrLeftOutWhereverRead) {
  struct Row {
    const char* name;
    std::function<void(ForeignPlanFiles&)> check;
  };
  const std::vector<Row> rows = {
      {"the script of a plan (loading the plan)",
       [](ForeignPlanFiles& s) {
         // Only the script points at Q. The fill is still P's own, so the error can come from
         // nothing but the script; the next row turns this round.
         s.mine([&](PlanRecord& r) { r.script_path = s.theirs("script.json"); });
         expect_outside(plans::load_plan(s.editor(), s.project_id, kMine));
       }},
      {"the fill of a plan (loading the plan)",
       [](ForeignPlanFiles& s) {
         s.mine([&](PlanRecord& r) { r.fill_path = s.theirs("fill.json"); });
         expect_outside(plans::load_plan(s.editor(), s.project_id, kMine));
       }},
      {"an old-format plan file: left out",
       [](ForeignPlanFiles& s) {
         // Script and fill are cleared so that the old-format path is the only one left. Loading
         // then succeeds without the legacy content, where a foreign script or fill makes it fail.
         s.mine([&](PlanRecord& r) {
           r.script_path.reset();
           r.fill_path.reset();
           r.plan_path = s.theirs("plan.json");
         });
         auto details = plans::load_plan(s.editor(), s.project_id, kMine);
         ASSERT_TRUE(details.has_value()) << details.error().to_string();
         EXPECT_FALSE(details->legacy.has_value());
       }},
      {"the review of a plan: left out",
       [](ForeignPlanFiles& s) {
         // A review is an optional part of the details, so the plan still loads and only the
         // review is missing.
         s.mine([&](PlanRecord& r) { r.review_path = s.theirs("review.json"); });
         auto details = plans::load_plan(s.editor(), s.project_id, kMine);
         ASSERT_TRUE(details.has_value()) << details.error().to_string();
         EXPECT_FALSE(details->review.has_value());
       }},
      {"the song saved beside the script: left out",
       [](ForeignPlanFiles& s) {
         // The song has no path of its own in the record: it is looked up beside the script, so
         // redirecting the script alone is enough to point at Q's song.json. The comments and
         // saved timeline below are reached in the same way.
         const PlanRecord r = s.mine([&](PlanRecord& r) { r.script_path = s.theirs("script.json"); });
         EXPECT_FALSE(plans::plan_song(s.data(), s.project_id, r).has_value());
       }},
      {"the comments beside the script: none read",
       [](ForeignPlanFiles& s) {
         const PlanRecord r = s.mine([&](PlanRecord& r) { r.script_path = s.theirs("script.json"); });
         EXPECT_TRUE(plans::read_comments(s.data(), s.project_id, r).empty());
       }},
      {"the comments beside the script: not written",
       [](ForeignPlanFiles& s) {
         // Even an empty list is refused. If it were written, it would replace Q's comment, which
         // the digest comparison after the row would show.
         const PlanRecord r = s.mine([&](PlanRecord& r) { r.script_path = s.theirs("script.json"); });
         expect_outside(plans::write_comments(s.data(), s.project_id, r, {}));
       }},
      {"the plan list's script: left out",
       [](ForeignPlanFiles& s) {
         // One bad plan must not break the whole list. The entry stays, without a title and
         // without a timeline, although both timeline files exist in Q's folder.
         s.mine([&](PlanRecord& r) { r.script_path = s.theirs("script.json"); });
         auto listed = zo_workflows::creative::list_plans(s.editor(), s.project_id);
         ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ(listed->front().title, std::nullopt);
         EXPECT_FALSE(listed->front().has_timeline);
       }},
      {"the saved timeline beside the script: none",
       [](ForeignPlanFiles& s) {
         const PlanRecord r = s.mine([&](PlanRecord& r) { r.script_path = s.theirs("script.json"); });
         EXPECT_EQ(zo_workflows::creative::saved_timeline(s.data(), s.project_id, r), std::nullopt);
       }},
      {"the active plan's timeline copy: not written",
       [](ForeignPlanFiles& s) {
         // Confirmed status and an applied version make this the active plan, so an empty result
         // does not come merely from having no plan to mirror.
         s.mine(
             [&](PlanRecord& r) {
               r.script_path = s.theirs("script.json");
               r.applied_timeline_version = 1;
             },
             PlanStatus::confirmed);
         EXPECT_EQ(zo_workflows::creative::mirror_active_timeline(s.data(), s.project()), std::nullopt);
       }},
      {"the fill a manual pick rewrites",
       [](ForeignPlanFiles& s) {
         s.mine([&](PlanRecord& r) { r.fill_path = s.theirs("fill.json"); });
         expect_outside(
             zo_workflows::creative::add_manual_candidate(s.editor(), s.project_id, kMine, "b1", 0, "c1", 500'000));
       }},
      {"the fill a draft swap rewrites",
       [](ForeignPlanFiles& s) {
         // The plan keeps the default draft status, since a swap of draft candidates is being
         // tested. The swap reads the fill and writes it back, so a missed check would alter Q's
         // file.
         s.mine([&](PlanRecord& r) { r.fill_path = s.theirs("fill.json"); });
         const std::vector<zo_workflows::creative::SlotChoice> choices = {{"b1", 0, "c2"}};
         expect_outside(zo_workflows::creative::swap_draft_candidates(s.editor(), s.project_id, kMine, choices));
       }},
      {"the script and fill a review reads",
       [](ForeignPlanFiles& s) {
         s.mine(
             [&](PlanRecord& r) {
               r.script_path = s.theirs("script.json");
               r.fill_path = s.theirs("fill.json");
               r.applied_timeline_version = 1;
             },
             PlanStatus::confirmed);
         expect_outside(zo_workflows::review::review_plan(s.editor(), s.backend, s.project_id, kMine, {}, nullptr));
       }},
      {"the frames a review cites: dropped",
       [](ForeignPlanFiles& s) {
         // The review exists only in memory and cites a frame that is really on disk in Q, while
         // the folder being pruned is P's own. The citation goes but the issue itself must stay,
         // which at(0) relies on.
         PlanReview review;
         review.issues.emplace_back().frames = {s.theirs("review-frames/cut-001-a1.jpg")};
         const fs::path folder = s.folder(kMine) / "review-frames";
         ASSERT_TRUE(zo_workflows::review_frames::prune_frames(s.data(), s.project_id, folder, review));
         EXPECT_TRUE(review.issues.at(0).frames.empty());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ForeignPlanFiles s;
    // The snapshot is taken after the fixture has written Q's files and before the row runs, so
    // any difference is the row's doing. Each row has its own studio, and no edited record reaches
    // the next.
    const auto before = s.their_files();
    // A failed ASSERT inside a row returns only from its lambda or helper, so Q's files are still
    // compared afterwards and the remaining rows still run.
    row.check(s);
    EXPECT_EQ(s.their_files(), before);
  }
}

}  // namespace
