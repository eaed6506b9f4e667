/*
 * Builds small projects in memory, exports them as xmeml text with build_xmeml, and checks the
 * result by asking a real XML parser for single values. The sample project, its located sources
 * and a music range feed the export; the text is then written to a temporary folder, linted once
 * and queried by XPath through xmllint, so these tests need that tool to be installed. Most
 * expected numbers are frame positions worked out by hand from microsecond times at 30000/1001
 * frames a second. The frame rate, escaping and URL helpers are tested directly with tables of
 * inputs, and the refusals by damaging one part of a fresh copy of the project.
 */
#include "zo_editor/xmeml.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zo_media/run_tool.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Project;
using zo_editor::handoff::build_xmeml;
using zo_editor::handoff::LocatedSources;
using zo_editor::handoff::SequenceMusic;

MediaAsset asset(std::string id, std::string name, MediaKind kind, std::uint32_t w, std::uint32_t h, bool audio,
                 std::optional<zo_contracts::Rational> rate, std::int64_t duration_us) {
  MediaAsset a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.info.kind = kind;
  a.info.width = w;
  a.info.height = h;
  a.info.has_audio = audio;
  a.info.frame_rate = rate;
  a.info.duration_us = duration_us;
  return a;
}

// Times are in microseconds. A photo's length and a changed speed have no parameter here;
// sample_project sets them on the finished clips by index, so the order of its clips matters.
Clip clip(std::string id, std::string asset_id, std::int64_t start, std::int64_t in, std::int64_t out) {
  Clip c;
  c.id = std::move(id);
  c.asset_id = std::move(asset_id);
  c.timeline_start_us = start;
  c.source_in_us = in;
  c.source_out_us = out;
  return c;
}

// At 30000/1001 a time t lies on frame (30000 t + 500,500,000) / 1,001,000,000:
//   clip 1 (A, 1–3 s of source) at 0 s:      frames 0–60,    in 30,  out 90
//   clip 2 (A, 5–6 s) at 2 s:                frames 60–90,   in 150, out 180
//   clip 3 (photo P, 1.5 s) at 3 s:          frames 90–135,  in 0,   out 45
//   clip 4 (B, 0–2 s at half speed) at 4.5 s: frames 135–255, in 0,   out 120
// so the sequence lasts 255 frames.
Project sample_project() {
  Project p;
  p.id = "p1";
  // The markup characters are deliberate: written unescaped, they would make the document
  // malformed and fail the lint.
  p.name = "Trip & <Friends>";
  p.assets = {
      asset("A", "IMG_0001.MOV", MediaKind::video, 1920, 1080, true, zo_contracts::Rational{30000, 1001}, 10'000'000),
      asset("P", "beach photo.jpg", MediaKind::image, 4000, 3000, false, std::nullopt, 0),
      asset("B", "slow'one.mp4", MediaKind::video, 1280, 720, true, zo_contracts::Rational{25, 1}, 6'000'000),
  };
  p.timeline.project_id = "p1";
  p.timeline.output = {1920, 1080, {30000, 1001}};
  p.timeline.clips = {clip("c1", "A", 0, 1'000'000, 3'000'000), clip("c2", "A", 2'000'000, 5'000'000, 6'000'000),
                      clip("c3", "P", 3'000'000, 0, 0), clip("c4", "B", 4'500'000, 0, 2'000'000)};
  // The photo's source range is 0 to 0, so its time on screen comes from this field alone.
  p.timeline.clips[2].image_duration_us = 1'500'000;
  // Two seconds of source stretched over four give half speed: 4.5 s to 8.5 s on the timeline,
  // which is frames 135 to 255.
  p.timeline.clips[3].retime = zo_contracts::Retime{4'000'000, true};
  return p;
}

// B has to stay third, because RefusalsAndGuards removes it by position.
LocatedSources sample_sources() {
  return {{"A", "/footage/day 1/IMG_0001.MOV"}, {"P", "/footage/海边.jpg"}, {"B", "/footage/slow'one.mp4"}};
}

