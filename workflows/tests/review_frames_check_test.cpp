// The frame checks at cuts on tiny lavfi clips: what is grabbed, judged and written into the review,
// what pruning keeps, and the staged folder of a review run.

#include <gtest/gtest.h>

#include <set>

#include "zo_test/lavfi_clips.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_frames/staging.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
using namespace zo_workflows::review_frames;
using zo_test::workflows::ffmpeg;

// A studio with a project under the same id and the frames folder of plan p1. ref() spells that
// same folder as a stored reference, so the two have to stay in step.
struct FrameStudio : zo_test::workflows::Studio {
  zo_contracts::Project project;
  fs::path frames;

  FrameStudio() {
    project.id = project_id;
    frames = artifacts() / "plans" / "p1" / "review-frames";
  }

  zo_workflows::DataRoot data() const {
    auto r = zo_workflows::DataRoot::open(root);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return *r;
  }

  // A two-second video of one flat colour (ffmpeg colour syntax), or a still of it.
  void add_asset(const std::string& id, const std::string& colour, bool still = false) {
    zo_contracts::MediaAsset a;
    a.id = id;
    a.source_path = (media / (id + (still ? ".png" : ".mp4"))).string();
    a.info.kind = still ? zo_contracts::MediaKind::image : zo_contracts::MediaKind::video;
    // A still is a single written frame. A video has 10 frames per second for 2 s, which leaves
    // 0.5 s unused after the 1.5 s that add_clip takes.
    if (still)
      ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":size=160x90", "-frames:v", "1", "-update", "1", a.source_path});
    else
      ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":size=160x90:rate=10:duration=2", "-pix_fmt", "yuv420p",
              "-c:v", "libx264", a.source_path});
    zo_test::media::record_source(a);
    project.assets.push_back(a);
  }

  // Appends 1.5 s of the asset. Without a beat the clip has no plan reference, and issues on it
  // are expected without a beat id.
  void add_clip(const std::string& id, const std::string& asset_id, std::optional<std::string> beat = {}) {
    zo_contracts::Clip c;
    c.id = id;
    c.asset_id = asset_id;
    c.source_in_us = 0;
    c.source_out_us = 1'500'000;
    // Counts the clips already there, so each new one starts where the last default clip ends and
    // cut n lies at n times 1.5 s.
    c.timeline_start_us = static_cast<std::int64_t>(project.timeline.clips.size()) * 1'500'000;
    if (beat) c.plan_ref = zo_contracts::PlanRef{"p1", *beat, "c1"};
    project.timeline.clips.push_back(c);
  }

  // The form in which a review cites a frame: a path starting at data/artifacts, not the absolute
  // path on disk.
  std::string ref(const std::string& name) const { return "data/artifacts/" + project_id + "/plans/p1/review-frames/" + name; }
};

std::vector<std::string> refs(const FrameStudio& s, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(s.ref(n));
  return out;
}

// Fills in an expected issue. The source is set to frames here because it marks the issues that a
// new check replaces.
cr::ReviewIssue issue(cr::ReviewKind kind, cr::ReviewSeverity severity, std::string clip,
                      std::optional<std::string> beat, std::string detail, std::int64_t at,
                      std::vector<std::string> frames) {
  cr::ReviewIssue i;
  i.kind = kind;
  i.severity = severity;
  i.source = cr::ReviewSource::frames;
  i.clip_id = std::move(clip);
  i.beat_id = std::move(beat);
  i.detail = std::move(detail);
  i.at_us = at;
  i.frames = std::move(frames);
  return i;
}

