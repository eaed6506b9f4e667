// The song of a plan: music settings completed from the project's song, the saved song, a new song
// for a draft plan, and the saved song brought back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bgm_fakes.hpp"
#include "zo_workflows/bgm/plan_song.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::bgm::BriefBgm;
using zo_contracts::bgm::CuePoint;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_workflows_test::SongScripts;
using zo_workflows_test::TwoSongs;

// Serves both as the plan's run_id and as its folder name under "plans", so the record and the
// files written by hand belong to the same plan.
constexpr const char* kPlan = "plan-1";

// With the default empty song_id the range names no song, and the project's staged song is
// expected to be taken for it.
BriefBgm range(std::int64_t in_us, std::int64_t out_us, bool on_cues = false, std::string song_id = "") {
  BriefBgm b;
  b.in_us = in_us;
  b.out_us = out_us;
  b.plan_on_cues = on_cues;
  b.song_id = std::move(song_id);
  return b;
}

// Two songs of 60 s, the staged one analysed (points out of order), and a draft plan with music.
struct PlanProject : TwoSongs {
  // Full path of the staged song's analysis, kept so that a case can delete the file while the
  // project record still names it.
  fs::path beats;
  PlanProject() {
    beats = root / "data" / "artifacts" / project_id / "bgm" / "staged" / "beats.json";
    // The last beat lies 10 ms before the song's end and comes first in the file, and the energy
    // span runs from 2 s to 9 s. The expected values in CheckBriefSong are derived from these
    // numbers.
    zo_test::write_text(beats, R"({"version":1,"duration_us":60000000,"bpm":96.5,
      "beats":[{"t_us":59990000,"strength":1},{"t_us":3000000,"strength":1},{"t_us":1000000,"strength":0.5}],
      "energy":[{"start_us":2000000,"end_us":9000000,"level":"high","rms_db":-9.5}],
      "brightness":{"level":"bright","centroid_hz":2400}})");
    change([&](Project& p) {
      p.bgm->duration_us = p.staged_bgm->duration_us = 60'000'000;
      // The record holds the path relative to root, while beats holds the full path. Both must
      // lead to the same file, or the song would count as not analysed.
      p.staged_bgm->analysis = "data/artifacts/" + project_id + "/bgm/staged/beats.json";
      PlanRecord plan;
      plan.run_id = kPlan;
      plan.status = PlanStatus::draft;
      plan.brief.intent = "海边";
      // The range covers the whole 60 s, plans on cues and names the staged song. Later tests rely
      // on all three: the kept range, the kept flag, and the id that a saved song is matched
      // against.
      plan.brief.bgm = range(0, 60'000'000, true, "staged");
      p.plans.push_back(plan);
    });
    // current and staged are the fixture's own copies of the records. They repeat the edits made
    // in the stored project, because tests compare them with what the project holds afterwards.
    current.duration_us = staged.duration_us = 60'000'000;
    staged.analysis = "data/artifacts/" + project_id + "/bgm/staged/beats.json";
  }
  fs::path plan_dir() const { return root / "data" / "artifacts" / project_id / "plans" / kPlan; }
  // The reference points into p, so a caller that passes a temporary has to copy what it needs
  // within the same statement. at(0) throws if the project has no plan.
  const PlanRecord& plan(const Project& p) const { return p.plans.at(0); }
};