// `in` and `out` are the range of the song used, in microseconds. The gain of -6 dB is expected in
// the document as a linear factor, 10^(-6/20) = 0.501187, and the fades of 0.5 s and 1 s become 15
// and 30 frames.
SequenceMusic music(std::int64_t in, std::int64_t out) {
  return {"/handoff/Trip_Premiere/song & me.m4a", zo_contracts::bgm::BgmClip{"s1", in, out, -6.0, 500'000, 1'000'000}};
}

// The document in a file, checked for well-formedness, and answers to XPath questions about it.
struct Document {
  // Declared before `file`, whose path is built from it, since members are initialised in
  // declaration order. The folder must also live as long as the queries, because each one reads
  // the file again.
  zo_test::TempDir dir;
  fs::path file;

  explicit Document(const std::string& text) : file(dir.path / "sequence.xml") {
    zo_test::write_text(file, text);
    auto lint = zo_media::run_tool(zo_basics::Command("xmllint", {"--noout", file.string()}), "xmllint");
    // ASSERT macros return from the function and so cannot be used in a constructor. A malformed
    // document is therefore reported here while the test goes on to its queries.
    EXPECT_TRUE(lint.has_value()) << (lint ? "" : lint.error().to_string());
  }
  // string() turns a count into text and a node set into the text of its first node. A missing
  // node gives an empty string, not an error, so a wrong path shows up as an empty value.
  std::string at(const std::string& xpath) const {
    auto r = zo_media::run_tool(zo_basics::Command("xmllint", {"--xpath", "string(" + xpath + ")", file.string()}),
                                "xmllint");
    // The error comes back as the answer, so the comparison fails with the reason in its output.
    if (!r) return "<" + r.error().to_string() + ">";
    std::string out = r->stdout_bytes;
    // Drops the one line end xmllint prints after its answer; further line ends would belong to
    // the value.
    if (out.ends_with('\n')) out.pop_back();
    return out;
  }
};

TEST(Xmeml, PlacesClipsOnTheSequenceFrames) {
  auto text = build_xmeml(sample_project(), sample_sources(), music(1'000'000, 20'000'000));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  // Checked on the raw text, since XPath cannot see the XML declaration or the document type.
  EXPECT_TRUE(text->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">"));
  const Document doc(*text);

  struct Row {
    std::string xpath;
    std::string want;
  };
  // An index after clipitem counts within its parent track, so v[4] means the fourth clip only
  // because all video items share one track.
  const std::string v = "/xmeml/sequence/media/video/track/clipitem";
  const std::string a = "/xmeml/sequence/media/audio/track[1]/clipitem";
  const std::string m = "/xmeml/sequence/media/audio/track[2]";
  // File durations count frames at the file's own rate: 10 s of A give 300, 6 s of B at 25 give
  // 150. Scale is the smaller of the two side ratios: for the photo min(1920/4000, 1080/3000) =
  // 36%, for B 1920/1280 = 150%. The song's 1 s to 20 s are frames 30 to 599, hence a duration of
  // 569, of which the sequence uses 255, so out is 30 + 255 = 285 and the fade-out starts at 255 -
  // 30 = 225.
  const Row rows[] = {
      {"/xmeml/sequence/name", "Trip & <Friends>"},
      {"/xmeml/sequence/duration", "255"},
      {"/xmeml/sequence/rate/timebase", "30"},
      {"/xmeml/sequence/rate/ntsc", "TRUE"},
      {"count(" + v + ")", "4"},
      // start, end, in, out, duration of each video item
      {v + "[1]/start", "0"}, {v + "[1]/end", "60"}, {v + "[1]/in", "30"}, {v + "[1]/out", "90"},
      {v + "[1]/duration", "90"},
      {v + "[2]/start", "60"}, {v + "[2]/end", "90"}, {v + "[2]/in", "150"}, {v + "[2]/out", "180"},
      {v + "[3]/start", "90"}, {v + "[3]/end", "135"}, {v + "[3]/in", "0"}, {v + "[3]/out", "45"},
      {v + "[4]/start", "135"}, {v + "[4]/end", "255"}, {v + "[4]/in", "0"}, {v + "[4]/out", "120"},
      // the file of A in full once, then by reference
      {v + "[1]/file/@id", "file-A"}, {v + "[1]/file/pathurl", "file://localhost/footage/day%201/IMG_0001.MOV"},
      {v + "[1]/file/rate/timebase", "30"}, {v + "[1]/file/rate/ntsc", "TRUE"}, {v + "[1]/file/duration", "300"},
      {"count(" + v + "[2]/file/*)", "0"}, {"count(" + a + "/file/*)", "0"},
      // the photo lasts the sequence at its rate
      {v + "[3]/file/pathurl", "file://localhost/footage/%E6%B5%B7%E8%BE%B9.jpg"},
      {v + "[3]/file/duration", "255"}, {v + "[3]/file/rate/timebase", "30"}, {v + "[3]/file/rate/ntsc", "TRUE"},
      {v + "[4]/file/rate/timebase", "25"}, {v + "[4]/file/rate/ntsc", "FALSE"}, {v + "[4]/file/duration", "150"},
      {v + "[4]/name", "slow'one.mp4"},
      // scale to fit the sequence
      {v + "[1]/filter/effect[effectid='basic']/parameter/value", "100.0000"},
      {v + "[3]/filter/effect[effectid='basic']/parameter/value", "36.0000"},
      {v + "[4]/filter/effect[effectid='basic']/parameter/value", "150.0000"},
      // half speed in both items, audio off for slow motion; no remap at normal speed
      {"count(" + v + "[1]/filter/effect[effectid='timeremap'])", "0"},
      {v + "[4]/filter/effect[effectid='timeremap']/parameter[parameterid='speed']/value", "50.0000"},
      {v + "[4]/filter/effect[effectid='timeremap']/mediatype", "video"},
      // the photo has no sound: three audio items, numbered after their clips
      {"count(" + a + ")", "3"}, {a + "[3]/@id", "clipitem-a4"},
      {a + "[3]/filter/effect[effectid='timeremap']/parameter[parameterid='speed']/value", "50.0000"},
      {a + "[3]/filter/effect[effectid='timeremap']/mediatype", "audio"},
      {a + "[1]/enabled", "TRUE"}, {a + "[3]/enabled", "FALSE"},
      {"count(" + v + "[3]/link)", "0"}, {v + "[1]/link[2]/linkclipref", "clipitem-a1"},
      // music from frame 30, cut to the sequence, with both fades
      {m + "/clipitem/duration", "569"}, {m + "/clipitem/end", "255"}, {m + "/clipitem/in", "30"},
      {m + "/clipitem/out", "285"}, {m + "/clipitem/name", "song & me.m4a"},
      {m + "/clipitem/file/pathurl", "file://localhost/handoff/Trip_Premiere/song%20%26%20me.m4a"},
      {m + "/clipitem/filter/effect/parameter/value", "0.501187"},
      {"count(" + m + "/transitionitem)", "2"},
      {m + "/transitionitem[1]/start", "0"}, {m + "/transitionitem[1]/end", "15"},
      {m + "/transitionitem[1]/alignment", "start-black"},
      {m + "/transitionitem[2]/start", "225"}, {m + "/transitionitem[2]/end", "255"},
      {m + "/transitionitem[2]/alignment", "end-black"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.xpath);
    // EXPECT keeps the loop going, so one run lists each wrong value beside its path. Every row
    // starts an xmllint process.
    EXPECT_EQ(doc.at(r.xpath), r.want);
  }
}

TEST(Xmeml, MusicShorterThanTheSequenceKeepsItsLengthAndFadesOutAtItsEnd) {
  Project p = sample_project();
  p.timeline.original_audio_muted = true;
  // Four seconds of song, frames 30 to 150, fill 120 of the sequence's 255 frames.
  auto text = build_xmeml(p, sample_sources(), music(1'000'000, 5'000'000));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  const Document doc(*text);
  const std::string m = "/xmeml/sequence/media/audio/track[2]";
  EXPECT_EQ(doc.at(m + "/clipitem/end"), "120");
  EXPECT_EQ(doc.at("count(" + m + "/transitionitem)"), "2");
  EXPECT_EQ(doc.at(m + "/transitionitem[1]/alignment"), "start-black");
  // The song's last second, ending with the song (frame 120 of 255).
  EXPECT_EQ(doc.at(m + "/transitionitem[2]/start"), "90");
  EXPECT_EQ(doc.at(m + "/transitionitem[2]/end"), "120");
  EXPECT_EQ(doc.at(m + "/transitionitem[2]/alignment"), "end-black");
  // Muted original sound: every audio item is off.
  EXPECT_EQ(doc.at("count(//clipitem[enabled='TRUE'])"), "0");
  // The three are the sounds of clips 1, 2 and 4. Both counts search the whole document, so a
  // video or music item that wrote an enabled element with either value would upset them.
  EXPECT_EQ(doc.at("count(//clipitem[enabled='FALSE'])"), "3");

  // Without music there is no second audio track.
  auto plain = build_xmeml(p, sample_sources(), std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Document(*plain).at("count(/xmeml/sequence/media/audio/track)"), "1");
}

TEST(Xmeml, SequenceRates) {
  struct Case {
    std::uint32_t num, den;
    // Empty means the rate must be refused.
    std::optional<zo_editor::handoff::SequenceRate> want;
  };
  // Rates are judged by value, not by spelling: 50/2 passes as 25. 25/2 is 12.5 and 2997/100 is
  // close to 30000/1001 but not equal to it, so both are refused, as is a zero on either side.
  const Case cases[] = {
      {30, 1, {{30, false}}},     {25, 1, {{25, false}}},   {50, 2, {{25, false}}}, {60, 2, {{30, false}}},
      {30000, 1001, {{30, true}}}, {24000, 1001, {{24, true}}}, {25, 2, std::nullopt}, {2997, 100, std::nullopt},
      {0, 1, std::nullopt},       {30, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
    auto got = zo_editor::handoff::sequence_rate({c.num, c.den});
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, "unsupported_frame_rate");
      // The message quotes the rate as it was passed in, even 30/0.
      EXPECT_EQ(got.error().message,
                fmt::format("Premiere 的 XML 只能写整数帧率或 NTSC 帧率，当前输出帧率为 {}/{}", c.num, c.den));
    }
  }
}

