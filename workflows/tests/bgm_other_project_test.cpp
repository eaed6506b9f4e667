// A song that a record of one project names in another project's folder, whoever wrote the record:
// every step that stages, analyses or reads it refuses, and the other project's files stay as
// they were.
#include <gtest/gtest.h>

#include <map>

#include "bgm_fakes.hpp"
#include "zo_basics/digest.hpp"
#include "zo_workflows/bgm/plan_song.hpp"
#include "zo_workflows/bgm/songs.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_workflows_test::SongScripts;

constexpr const char* kForeignPlan = "plan-1";
constexpr const char* kForeignAnalysis =
    "{version: 1, duration_us: 2000000, bpm: 120, beats: [{t_us: 400000, strength: 1}]}";

// Project P (the studio's own) with a draft plan with music, and project Q beside it with an
// analysed song of its own.
struct SongInOtherProject : zo_workflows_test::TwoSongs {
  std::string other_id;
  BgmAsset theirs;
  SongInOtherProject() {
    auto q = editor().create(zo_contracts::CreateProject{"other", {1920, 1080, {30, 1}}});
    EXPECT_TRUE(q.has_value());
    other_id = q->id;
    const std::string folder = "data/artifacts/" + other_id + "/bgm/theirs/";
    theirs.id = "theirs";
    theirs.title = "theirs";
    theirs.duration_us = 2'000'000;
    theirs.file = folder + "audio.wav";
    theirs.original_file = folder + "original.mp3";
    theirs.analysis = folder + "beats.json";
    zo_test::write_text(root / theirs.file, std::string(44 + 2 * 192'000, '\1'));
    zo_test::write_text(root / *theirs.original_file, "ID3 their original");
    zo_test::write_text(root / *theirs.analysis,
                        R"({"version":1,"duration_us":2000000,"bpm":90,"beats":[{"t_us":100000,"strength":1}]})");
    change([](Project& p) {
      PlanRecord plan;
      plan.run_id = kForeignPlan;
      plan.status = PlanStatus::draft;
      plan.brief.intent = "海边";
      plan.brief.bgm = zo_contracts::bgm::BriefBgm{};
      plan.brief.bgm->out_us = 2'000'000;
      p.plans.push_back(plan);
    });
  }
  fs::path plan_dir() const { return artifacts() / "plans" / kForeignPlan; }
  // Every file of project Q's folder with its digest.
  std::map<std::string, std::string> their_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root / "data" / "artifacts" / other_id))
      if (e.is_regular_file()) out[e.path().string()] = zo_basics::file_sha256_hex(e.path()).value();
    return out;
  }
};

TEST(SongOfAnotherProject, RefusedWhereverItIsUsed) {
  const std::string outside = "产物不在项目内";
  struct Row {
    const char* name;
    std::function<BgmAsset(const SongInOtherProject&)> song;  // the song P's record names
  };
  const std::vector<Row> rows = {
      {"audio in the other project", [](const SongInOtherProject& s) { return s.theirs; }},
      {"only the analysis in the other project",
       [](const SongInOtherProject& s) {
         BgmAsset a = s.staged;
         a.analysis = s.theirs.analysis;
         return a;
       }},
      {"only the original in the other project",
       [](const SongInOtherProject& s) {
         BgmAsset a = s.staged;
         a.original_file = s.theirs.original_file;
         return a;
       }},
      {"through a link in the project's own folder",
       [](const SongInOtherProject& s) {
         fs::create_directory_symlink(s.root / "data" / "artifacts" / s.other_id / "bgm" / "theirs",
                                      s.artifacts() / "bgm" / "linked");
         BgmAsset a = s.theirs;
         a.id = "linked";
         a.file = "data/artifacts/" + s.project_id + "/bgm/linked/audio.wav";
         a.analysis = "data/artifacts/" + s.project_id + "/bgm/linked/beats.json";
         a.original_file.reset();
         return a;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SongInOtherProject s;
    const BgmAsset song = row.song(s);
    const auto before = s.their_files();

    // The plan's saved copy of its song names it: song/original refuses to stage it.
    zo_test::write_text(s.plan_dir() / "song.json", zo_contracts::to_json(song).value());
    Project kept = s.project();
    auto staged = zo_workflows::bgm::use_original_song(s.editor(), s.project_id, kForeignPlan);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().code, "invalid_path");
    EXPECT_EQ(staged.error().message, outside);
    EXPECT_EQ(s.project(), kept);

    // A timeline restore that brings the song back, its clip playing it, refuses it.
    zo_contracts::Timeline playing = kept.timeline;
    playing.bgm = zo_contracts::bgm::BgmClip{song.id, 0, 1'000'000, 0.0, 0, 0};
    auto restored = s.editor().restore_timeline(s.project_id, playing, song);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message, "这首音乐不是本工程导入过的，无法恢复") << restored.error().to_string();
    EXPECT_EQ(s.project(), kept);

    // The project record names it (as the service may have written it): a plan's music reads no
    // cue points from the other project, and the analysis refuses audio there.
    s.change([&](Project& p) { p.staged_bgm = song; });
    zo_contracts::bgm::BriefBgm cues;
    cues.out_us = 1'000'000;
    cues.plan_on_cues = true;
    auto brief = zo_workflows::bgm::check_brief_song(s.editor(), s.project(), cues, true);
    ASSERT_FALSE(brief.has_value());
    EXPECT_EQ(brief.error().code, "no_cues");

    SongScripts scripts;
    scripts.analyser(zo_workflows_test::writing_analysis(kForeignAnalysis));
    auto analysed = zo_workflows::bgm::analyze_bgm(s.editor(), scripts.tools(), s.project_id, s.run("r1"));
    if (song.file != s.staged.file) {
      ASSERT_FALSE(analysed.has_value());
      EXPECT_EQ(analysed.error().code, "invalid_path");
      EXPECT_EQ(analysed.error().message, outside);
    } else {
      EXPECT_TRUE(analysed.has_value()) << analysed.error().to_string();
    }
    EXPECT_EQ(s.their_files(), before);
  }
}

}  // namespace