TEST(ReviewFramesCheck, JudgesEveryCutAndReplacesEarlierFrameIssues) {
  FrameStudio s;
  s.add_asset("black", "black");
  s.add_asset("white", "white");
  // 0xC8 is 200 and 0x1E is 30 on the scale to 255, the two numbers that the expected brightness
  // message for cut 3 quotes.
  s.add_asset("light", "0xC8C8C8");
  s.add_asset("dim", "0x1E1E1E");
  // The still has the same colour as dim, so cut 4 is judged without a finding.
  s.add_asset("photo", "0x1E1E1E", true);
  s.add_asset("moved", "gray");
  // Deleted after the asset was entered in the project: the asset is known, but no frame can be
  // taken from it.
  fs::remove(s.project.assets.back().source_path);
  s.add_clip("k0", "black", "b1");
  s.add_clip("k1", "white", "b2");
  s.add_clip("k2", "light");
  s.add_clip("k3", "dim");
  s.add_clip("k4", "photo");
  s.add_clip("k5", "moved");
  // No asset of this id exists, so cut 6 cannot even be listed.
  s.add_clip("k6", "gone");

  cr::PlanReview review;
  cr::ReviewIssue rule;
  rule.kind = cr::ReviewKind::shot_length;
  rule.detail = "rule finding";
  // Differs from rule only in its source, which shows that the source alone decides which earlier
  // issues are dropped.
  cr::ReviewIssue old_frames = rule;
  old_frames.source = cr::ReviewSource::frames;
  review.issues = {rule, old_frames};
  // The frames layer stands first here and is expected last below: a check leaves it in the list
  // once, after the rules.
  review.layers = {cr::ReviewLayer::frames, cr::ReviewLayer::rules};
  fs::create_directories(s.frames);
  // Left over from an earlier check; a new one has to clear the folder, or old pictures would mix
  // with new ones.
  zo_test::write_text(s.frames / "stale.jpg", "old");

  auto log = s.run("review-1");
  const auto data = s.data();
  auto cuts = check_frames(s.project, data, s.backend, s.frames, review, &log);
  ASSERT_TRUE(cuts.has_value()) << cuts.error().to_string();
  EXPECT_FALSE(fs::exists(s.frames / "stale.jpg"));

  // Cut 6 has no entry (its incoming asset is gone); cut 5's source file is missing.
  const auto f = [&](const char* name) { return s.frames / name; };
  // Each entry lists the frames before and after the cut, the cut's number from 1, and whether it
  // was judged. A video side has two frames and a still only one, as the photo shows in cuts 4 and
  // 5.
  const std::vector<CutFrames> want_cuts = {
      {{f("cut-001-a1.jpg"), f("cut-001-a2.jpg")}, {f("cut-001-b1.jpg"), f("cut-001-b2.jpg")}, 1, true},
      {{f("cut-002-a1.jpg"), f("cut-002-a2.jpg")}, {f("cut-002-b1.jpg"), f("cut-002-b2.jpg")}, 2, true},
      {{f("cut-003-a1.jpg"), f("cut-003-a2.jpg")}, {f("cut-003-b1.jpg"), f("cut-003-b2.jpg")}, 3, true},
      {{f("cut-004-a1.jpg"), f("cut-004-a2.jpg")}, {f("cut-004-b1.jpg")}, 4, true},
      {{f("cut-005-a1.jpg")}, {f("cut-005-b1.jpg"), f("cut-005-b2.jpg")}, 5, false},
  };
  EXPECT_EQ(*cuts, want_cuts);
  // A judged cut has its files on disk. In cut 5 only the photo's frame was written; the names for
  // the missing video are listed without files behind them.
  for (const auto& c : want_cuts)
    for (const auto* side : {&c.before, &c.after})
      for (const auto& p : *side) EXPECT_EQ(fs::exists(p), c.judged || p.filename() == "cut-005-a1.jpg") << p;

  // An issue cites all the frames of its cut, whichever side it is about, so both issues at cut 1
  // share this list.
  const auto cut1 = refs(s, {"cut-001-a1.jpg", "cut-001-a2.jpg", "cut-001-b1.jpg", "cut-001-b2.jpg"});
  const auto cut2 = refs(s, {"cut-002-a1.jpg", "cut-002-a2.jpg", "cut-002-b1.jpg", "cut-002-b2.jpg"});
  const auto cut3 = refs(s, {"cut-003-a1.jpg", "cut-003-a2.jpg", "cut-003-b1.jpg", "cut-003-b2.jpg"});
  using K = cr::ReviewKind;
  using V = cr::ReviewSeverity;
  // A bad picture is charged to the clip that shows it: at cut 1 black goes to k0 and white to k1,
  // and at cut 2 the white end goes to k1 again. Black ranks as a problem, white as a warning. Cut
  // 1 gets no brightness issue despite its contrast, and neither does white to 200 at cut 2. From
  // 200 to 30 at cut 3 is a jump, reported on the incoming k3.
  const std::vector<cr::ReviewIssue> want = {
      rule,
      issue(K::cut_frame_bad, V::problem, "k0", "b1", "切点处前一个镜头的结尾的画面几乎全黑", 1'500'000, cut1),
      issue(K::cut_frame_bad, V::warn, "k1", "b2", "切点处后一个镜头的开头的画面几乎全白（过曝）", 1'500'000, cut1),
      issue(K::cut_frame_bad, V::warn, "k1", "b2", "切点处前一个镜头的结尾的画面几乎全白（过曝）", 3'000'000, cut2),
      issue(K::cut_brightness_jump, V::hint, "k3", std::nullopt, "切点前后明暗差很大（前 200，后 30，满分 255）",
            4'500'000, cut3),
  };
  EXPECT_EQ(review.issues, want);
  EXPECT_EQ(review.layers, (std::vector{cr::ReviewLayer::rules, cr::ReviewLayer::frames}));
  // Six cuts between seven clips, four of them judged.
  EXPECT_EQ(review.frame_check, (cr::FrameCheckInfo{6, 4}));

  // Reads the run back from disk, so the step is checked as it was stored and not as the log
  // object holds it.
  auto record = zo_observability::files::RunFiles::open(s.root)->read_run("review-1");
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->steps.size(), 1u);
  EXPECT_EQ(record->steps[0].key, "frames");
  EXPECT_EQ(record->steps[0].label, "检查切点画面");
  EXPECT_EQ(record->steps[0].total, 6u);
  // Done counts failed cuts too, so it reaches the total although two could not be judged.
  EXPECT_EQ(record->steps[0].done, 6u);
  EXPECT_EQ(record->steps[0].failed, 2u);  // cut 5 unjudged, cut 6 without an entry

  // Again: the frame issues are replaced, not added to.
  auto again = check_frames(s.project, data, s.backend, s.frames, review, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(review.issues, want);

  // Pruning keeps the cited frames only; a reference outside the artifacts or to a missing file goes.
  review.issues[0].frames = {"elsewhere/cut-004-a1.jpg", s.ref("cut-009-a1.jpg")};
  ASSERT_TRUE(prune_frames(data, s.project_id, s.frames, review).has_value());
  // Pruning edits the review as well as the folder: dead references are taken out, and the issue
  // itself stays.
  EXPECT_TRUE(review.issues[0].frames.empty());
  EXPECT_EQ(review.issues[1].frames, cut1);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(s.frames)) left.insert(e.path().filename().string());
  std::set<std::string> cited;
  for (const auto& r : cut1) cited.insert(fs::path(r).filename().string());
  for (const auto& r : cut2) cited.insert(fs::path(r).filename().string());
  for (const auto& r : cut3) cited.insert(fs::path(r).filename().string());
  // The frames of cuts 4 and 5 are gone, since no issue cites them.
  EXPECT_EQ(left, cited);

  // Without frame issues nothing is left, not even the folder.
  review.issues = {rule};
  ASSERT_TRUE(prune_frames(data, s.project_id, s.frames, review).has_value());
  EXPECT_FALSE(fs::exists(s.frames));
}