TEST(Xmeml, TextAndUrlRules) {
  struct Case {
    std::string in, want;
  };
  // Control characters that XML 1.0 forbids are dropped, while tab, line feed and carriage return
  // stay. The explicit length of 14 carries the string past its embedded NUL and takes in the
  // terminating one too, which must also vanish. Literals are split before "b" and "c" because
  // those letters would be read as more hex digits. A byte that is not UTF-8 becomes U+FFFD.
  const Case escapes[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0bel\x07 esc\x1b", 14), "nulbel esc"},
      // U+FFFE and U+FFFF are no XML characters either; U+FFFD and U+10000 are.
      {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\xEF\xBF\xBD\xF0\x90\x80\x80", "abc\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : escapes) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zo_editor::handoff::escape_xml(c.in), c.want);
  }
  // Encoding works byte by byte, so one Chinese character becomes three escapes. Slashes stay as
  // separators, and a path without a leading slash gains one, even the empty path.
  const Case urls[] = {
      {"/a b/c.mov", "file://localhost/a%20b/c.mov"},
      {"rel/x~y_z-1.mp4", "file://localhost/rel/x~y_z-1.mp4"},
      {"", "file://localhost/"},
      {"/中", "file://localhost/%E4%B8%AD"},
      {"/a&b#?%", "file://localhost/a%26b%23%3F%25"},
  };
  for (const Case& c : urls) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zo_editor::handoff::file_url(c.in), c.want);
  }
}

