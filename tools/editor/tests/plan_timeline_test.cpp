// A plan's script and fill assembled into a timeline, its music clip, previews and shot swaps.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plan_fixtures.hpp"
#include "zo_editor/plan.hpp"
#include "zo_editor/timeline.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::Timeline;
using zo_contracts::bgm::BriefBgm;
using zo_contracts::creative::AspectChoice;
using zo_contracts::creative::AudioMode;
using zo_contracts::creative::CreativeScript;
using zo_contracts::creative::ScriptFill;
namespace plan = zo_editor::plan;

// The version is set to 7 and not left at its default, so the tests can see that assembling
// carries it over unchanged.
Timeline current() {
  Timeline t;
  t.project_id = "p";
  t.version = 7;
  t.output = hd();
  return t;
}

// Gives the clips' lengths in timeline order, with photos and retimed clips counted by their shown
// time.
std::vector<std::int64_t> durations(const Timeline& t) {
  std::vector<std::int64_t> out;
  for (const Clip& c : t.clips) out.push_back(plan::clip_duration(c));
  return out;
}

// Without music the beats' targets play no part: they are 1 us here and the clips keep the lengths
// of their candidates.
TEST(ScriptToTimeline, WithoutMusicKeepsTheCandidatesAndLaysThemEndToEnd) {
  std::vector<MediaAsset> assets{video_asset("v", 10'000'000), photo_asset("p")};
  CreativeScript script;
  script.beats = {beat("b1", 1), beat("b2", 1), beat("b3", 1)};
  ScriptFill fill;
  // The slots are listed out of order on purpose: the clips must follow the beats of the script,
  // so b1 comes first. A slot without a recommendation and one without candidates each add no
  // clip.
  fill.beats = {slot("b2", 0, {candidate("c3", "p", 0, 0)}),
                slot("b1", 0, {candidate("c1", "v", 1'000'000, 3'000'000)}),
                slot("b1", 1, {candidate("c2", "v", 0, 1'000'000)}, false),
                slot("b3", 0, {})};
  auto t = plan::script_to_timeline("run", script, fill, assets, current(), std::nullopt, nullptr);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ASSERT_EQ(t->clips.size(), 2u);
  EXPECT_EQ(t->clips[0].plan_ref, (zo_contracts::PlanRef{"run", "b1", "c1"}));
  EXPECT_EQ(t->clips[0].source_in_us, 1'000'000);
  EXPECT_EQ(t->clips[1].plan_ref, (zo_contracts::PlanRef{"run", "b2", "c3"}));
  EXPECT_EQ(durations(*t), (std::vector<std::int64_t>{2'000'000, plan::kDefaultPhotoUs}));
  // Starts where the first clip's 2 s end.
  EXPECT_EQ(t->clips[1].timeline_start_us, 2'000'000);
  EXPECT_EQ(t->version, 7u);
  EXPECT_EQ(t->project_id, "p");
}

TEST(ScriptToTimeline, RefusesAPlanItCannotLayOut) {
  std::vector<MediaAsset> assets{video_asset("v", 10'000'000), photo_asset("p")};
  CreativeScript script;
  script.beats = {beat("b1", 1)};
  // A shown length of 0 set on the candidate is taken as it is and refused; it does not fall back
  // to the default for photos.
  auto shown_never = candidate("c", "p", 0, 0);
  shown_never.image_duration_us = 0;
  struct Row {
    const char* label;
    ScriptFill fill;
    std::string code, message;
    // Holds the id of the missing asset; the other refusals have no details.
    std::optional<std::string> details;
  } rows[] = {
      {"an asset the project lost", {{slot("b1", 0, {candidate("c", "gone", 0, 1)})}}, "asset_not_found",
       "方案引用的素材已不存在", "gone"},
      {"nothing recommended", {{slot("b1", 0, {candidate("c", "v", 0, 1)}, false)}}, "plan_empty",
       "方案中没有可以放上时间线的素材", std::nullopt},
      {"a photo shown for no time", {{slot("b1", 0, {shown_never})}}, "invalid_range", "镜头时长必须为正",
       std::nullopt},
      {"a range past the source", {{slot("b1", 0, {candidate("c", "v", 0, 11'000'000)})}}, "invalid_range",
       "视频入点、出点必须在源素材时间范围内", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto t = plan::script_to_timeline("run", script, row.fill, assets, current(), std::nullopt, nullptr);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().code, row.code);
    EXPECT_EQ(t.error().message, row.message);
    EXPECT_EQ(t.error().details, row.details);
  }
}