// The frames at a cut are the ones the clip shows at its edges: in a file whose picture starts 0.5 s
// after its sound, and inside a key frame interval of an MPEG-TS. The clip shows grey from 1.8 s to
// 2.5 s of a picture that is black before and after; frames taken early or late would be black.
TEST(ReviewFramesCheck, FramesAreTakenWhereTheClipShowsThem) {
  struct Row {
    const char* name;
    const char* file;
    std::vector<std::string> remux;
  };
  // The "{}" is replaced by the path of the plain clip. In the first row -itsoffset delays the
  // picture by 0.5 s against a tone of 4.5 s, which covers the delay plus the 4 s of picture. Both
  // rows copy the encoded picture, so its key frames stay as they were made below.
  const Row rows[] = {
      {"picture after its sound",
       "late-picture.mp4",
       {"-itsoffset", "0.5", "-i", "{}", "-f", "lavfi", "-i", "sine=duration=4.5", "-map", "0:v", "-map", "1:a", "-c:v",
        "copy", "-c:a", "aac"}},
      {"MPEG-TS", "camera.ts", {"-i", "{}", "-c", "copy", "-f", "mpegts"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameStudio s;
    s.add_asset("grey", "gray");
    const fs::path plain = s.media / "black-grey-black.mp4";
    // The parts last 1.8, 0.7 and 1.5 s, 4 s in all. At 30 frames per second -g 15 puts key frames
    // at most 0.5 s apart, and -sc_threshold 0 adds none where the colour changes, so the start of
    // the grey falls between key frames. -bf 2 allows frames stored out of display order.
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "color=c=black:size=160x90:rate=30:duration=1.8",
            "-f",
            "lavfi",
            "-i",
            "color=c=gray:size=160x90:rate=30:duration=0.7",
            "-f",
            "lavfi",
            "-i",
            "color=c=black:size=160x90:rate=30:duration=1.5",
            "-filter_complex",
            "[0][1][2]concat=n=3[v]",
            "-map",
            "[v]",
            "-c:v",
            "libx264",
            "-g",
            "15",
            "-sc_threshold",
            "0",
            "-bf",
            "2",
            "-pix_fmt",
            "yuv420p",
            plain.string()});
    zo_contracts::MediaAsset a;
    a.id = "shot";
    a.source_path = (s.media / row.file).string();
    std::vector<std::string> args;
    // Fills in the input path; the output path is added afterwards, as ffmpeg expects it last.
    for (const auto& arg : row.remux) args.push_back(arg == "{}" ? plain.string() : arg);
    args.push_back(a.source_path);
    ffmpeg(args);
    auto info = s.backend.probe(a.source_path);
    ASSERT_TRUE(info) << info.error().to_string();
    // Guards the premise of the test: in a file that starts at zero, a mistaken offset would go
    // unnoticed.
    ASSERT_GT(info->start_time_us, 0);
    // Takes over the whole probed info, including the start time. add_asset sets only the kind,
    // which is why this asset is built by hand.
    a.info = *info;
    zo_test::media::record_source(a);
    s.project.assets.push_back(a);
    s.add_clip("k0", "grey");
    s.add_clip("k1", "shot");
    // From 2.0 to 2.4 s the clip lies inside the grey, with 0.2 s to spare before and 0.1 s after.
    // An error of 0.5 s would hit black: 2.0 becomes 1.5, and 2.4 becomes 2.9.
    s.project.timeline.clips[1].source_in_us = 2'000'000;
    s.project.timeline.clips[1].source_out_us = 2'400'000;
    s.add_clip("k2", "grey");
    // add_clip placed k2 at 3 s, counting 1.5 s per clip. k1 starts at 1.5 s and now lasts 0.4 s,
    // so k2 moves to 1.9 s to follow it directly.
    s.project.timeline.clips[2].timeline_start_us = 1'900'000;

    cr::PlanReview review;
    review.layers = {cr::ReviewLayer::rules, cr::ReviewLayer::frames};
    auto cuts = check_frames(s.project, s.data(), s.backend, s.frames, review, nullptr);
    ASSERT_TRUE(cuts.has_value()) << cuts.error().to_string();
    ASSERT_EQ(cuts->size(), 2u);
    for (const auto& cut : *cuts) EXPECT_TRUE(cut.judged);
    std::vector<std::string> found;
    for (const auto& i : review.issues) found.push_back(i.detail);
    // Its neighbours are grey too, so correct frames raise nothing, while a black one would.
    // Comparing the texts shows what was reported if this fails.
    EXPECT_EQ(found, std::vector<std::string>{});
  }
}