TEST(Xmeml, RefusalsAndGuards) {
  // Each block below changes its own copy or its own inputs, so the cases do not depend on their
  // order.
  Project p = sample_project();
  {
    SCOPED_TRACE("unknown asset");
    Project q = p;
    q.timeline.clips[1].asset_id = "Z";
    auto r = build_xmeml(q, sample_sources(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    // Compares the whole error, including the details, which must name the asset id that was not
    // found.
    EXPECT_EQ(r.error(), zo_contracts::ToolError("asset_not_found", "素材不存在").with_details("Z"));
  }
  {
    SCOPED_TRACE("asset not located");
    LocatedSources sources = sample_sources();
    sources.erase(sources.begin() + 2);
    auto r = build_xmeml(p, sources, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), zo_contracts::ToolError("source_missing", "原片不存在").with_details("B"));
  }
  {
    SCOPED_TRACE("clip covering no frame");
    Project q = p;
    // 10 ms ends at (300,000,000 + 500,500,000) / 1,001,000,000, which rounds down to frame 0, the
    // clip's own start. About 16.7 ms would be needed to reach frame 1.
    q.timeline.clips = {clip("c1", "A", 0, 0, 10'000)};
    auto r = build_xmeml(q, sample_sources(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_range");
  }
  {
    SCOPED_TRACE("asset of unknown size is written unscaled, a zero side left out");
    Project q = p;
    q.assets[0].info.width = 0;
    q.assets[0].info.height = 0;
    // With no height to compare, B is fitted by width alone: 1920/1280 = 150%.
    q.assets[2].info.height = 0;
    auto r = build_xmeml(q, sample_sources(), std::nullopt);
    ASSERT_TRUE(r.has_value());
    const Document doc(*r);
    const std::string v = "/xmeml/sequence/media/video/track/clipitem";
    EXPECT_EQ(doc.at(v + "[1]/filter/effect[effectid='basic']/parameter/value"), "100.0000");
    EXPECT_EQ(doc.at(v + "[4]/filter/effect[effectid='basic']/parameter/value"), "150.0000");
  }
  {
    // 1440 x 1080 of pixels 4:3 wide (HDV) shows 1920 x 1080: fitted by its width into a portrait
    // sequence, and its file described at that size.
    SCOPED_TRACE("non-square pixels at their display size");
    Project q = p;
    q.timeline.output.width = 1080;
    q.timeline.output.height = 1920;
    q.assets[0].info.width = 1440;
    q.assets[0].info.height = 1080;
    // The shown width is 1440 × 4/3 = 1920, so the scale is 1080/1920 = 56.25%. Using the stored
    // width would give 75%.
    q.assets[0].info.sample_aspect_ratio = zo_contracts::Rational{4, 3};
    auto r = build_xmeml(q, sample_sources(), std::nullopt);
    ASSERT_TRUE(r.has_value());
    const Document doc(*r);
    const std::string v = "/xmeml/sequence/media/video/track/clipitem";
    EXPECT_EQ(doc.at(v + "[1]/filter/effect[effectid='basic']/parameter/value"), "56.2500");
    EXPECT_EQ(doc.at(v + "[1]/file/media/video/samplecharacteristics/width"), "1920");
    EXPECT_EQ(doc.at(v + "[1]/file/media/video/samplecharacteristics/height"), "1080");
  }
  {
    SCOPED_TRACE("a file frame rate of 0/0 still gets a timebase");
    Project q = p;
    // Neither part can be used to work out a rate, so the expected timebase is the smallest whole
    // one, 1, and the export still succeeds.
    q.assets[0].info.frame_rate = zo_contracts::Rational{0, 0};
    auto r = build_xmeml(q, sample_sources(), std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Document(*r).at("/xmeml/sequence/media/video/track/clipitem[1]/file/rate/timebase"), "1");
  }
}

}  // namespace