// Two beats of one 2 s shot each on a 6 s range with a cue at 3 s.
struct CuePlan {
  std::vector<MediaAsset> assets{video_asset("v", 20'000'000)};
  CreativeScript script;
  ScriptFill fill;
  BriefBgm music;
  // The second target is the one value that decides how near the beats' total comes to the 6 s
  // range: 3 s plus this.
  CuePlan(std::int64_t second_target_us) {
    script.cut_plan.emplace();
    script.beats = {beat("b1", 3'000'000), beat("b2", second_target_us)};
    auto c1 = candidate("c1", "v", 0, 2'000'000);
    auto c2 = candidate("c2", "v", 5'000'000, 7'000'000);
    // Both candidates need a step count, as the grid is used just when no shot lacks one.
    c1.steps = 1;
    c2.steps = 1;
    fill.beats = {slot("b1", 0, {c1}), slot("b2", 0, {c2})};
    // The range lies at 10 s to 16 s of the song, but the cue below counts from the start of the
    // range, so it falls on 13 s of the song.
    music.in_us = 10'000'000;
    music.out_us = 16'000'000;
    music.plan_on_cues = true;
    music.cues = {{3'000'000, 1.0}};
  }
  zo_contracts::Result<Timeline> assemble() const {
    return plan::script_to_timeline("run", script, fill, assets, current(), music, nullptr);
  }
};