TEST(PlanSong, CheckBriefSong) {
  // A row with a want_code is a refusal and leaves check null. An accepted row must supply check,
  // which looks at the completed settings.
  struct Row {
    const char* name;
    BriefBgm requested;
    bool strict;
    std::function<void(PlanProject&)> setup;
    std::string want_code;  // empty: accepted
    std::string want_message;
    std::function<void(const BriefBgm&)> check;
  };
  // A setup that does nothing, rather than a null one: the loop calls setup for each row, and
  // calling an empty std::function throws.
  auto none = [](PlanProject&) {};
  const std::vector<Row> rows = {
      {"end within 50 ms of the song, cues sorted and cut to the song", range(0, 60'050'000, true),
       true, none, "", "",
       [](const BriefBgm& b) {
         // The end is accepted but not pulled back to 60'000'000. The tolerance is exactly 50'000
         // us, as the next row, one microsecond further, is refused.
         EXPECT_EQ(b.out_us, 60'050'000);
         EXPECT_EQ(b.song_id, "staged");
         // The file lists 59.99 s, 3 s and 1 s; the settings must hold them in ascending order,
         // each with its own strength.
         EXPECT_EQ(b.cues, (std::vector<CuePoint>{{1'000'000, 0.5}, {3'000'000, 1.0}, {59'990'000, 1.0}}));
         EXPECT_EQ(b.bpm, 96.5);
         EXPECT_EQ(b.brightness, "bright");
       }},
      {"end too far", range(0, 60'050'001), true, none, "invalid_brief", "背景音乐的终点超出了音频长度", nullptr},
      {"energy cut to the range", range(5'000'000, 8'000'000), true, none, "", "",
       [](const BriefBgm& b) {
         ASSERT_EQ(b.energy.size(), 1u);
         // Energy times count from the start of the range. The span 2 s to 9 s cut to 5 s to 8 s,
         // less the 5 s start, gives 0 to 3'000'000.
         EXPECT_EQ(b.energy[0].start_us, 0);
         EXPECT_EQ(b.energy[0].end_us, 3'000'000);
         EXPECT_TRUE(b.cues.empty());  // not planning on cues
       }},
      {"deleted analysis counts as none", range(0, 10'000'000, true), true,
       [](PlanProject& s) { fs::remove(s.beats); }, "no_cues", "这首音频还没有卡点分析，请先分析卡点", nullptr},
      {"analysis outside the media artifacts counts as none", range(0, 10'000'000, true),
       true, [](PlanProject& s) { s.change([](Project& p) { p.staged_bgm->analysis = "config/paths.json"; }); },
       "no_cues", "这首音频还没有卡点分析，请先分析卡点", nullptr},
      {"not strict without analysis", range(0, 70'000'000, true), false,
       [](PlanProject& s) { fs::remove(s.beats); }, "", "",
       [](const BriefBgm& b) {
         // Without strict a missing analysis is no refusal: the cues, tempo and brightness just
         // stay empty. The end at 70 s also passes, although the song has only 60 s.
         EXPECT_TRUE(b.cues.empty());
         EXPECT_FALSE(b.bpm.has_value());
         EXPECT_EQ(b.brightness, "");
         EXPECT_EQ(b.out_us, 70'000'000);
       }},
      {"no song", BriefBgm{}, true, [](PlanProject& s) { s.change([](Project& p) { p.bgm.reset(); p.staged_bgm.reset(); }); },
       "no_bgm", "工程里还没有背景音乐", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new project for each row, so a deleted analysis or a removed song cannot reach the next
    // case.
    PlanProject s;
    // Has to come before the call below, which reads the project as setup left it.
    row.setup(s);
    auto got = zo_workflows::bgm::check_brief_song(s.editor(), s.project(), row.requested, row.strict);
    if (!row.want_code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, row.want_code);
      EXPECT_EQ(got.error().message, row.want_message);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    row.check(*got);
  }
}

TEST(PlanSong, SavePlanSong) {
  struct Row {
    std::optional<std::string> song_id;  // none: a brief without music
    std::string want;                    // id of the saved song; empty: nothing written
  };
  // An empty id falls back to the staged song, and "current" shows that the other song of the
  // project can be saved too. "other" matches neither song.
  for (const Row& row : {Row{"", "staged"}, Row{"staged", "staged"}, Row{"current", "current"}, Row{"other", ""},
                         Row{std::nullopt, ""}}) {
    SCOPED_TRACE(row.song_id.value_or("no music"));
    PlanProject s;
    zo_contracts::creative::CreativeBrief brief;
    if (row.song_id) brief.bgm = range(0, 0, false, *row.song_id);
    fs::path folder = s.plan_dir();
    // Success is required in all rows: a brief without music, or one naming a song the project
    // does not hold, is no error and only leaves the file unwritten.
    ASSERT_TRUE(zo_workflows::bgm::save_plan_song(s.project(), folder, brief).has_value());
    if (row.want.empty()) {
      EXPECT_FALSE(fs::exists(folder / "song.json"));
      continue;
    }
    // The file holds a whole song record, not just an id, which is what lets use_original_song
    // stage the song again from it.
    auto saved = zo_contracts::from_json<BgmAsset>(zo_test::read_text(folder / "song.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->id, row.want);
  }
}

TEST(PlanSong, RelinkStagesANewSongForTheDraft) {
  PlanProject s;
  SongScripts scripts;
  // The analyser reports a failure, so the song arrives without an analysis. The relink must still
  // succeed, with the cues and tempo of the old song gone from the plan.
  scripts.analyser(zo_workflows_test::answering("{ok: false}"));
  fs::path source = s.media / "new.wav";
  zo_workflows_test::make_song(source, 1.5);
  zo_contracts::bgm::ImportBgmRequest request;
  request.path = source.string();
  request.stage = false;  // a new plan song is always staged

  auto song = zo_workflows_test::song_only(
      zo_workflows::bgm::relink_plan_song(s.editor(), scripts.tools(), s.project_id, kPlan, request, s.run("r1")));
  ASSERT_TRUE(song.has_value()) << song.error().to_string();
  Project p = s.project();
  EXPECT_EQ(p.staged_bgm, *song);
  // Only the staged place changes hands; the current song remains the one the fixture made.
  EXPECT_EQ(p.bgm, s.current);
  const BriefBgm& bgm = *s.plan(p).brief.bgm;
  EXPECT_EQ(bgm.song_id, song->id);
  EXPECT_EQ(bgm.out_us, 60'000'000);  // the plan's range stays, the song is shorter
  EXPECT_TRUE(bgm.plan_on_cues);
  EXPECT_TRUE(bgm.cues.empty());  // not analysed: no cues, without a refusal
  EXPECT_FALSE(bgm.bpm.has_value());

  auto brief = zo_contracts::from_json<zo_contracts::creative::CreativeBrief>(zo_test::read_text(s.plan_dir() / "brief.json"));
  ASSERT_TRUE(brief.has_value());
  // The plan folder and the stored project must tell the same story after a relink, so the file is
  // compared with the whole brief and not only with its music.
  EXPECT_EQ(*brief, s.plan(p).brief);
  auto saved = zo_contracts::from_json<BgmAsset>(zo_test::read_text(s.plan_dir() / "song.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, *song);
}

// Fault: the plan's new song was stored in the project before the plan folder's brief and song, so
// a failed write of either answered an error for a change that had taken effect. A write of
// either that fails now changes nothing.
TEST(PlanSong, RelinkWhosePlanFileCannotBeWrittenChangesNothing) {
  for (const char* blocked : {"brief.json", "song.json"}) {
    SCOPED_TRACE(blocked);
    PlanProject s;
    SongScripts scripts;
    scripts.analyser(zo_workflows_test::answering("{ok: false}"));
    fs::path source = s.media / "new.wav";
    zo_workflows_test::make_song(source, 1.5);
    zo_contracts::bgm::ImportBgmRequest request;
    request.path = source.string();
    // Empty when the plan has no brief.json yet. The check further down then expects that the
    // failed relink has not created one.
    const std::optional<std::string> brief_before = fs::exists(s.plan_dir() / "brief.json")
                                                        ? std::optional(zo_test::read_text(s.plan_dir() / "brief.json"))
                                                        : std::nullopt;
    // A folder in the file's place: the write's rename over it fails.
    fs::remove(s.plan_dir() / blocked);
    // The entry "x" keeps the folder from being empty, so a plain remove could not clear it out of
    // the way either.
    fs::create_directories(s.plan_dir() / blocked / "x");
    const BriefBgm before = *s.plan(s.project()).brief.bgm;

    auto song =
        zo_workflows::bgm::relink_plan_song(s.editor(), scripts.tools(), s.project_id, kPlan, request, s.run("r1"));
    ASSERT_FALSE(song);
    EXPECT_EQ(song.error().code, "io_error");
    EXPECT_EQ(*s.plan(s.project()).brief.bgm, before) << "the plan keeps its song";
    // Only looked at when song.json is the blocked file: the brief could be written by itself
    // then, and must be found as before. In the other round brief.json is a folder and has no text
    // to compare.
    if (std::string_view(blocked) == "song.json") {
      if (brief_before) {
        EXPECT_EQ(zo_test::read_text(s.plan_dir() / "brief.json"), *brief_before);
      } else {
        EXPECT_FALSE(fs::exists(s.plan_dir() / "brief.json"));
      }
    }
  }
}

TEST(PlanSong, RelinkRefusedForAPlanNotDraft) {
  PlanProject s;
  SongScripts scripts;
  s.change([](Project& p) { p.plans[0].status = PlanStatus::confirmed; });
  zo_contracts::bgm::ImportBgmRequest request;
  // This file is never created. If the import ran before the status check, the error would be
  // about the missing source and not plan_not_draft.
  request.path = (s.media / "never-read.wav").string();
  auto song = zo_workflows::bgm::relink_plan_song(s.editor(), scripts.tools(), s.project_id, kPlan, request, s.run("r1"));
  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error().code, "plan_not_draft");
  EXPECT_FALSE(fs::exists(s.artifacts() / "bgm" / "never-read"));
  EXPECT_TRUE(s.event_lines("r1").empty());  // nothing imported
}

// The plan is confirmed while the new song is analysed: the song is not staged.
TEST(PlanSong, RelinkChecksThePlanAgainBeforeStaging) {
  PlanProject s;
  SongScripts scripts;
  // The analyser reports through this pipe that it has started, then waits for the file "go".
  // Together they hold the relink in the middle of the analysis.
  zo_workflows_test::Fifo fifo(scripts.resources.path / "started");
  const std::string go = (scripts.resources.path / "go").string();
  scripts.analyser(zo_workflows_test::holding(fifo.path, go, "  process.stdout.write('{\"ok\":false}\\n');\n"));
  fs::path source = s.media / "new.wav";
  zo_workflows_test::make_song(source, 1.5);
  zo_contracts::bgm::ImportBgmRequest request;
  request.path = source.string();

  // Written by the thread through a reference, so it must outlive the thread and may be read only
  // after join.
  zo_contracts::Result<zo_workflows::bgm::ImportedSong> song;
  auto log = s.run("r1");
  std::thread run([&] {
    song = zo_workflows::bgm::relink_plan_song(s.editor(), scripts.tools(), s.project_id, kPlan, request, log);
  });
  // Returns once the analyser runs, so the relink has already passed its first look at the plan.
  // Confirming the plan earlier could trip that first check and leave the second one untested.
  EXPECT_GT(fifo.read_pid(), 0);
  s.change([](Project& p) { p.plans[0].status = PlanStatus::confirmed; });
  // Lets the analyser answer. It has to follow the status change, or the song could be staged
  // while the plan is still a draft.
  zo_test::write_text(go, "");
  run.join();

  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error().code, "plan_not_draft");
  Project p = s.project();
  EXPECT_EQ(p.staged_bgm, s.staged);
  EXPECT_EQ(s.plan(p).brief.bgm->song_id, "staged");
  // Only the two songs made by hand are left.
  std::size_t folders = 0;
  // is_directory() adds 1 or 0, so plain files are not counted. A third folder would be the
  // refused song's, left behind.
  for (const auto& e : fs::directory_iterator(s.artifacts() / "bgm")) folders += e.is_directory();
  EXPECT_EQ(folders, 2u);
}

TEST(PlanSong, UseOriginalSong) {
  struct Row {
    const char* name;
    std::function<void(PlanProject&)> setup;
    std::string want_code;  // empty: accepted
    std::string want_message;
  };
  // Makes a setup that writes the given song as the plan's saved one. The inner lambda keeps its
  // own copy because it runs after save has returned. Rows whose song can only be made from s call
  // the result at once.
  auto save = [](const BgmAsset& song) {
    return [song](PlanProject& s) { zo_test::write_text(s.plan_dir() / "song.json", zo_contracts::to_json(song).value()); };
  };
  const std::vector<Row> rows = {
      {"no saved song", [](PlanProject&) {}, "no_saved_song", "这个方案没有保存原来的歌，请选一首歌"},
      {"saved song not the plan's",
       [&](PlanProject& s) {
         // The plan names "staged" while the saved song is "older", so the ids differ even though
         // the saved song's audio exists.
         BgmAsset a = s.song("older");
         save(a)(s);
       },
       "no_saved_song", "保存的歌和方案用的不是同一首，请选一首歌"},
      {"audio gone",
       [&](PlanProject& s) {
         BgmAsset a = s.song("older");
         fs::remove(s.root / a.file);
         // With no song id in the plan the saved song cannot be a mismatch, which leaves the
         // deleted audio as the reason for the refusal.
         s.change([](Project& p) { p.plans[0].brief.bgm->song_id = ""; });
         save(a)(s);
       },
       "song_file_missing", "原来的歌的音频文件已经不在了，请选一首歌"},
      {"audio outside the media artifacts",
       [&](PlanProject& s) {
         BgmAsset a = s.song("older");
         // A path outside data/artifacts, refused for where it points and not as a missing file.
         a.file = "config/paths.json";
         s.change([](Project& p) { p.plans[0].brief.bgm->song_id = ""; });
         save(a)(s);
       },
       "invalid_path", "只能读取项目媒体产物"},
      {"confirmed plan",
       [&](PlanProject& s) {
         // The saved song is the very one the plan names, so nothing but the plan's status can
         // cause the refusal.
         save(s.staged)(s);
         s.change([](Project& p) { p.plans[0].status = PlanStatus::confirmed; });
       },
       "plan_not_draft", "只有待确认或已被取代的方案可以换歌"},
      {"any saved song for a plan without song id",
       [&](PlanProject& s) {
         save(s.song("older"))(s);
         s.change([](Project& p) {
           p.plans[0].brief.bgm->song_id = "";
           // Covers a second rule in the same row: a superseded plan may change its song just as a
           // draft may.
           p.plans[0].status = PlanStatus::superseded;
         });
       },
       "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanProject s;
    row.setup(s);
    // Taken after setup, so the comparisons below show only what the call itself changed.
    Project before = s.project();
    auto got = zo_workflows::bgm::use_original_song(s.editor(), s.project_id, kPlan);
    if (!row.want_code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, row.want_code);
      EXPECT_EQ(got.error().message, row.want_message);
      EXPECT_EQ(s.project(), before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, s.project());
    EXPECT_EQ(got->staged_bgm->id, "older");
    // Bringing the song back only stages it: the current song and the timeline stay as they were.
    EXPECT_EQ(got->bgm, before.bgm);
    EXPECT_EQ(got->timeline, before.timeline);
  }
}

// An unknown plan id gets its own code and is not reported as a plan without a saved song.
TEST(PlanSong, UnknownPlan) {
  PlanProject s;
  auto got = zo_workflows::bgm::use_original_song(s.editor(), s.project_id, "nope");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "plan_not_found");
  EXPECT_EQ(got.error().message, "方案不存在");
}

}  // namespace