// With no cut to look at, the call still succeeds and must undo what an earlier check left in the
// review.
TEST(ReviewFramesCheck, FewerThanTwoClipsHaveNoCuts) {
  for (int clips : {0, 1}) {
    SCOPED_TRACE(clips);
    FrameStudio s;
    s.add_asset("a", "gray");
    for (int i = 0; i < clips; ++i) s.add_clip("k" + std::to_string(i), "a");
    cr::PlanReview review;
    review.layers = {cr::ReviewLayer::rules, cr::ReviewLayer::frames};
    // Counts from an earlier check, which have to become 0 and 0.
    review.frame_check = cr::FrameCheckInfo{3, 2};
    auto cuts = check_frames(s.project, s.data(), s.backend, s.frames, review, nullptr);
    ASSERT_TRUE(cuts.has_value()) << cuts.error().to_string();
    EXPECT_TRUE(cuts->empty());
    EXPECT_EQ(review.frame_check, (cr::FrameCheckInfo{0, 0}));
    // The frames layer goes as well, because no picture was judged; the rules layer stays.
    EXPECT_EQ(review.layers, std::vector{cr::ReviewLayer::rules});
    // The folder is made even when there is nothing to put into it.
    EXPECT_TRUE(fs::is_directory(s.frames));
    EXPECT_TRUE(fs::is_empty(s.frames));
  }
}