// The grid needs a cut plan, music planned on cues, a shot with steps for each beat, and targets
// that add up to the range within 1 ms. The first row meets all of this with 6.001 s and keeps its
// targets; the rows after it break one condition each and fall back to 3 s + 3 s, or to plain
// length fitting.
TEST(ScriptToTimeline, ChoosesBetweenTheBeatGridAndCueSnapping) {
  struct Row {
    const char* label;
    std::int64_t second_target_us;
    std::function<void(CuePlan&)> change;
    std::vector<std::int64_t> want;
  } rows[] = {
      // The grid gives each beat its own target; snapping fits the whole to the 6 s range.
      {"targets 1 ms off the range: grid", 3'001'000, [](CuePlan&) {}, {3'000'000, 3'001'000}},
      {"targets 1.001 ms off the range: snapped", 3'001'001, [](CuePlan&) {}, {3'000'000, 3'000'000}},
      {"a candidate without steps: snapped", 3'001'000, [](CuePlan& p) { p.fill.beats[1].candidates[0].steps.reset(); },
       {3'000'000, 3'000'000}},
      {"a beat without a shot: snapped", 3'001'000,
       [](CuePlan& p) {
         // A target of 0 keeps the sum at 6.001 s, so the missing shot is what rules out the grid.
         p.script.beats.push_back(beat("b3", 0));
       },
       {3'000'000, 3'000'000}},
      {"no cut plan: snapped", 3'001'000, [](CuePlan& p) { p.script.cut_plan.reset(); }, {3'000'000, 3'000'000}},
      {"not planned on cues: fitted to the length", 3'001'000,
       [](CuePlan& p) {
         p.music.plan_on_cues = false;
         // Shots of 1 s and 2 s scale to 2 s and 4 s. With equal shots the result would be 3 s + 3
         // s, the same as snapping to the cue.
         p.fill.beats[0].candidates[0].source_out_us = 1'000'000;
       },
       {2'000'000, 4'000'000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Built anew for each row, because the change edits it.
    CuePlan p(row.second_target_us);
    row.change(p);
    auto t = p.assemble();
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ(durations(*t), row.want);
  }
}

// Width and height trade places when they disagree with the aspect asked for. A square output fits
// both aspects and stays as it is.
TEST(ScriptToTimeline, TurnsTheOutputToTheScriptsAspect) {
  struct Row {
    std::uint32_t width, height;
    AspectChoice aspect;
    std::uint32_t want_width, want_height;
  } rows[] = {
      {1920, 1080, AspectChoice::portrait, 1080, 1920},  {1920, 1080, AspectChoice::landscape, 1920, 1080},
      {1080, 1920, AspectChoice::landscape, 1920, 1080}, {1080, 1920, AspectChoice::portrait, 1080, 1920},
      {1080, 1080, AspectChoice::portrait, 1080, 1080},  {1080, 1080, AspectChoice::landscape, 1080, 1080},
  };
  std::vector<MediaAsset> assets{video_asset("v", 10'000'000)};
  ScriptFill fill{{slot("b", 0, {candidate("c", "v", 0, 1'000'000)})}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " " << static_cast<int>(row.aspect));
    CreativeScript script;
    script.aspect = row.aspect;
    script.beats = {beat("b", 1)};
    Timeline base = current();
    base.output.width = row.width;
    base.output.height = row.height;
    auto t = plan::script_to_timeline("run", script, fill, assets, base, std::nullopt, nullptr);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ(t->output.width, row.want_width);
    EXPECT_EQ(t->output.height, row.want_height);
    // Turning the picture must not touch the other output settings.
    EXPECT_EQ(t->output.frame_rate, base.output.frame_rate);
  }
}

zo_contracts::bgm::BgmAsset song(std::string id, std::int64_t duration_us) {
  zo_contracts::bgm::BgmAsset s;
  s.id = std::move(id);
  s.duration_us = duration_us;
  return s;
}

// Off cues the script's audio mode decides; on cues it is the brief's, and a brief without a mode
// counts as music only. Live sound lowers the music to -12 dB and keeps the original audio, while
// music only plays at 0 dB with the original audio muted.
TEST(PlanBgmClip, PicksTheSongGainAndMuting) {
  struct Row {
    const char* label;
    bool on_cues;
    std::optional<AudioMode> brief_mode;
    AudioMode script_mode;
    // An empty id takes the staged song; otherwise it has to name a song the project still has.
    std::string song_id;
    std::int64_t out_us;
    std::string code;  // empty: success
    std::optional<std::string> song;  // the clip's song; none: the music is left as it was
    double gain;
    bool muted;
  } rows[] = {
      {"music only", false, std::nullopt, AudioMode::music_only, "", 20'000'000, "", "staged", 0.0, true},
      {"live sound under the music", false, std::nullopt, AudioMode::live_with_bgm, "", 20'000'000, "", "staged",
       -12.0, false},
      {"on cues, the brief asks for live sound", true, AudioMode::live_with_bgm, AudioMode::narration, "", 20'000'000,
       "", "staged", -12.0, false},
      {"on cues, the brief asks for music only", true, AudioMode::music_only, AudioMode::live_with_bgm, "", 20'000'000,
       "", "staged", 0.0, true},
      {"on cues without a brief mode", true, std::nullopt, AudioMode::live_with_bgm, "", 20'000'000, "", "staged", 0.0,
       true},
      {"the current song by id, clamped to its end: one second", false, std::nullopt, AudioMode::music_only, "current", 20'000'000, "", "current", 0.0,
       true},
      {"a song replaced since", false, std::nullopt, AudioMode::music_only, "old", 20'000'000, "bgm_changed",
       std::nullopt, 0.0, false},
      {"a range under a second", false, std::nullopt, AudioMode::music_only, "current", 10'999'999,
       "", std::nullopt, 0.0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    zo_contracts::Project project;
    // The range starts at 10 s, so the staged song has room for the full range while the current
    // one ends 1 s later. A range to 20 s is clamped to 11 s, and the 1 s left is just enough; an
    // end at 10,999,999 us leaves 1 us too little.
    project.staged_bgm = song("staged", 30'000'000);
    project.bgm = song("current", 11'000'000);
    zo_contracts::creative::PlanRecord record;
    record.brief.audio_mode = row.brief_mode;
    record.brief.bgm.emplace();
    record.brief.bgm->in_us = 10'000'000;
    record.brief.bgm->out_us = row.out_us;
    record.brief.bgm->plan_on_cues = row.on_cues;
    record.brief.bgm->song_id = row.song_id;
    CreativeScript script;
    script.audio_mode = row.script_mode;
    Timeline t = current();
    auto done = plan::plan_bgm_clip(t, project, record, script);
    if (!row.code.empty()) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().code, row.code);
      EXPECT_EQ(done.error().message, "这个方案用的背景音乐已被替换");
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    // Too short a range is no error: the call succeeds and the timeline keeps the music and muting
    // it had.
    if (!row.song) {
      EXPECT_EQ(t, current());
      continue;
    }
    ASSERT_TRUE(t.bgm.has_value());
    EXPECT_EQ(t.bgm->asset_id, *row.song);
    EXPECT_EQ(t.bgm->in_us, 10'000'000);
    // The end is the range's own or the song's, whichever comes first.
    EXPECT_EQ(t.bgm->out_us, std::min<std::int64_t>(row.out_us, *row.song == "staged" ? 30'000'000 : 11'000'000));
    EXPECT_EQ(t.bgm->gain_db, row.gain);
    EXPECT_EQ(t.bgm->fade_in_us, 500'000);
    EXPECT_EQ(t.bgm->fade_out_us, 500'000);
    EXPECT_EQ(t.original_audio_muted, row.muted);
  }
}

// A timeline of three plan clips of 5 s each.
struct Planned {
  // "short" holds less than a clip's 5 s, to show what happens when the swapped-in source runs
  // out.
  std::vector<MediaAsset> assets{video_asset("v", 20'000'000), video_asset("short", 3'000'000), photo_asset("p")};
  Timeline timeline = current();
  Planned() {
    for (int i = 0; i < 3; ++i) {
      Clip c = video_clip("v", 0, 5'000'000);
      c.id = "k" + std::to_string(i);
      // The references run in step with the clip ids, so clip k1 comes from beat b1 and candidate
      // c1.
      c.plan_ref = zo_contracts::PlanRef{"run", "b" + std::to_string(i), "c" + std::to_string(i)};
      timeline.clips.push_back(c);
    }
    // Sets the start times to 0, 5 and 10 s, as the clips were added without any.
    EXPECT_TRUE(zo_editor::timeline::reflow(timeline).has_value());
  }
};

// The clip keeps its id, run and beat, and just the candidate in its reference changes. Its length
// of 5 s is the goal, not a promise.
TEST(SwappedTimeline, KeepsTheClipsPlaceIdentityAndLength) {
  Planned p;
  auto t = plan::swapped_timeline(p.timeline, p.assets, "k1", candidate("alt", "short", 1'000'000, 3'000'000), nullptr);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  const Clip& swapped = t->clips[1];
  EXPECT_EQ(swapped.id, "k1");
  EXPECT_EQ(swapped.plan_ref, (zo_contracts::PlanRef{"run", "b1", "alt"}));
  // The candidate offers 1 s to 3 s, but the clip was 5 s long, so the range widens to the whole 3
  // s source.
  EXPECT_EQ(swapped.source_in_us, 0);
  EXPECT_EQ(swapped.source_out_us, 3'000'000);
  // The first clip's 5 s and the shortened 3 s put the third clip at 8 s: later clips close up.
  EXPECT_EQ(t->clips[2].timeline_start_us, 8'000'000);
  EXPECT_EQ(t->version, p.timeline.version);
  EXPECT_EQ(p.timeline.clips[1].asset_id, "v");  // the given timeline is left alone

  auto photo = plan::swapped_timeline(p.timeline, p.assets, "k0", candidate("still", "p", 0, 0), nullptr);
  ASSERT_TRUE(photo.has_value()) << photo.error().to_string();
  // A photo has no source to run out, so it takes the full 5 s of the clip it replaces.
  EXPECT_EQ(photo->clips[0].image_duration_us, 5'000'000);
}

TEST(SwappedTimeline, RefusesClipsWithoutACandidate) {
  Planned p;
  // Makes k2 a clip added by hand, which has no candidates to choose from.
  p.timeline.clips[2].plan_ref.reset();
  struct Row {
    const char* label;
    std::string clip_id;
    std::string asset_id;
    std::string code, message;
  } rows[] = {
      {"unknown clip", "nope", "v", "not_found", "镜头不存在"},
      {"a clip added by hand", "k2", "v", "not_from_plan", "这个镜头不是方案生成的，没有候选"},
      {"an asset the project lost", "k0", "gone", "asset_not_found", "方案引用的素材已不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // swap_in_place edits the timeline it is given, so each row works on its own copy, which must
    // come back unchanged after a refusal.
    Timeline t = p.timeline;
    auto done = plan::swap_in_place(t, p.assets, row.clip_id, candidate("alt", row.asset_id, 0, 1'000'000), nullptr);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, row.code);
    EXPECT_EQ(done.error().message, row.message);
    EXPECT_EQ(t, p.timeline);
  }
}

// Goes from the project and a plan record to a timeline with clips and music in one call, for a
// plan that is not confirmed yet.
TEST(DraftTimeline, AssemblesWithTheMusicAndRefusesAReplacedSong) {
  zo_contracts::Project project;
  project.assets = {video_asset("v", 20'000'000)};
  project.timeline = current();
  project.bgm = song("current", 30'000'000);
  zo_contracts::creative::PlanRecord record;
  record.run_id = "run";
  record.brief.bgm.emplace();
  record.brief.bgm->out_us = 4'000'000;
  record.brief.bgm->song_id = "current";
  CreativeScript script;
  script.beats = {beat("b", 4'000'000)};
  // The candidate is just 2 s long while the music range is 4 s, so the clip has to be lengthened
  // within its 20 s source.
  ScriptFill fill{{slot("b", 0, {candidate("c", "v", 0, 2'000'000)})}};
  auto t = plan::draft_timeline(project, record, script, fill, zo_contracts::SpeedConfig{});
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(durations(*t), (std::vector<std::int64_t>{4'000'000}));
  ASSERT_TRUE(t->bgm.has_value());
  EXPECT_EQ(t->bgm->out_us, 4'000'000);
  // A draft leaves the version alone, in contrast to confirming, which raises it.
  EXPECT_EQ(t->version, 7u);

  // The project holds no song with this id any more, and the song error is passed on instead of a
  // timeline without music.
  record.brief.bgm->song_id = "replaced";
  auto refused = plan::draft_timeline(project, record, script, fill, zo_contracts::SpeedConfig{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "bgm_changed");
}

}  // namespace
}  // namespace zo_editor_test
