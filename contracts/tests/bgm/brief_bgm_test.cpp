/*
 * Tests the music part of a brief: its JSON forms, and filling it from a song and an optional beat
 * analysis. Small builders supply one song, one analysis and a request holding stale values, so
 * each test varies just the range, the cue setting or the inputs. Filling keeps the requested
 * range and cue choice, takes the rest from the sources, and in strict mode refuses ranges it
 * cannot serve.
 */
#include <gtest/gtest.h>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::bgm;
using zo_test::check_forms;

// The duplicate-key case below edits this text by position, so in_us must stay first and its value
// must stay a single digit at index 9.
const std::string kEmpty =
    R"({"in_us":0,"out_us":0,"plan_on_cues":false,"cue_kind":"beats","cues":[],"song_id":"","title":"",)"
    R"("topics":[],"bpm":null,"brightness":"","energy":[],"lyrics":null})";

TEST(BriefBgm, Forms) {
  // Each field has a default, so an empty object and an empty array both give kEmpty. Null is fine
  // for bpm but not for the string, boolean or list fields tried here. An integer field refuses
  // 1e3 although its value is whole. The last row has 13 elements for 12 fields and lists three
  // different messages for that one mistake. In the in_us row, the third string replaces the digit
  // at index 9 with 2, the later value.
  check_forms<BriefBgm>({
      {"{}", kEmpty},
      {"[]", kEmpty},
      {R"([1000000,9000000,true])",
       R"({"in_us":1000000,"out_us":9000000,"plan_on_cues":true,"cue_kind":"beats","cues":[],"song_id":"",)"
       R"("title":"","topics":[],"bpm":null,"brightness":"","energy":[],"lyrics":null})"},
      {R"({"bpm":null})", kEmpty},
      {R"({"bpm":120})",
       R"({"in_us":0,"out_us":0,"plan_on_cues":false,"cue_kind":"beats","cues":[],"song_id":"","title":"",)"
       R"("topics":[],"bpm":120.0,"brightness":"","energy":[],"lyrics":null})"},
      {R"({"brightness":null})", "invalid type: null, expected a string"},
      {R"({"plan_on_cues":null})", "invalid type: null, expected a boolean"},
      {R"({"cues":null})", "invalid type: null, expected a sequence"},
      {R"({"cue_kind":"downbeats"})", "unknown variant `downbeats`, expected `beats` or `accents`"},
      {R"({"in_us":1,"in_us":2})", "duplicate field `in_us`", kEmpty.substr(0, 9) + "2" + kEmpty.substr(10)},
      {R"({"out_us":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"([0,0,false,"beats",[],"","",[],null,"",[],null,1])", "trailing characters",
       "invalid length 13, expected fewer elements in array",
       "invalid length 13, expected 12 elements in sequence"},
  });
}

BgmAsset song() {
  BgmAsset s;
  s.id = "s1";
  s.title = "Song";
  s.topics = {"sea"};
  s.duration_us = 30'000'000;
  s.file = "artifacts/p/bgm/s1/audio.wav";
  // The first line straddles the 10 s start used below and the second lies after the 20 s end,
  // which tests both cutting and dropping.
  s.lyrics = Lyrics{LyricsFormat::lrc, {{9'000'000, 12'000'000, "a"}, {25'000'000, 26'000'000, "b"}}};
  return s;
}

BeatAnalysis analysis() {
  BeatAnalysis a;
  a.version = 1;
  a.duration_us = 30'000'000;
  a.bpm = 96;
  a.brightness = {"bright", 2000};
  // Beats sit exactly on 10 s and 20 s, the limits of the main test range, to show that they do
  // not count as inside.
  a.beats = {{10'000'000, 1}, {12'500'000, 0.5}, {20'000'000, 0.7}};
  a.accents = {{15'000'000, 0.9}};
  // The last section runs to 40 s although the song ends at 30 s, so a test can tell which of the
  // two limits the cut.
  a.energy = {{8'000'000, 11'000'000, "low", -30}, {11'000'000, 40'000'000, "high", -12}};
  return a;
}

BriefBgm chosen(std::int64_t in_us, std::int64_t out_us, bool cues, CueKind kind = CueKind::beats) {
  BriefBgm b;
  b.in_us = in_us;
  b.out_us = out_us;
  b.plan_on_cues = cues;
  b.cue_kind = kind;
  // Whatever the request sent in the filled fields is replaced.
  b.title = "stale";
  // Stale cues and tempo make a missed overwrite visible, even where the filled result should be
  // empty.
  b.cues = {{1, 1}};
  b.bpm = 1;
  return b;
}