// A staged folder collects new frames beside the current ones. It vanishes when its owner is
// destroyed without a commit, and a commit puts it in place of the frames folder.
TEST(ReviewFramesStaging, SwapsInOnlyOnCommit) {
  FrameStudio s;
  const auto data = s.data();
  fs::create_directories(s.frames);
  zo_test::write_text(s.frames / "cut-001-a1.jpg", "old");
  cr::PlanReview review;
  review.issues.resize(1);

  fs::path dropped;
  {
    // Dropped without commit: the staged folder goes, the old frames stay.
    auto staged = StagedFrames::make(s.frames);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    zo_test::write_text(staged->path() / "cut-001-a1.jpg", "new");
    // The staged folder is a sibling of the frames folder, so the count of entries in the parent
    // below can reveal a leftover.
    EXPECT_EQ(staged->path().parent_path(), s.frames.parent_path());
    dropped = staged->path();
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_EQ(zo_test::read_text(s.frames / "cut-001-a1.jpg"), "old");
  // Only the frames folder itself remains in the plan's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.frames.parent_path()), fs::directory_iterator()), 1);

  auto staged = StagedFrames::make(s.frames);
  ASSERT_TRUE(staged.has_value());
  zo_test::write_text(staged->path() / "cut-002-b1.jpg", "new");
  const std::string staged_ref = *data.artifact_reference(staged->path() / "cut-002-b1.jpg");
  // Three cases: a staged frame, a frame of the folder about to be replaced, and a file outside
  // both.
  review.issues[0].frames = {staged_ref, s.ref("cut-001-a1.jpg"), "data/artifacts/" + s.project_id + "/elsewhere.jpg"};
  // Done before the commit, while the staged folder still has its own name. The staged reference
  // is rewritten to the final folder, the one to an old frame is dropped because that file will
  // go, and the foreign one stays as it is.
  ASSERT_TRUE(staged->rebase(data, review).has_value());
  EXPECT_EQ(review.issues[0].frames,
            (std::vector<std::string>{s.ref("cut-002-b1.jpg"), "data/artifacts/" + s.project_id + "/elsewhere.jpg"}));
  ASSERT_TRUE(staged->commit().has_value());
  EXPECT_EQ(zo_test::read_text(s.frames / "cut-002-b1.jpg"), "new");
  // The commit replaces the folder and does not merge into it, so old frames do not survive beside
  // new ones.
  EXPECT_FALSE(fs::exists(s.frames / "cut-001-a1.jpg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.frames.parent_path()), fs::directory_iterator()), 1);

  // A staged folder pruned away leaves no frames folder.
  auto empty = StagedFrames::make(s.frames);
  ASSERT_TRUE(empty.has_value());
  // Works because the new staged folder is empty; fs::remove does not delete a folder with
  // contents.
  fs::remove(empty->path());
  // The frames folder still holds cut-002-b1.jpg from the commit above. Committing a staged folder
  // that no longer exists succeeds and removes it.
  ASSERT_TRUE(empty->commit().has_value());
  EXPECT_FALSE(fs::exists(s.frames));
}

}  // namespace