TEST(FillBriefBgm, FromTheSongAndItsAnalysis) {
  const auto s = song();
  const auto a = analysis();
  auto r = fill_brief_bgm(chosen(10'000'000, 20'000'000, true), &s, &a, true);
  // The streamed r.error() is evaluated only when the assertion fails, so it is not touched on
  // success.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->in_us, 10'000'000);
  EXPECT_EQ(r->out_us, 20'000'000);
  EXPECT_EQ(r->song_id, "s1");
  EXPECT_EQ(r->title, "Song");
  EXPECT_EQ(r->topics, std::vector<std::string>{"sea"});
  EXPECT_EQ(r->bpm, 96.0);
  EXPECT_EQ(r->brightness, "bright");
  // The cue at the range's start and the one at its end are not inside it.
  EXPECT_EQ(r->cues, (std::vector<CuePoint>{{2'500'000, 0.5}}));
  // The section from 8 s to 11 s keeps its part from 10 s and becomes 0 to 1 s; the next is cut at
  // 20 s and becomes 1 s to 10 s.
  EXPECT_EQ(r->energy, (std::vector<EnergySection>{{0, 1'000'000, "low", -30}, {1'000'000, 10'000'000, "high", -12}}));
  ASSERT_TRUE(r->lyrics);
  // Lyric a, 9 s to 12 s, is cut at the start of the range and shifted to 0 to 2 s.
  EXPECT_EQ(r->lyrics->lines, (std::vector<LyricLine>{{0, 2'000'000, "a"}}));
}

TEST(FillBriefBgm, EndCutToTheSongButKeptInTheRecord) {
  const auto s = song();
  const auto a = analysis();
  auto r = fill_brief_bgm(chosen(0, 30'050'000, false), &s, &a, true);
  ASSERT_TRUE(r) << r.error().to_string();
  // The requested end stays as sent, 50 ms past the song, while the contents are cut at 30 s.
  EXPECT_EQ(r->out_us, 30'050'000);
  EXPECT_TRUE(r->cues.empty());  // not planned on cues
  EXPECT_EQ(r->energy.back().end_us, 30'000'000);  // the song's end, not the analysis section's
}

TEST(FillBriefBgm, Refusals) {
  const auto s = song();
  const auto a = analysis();
  // The pointers refer to the locals above, and a null one means that the song or analysis does
  // not exist.
  struct Row {
    const char* label;
    BriefBgm chosen;
    const BgmAsset* song;
    const BeatAnalysis* analysis;
    bool strict;
    std::string code;  // empty: fills
    // A missing song is refused in both modes; the other refusals apply to strict mode alone. The
    // end may pass the song by 50'000 us, so 30'050'000 fills and 30'050'001 does not. From 20 s
    // to 29 s the sole candidate beat lies on the start and does not count, and the accent at 15 s
    // is outside 0 to 14 s. An end of INT64_MAX must be refused without adding to it, since signed
    // overflow is undefined.
    std::string message;
  } rows[] = {
      {"no song", chosen(0, 1, false), nullptr, nullptr, true, "no_bgm", "工程里还没有背景音乐"},
      {"no song, lenient", chosen(0, 1, false), nullptr, nullptr, false, "no_bgm", "工程里还没有背景音乐"},
      {"end 50 ms past", chosen(0, 30'050'000, false), &s, nullptr, true, "", ""},
      {"end past the slack", chosen(0, 30'050'001, false), &s, nullptr, true, "invalid_brief",
       "背景音乐的终点超出了音频长度"},
      {"end past, lenient", chosen(0, 90'000'000, false), &s, nullptr, false, "", ""},
      {"cues without analysis", chosen(0, 20'000'000, true), &s, nullptr, true, "no_cues",
       "这首音频还没有卡点分析，请先分析卡点"},
      {"cues without analysis, lenient", chosen(0, 20'000'000, true), &s, nullptr, false, "", ""},
      {"no cue in the range", chosen(20'000'000, 29'000'000, true), &s, &a, true, "no_cues",
       "所选区间里没有可用的卡点，请换一段区间或关闭“基于音频卡点规划”"},
      {"no accent in the range", chosen(0, 14'000'000, true, CueKind::accents), &s, &a, true, "no_cues",
       "所选区间里没有可用的卡点，请换一段区间或关闭“基于音频卡点规划”"},
      {"no cue in the range, lenient", chosen(20'000'000, 29'000'000, true), &s, &a, false, "", ""},
      {"the slack check cannot overflow", chosen(0, INT64_MAX, false), &s, nullptr, true, "invalid_brief",
       "背景音乐的终点超出了音频长度"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = fill_brief_bgm(row.chosen, row.song, row.analysis, row.strict);
    if (row.code.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      // Ends this test at the first row that fills by mistake, because the code and message can be
      // read only from an error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, row.code);
      EXPECT_EQ(r.error().message, row.message);
    }
  }
}

TEST(FillBriefBgm, WithoutAnalysisTheDescriptorsAreEmpty) {
  const auto s = song();
  // A strict fill works without an analysis as long as planning on cues is off.
  auto r = fill_brief_bgm(chosen(0, 10'000'000, false), &s, nullptr, true);
  ASSERT_TRUE(r);
  // The request carried a tempo of 1 and one cue, so the empty results show that stale values are
  // cleared, not merely left unset.
  EXPECT_FALSE(r->bpm);
  EXPECT_EQ(r->brightness, "");
  EXPECT_TRUE(r->energy.empty());
  EXPECT_TRUE(r->cues.empty());
  EXPECT_EQ(r->title, "Song");
}

}  // namespace
