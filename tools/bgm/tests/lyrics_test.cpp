/*
 * Pins down how lyrics text becomes timed lines: which of three forms a text is read as, what
 * times each line gets, and which texts are refused with which message. Two tests are tables in
 * which each row feeds one text to the code and compares the whole result, so a new case is one
 * more row. A third test cuts parsed lines to a time range. Times are in microseconds throughout,
 * and the tests share only constants and small builders of expected values, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zo_bgm/lyrics_ext.hpp"

namespace {
using namespace zo_contracts::bgm;
namespace lyrics = zo_bgm::lyrics;

// Compared character by character with the refusal's message, so rewording one in the parser means
// changing it here too.
const std::string kEmpty = "歌词内容为空", kBadTime = "字幕时间格式无效，应为 00:00:05,640 --> 00:00:11,640",
                  kBackwards = "字幕的结束时间早于开始时间", kNoLines = "没有读到任何歌词行",
                  kTooMany = "歌词行数过多";

// Builds the inputs on either side of the line limit, 600 accepted and 601 refused. Zero or a
// negative n gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Plain lyrics carry no times, so both ends of every line stay 0. A negative n would turn into a
// huge size in the cast.
std::vector<LyricLine> plain_lines(const std::string& text, int n) {
  return std::vector<LyricLine>(static_cast<std::size_t>(n), LyricLine{0, 0, text});
}

// Expected result for n tags of time zero before one text. n must be at least 1, because back() on
// an empty vector is undefined.
std::vector<LyricLine> lrc_zero_lines(int n) {
  std::vector<LyricLine> out(static_cast<std::size_t>(n), LyricLine{0, 0, "x"});
  // Each line ends where the next one starts, here 0, but the last has no successor and gets four
  // seconds: 0 + 4'000'000.
  out.back().end_us = 4'000'000;
  return out;
}

// An arrow anywhere makes the text SubRip, otherwise a readable time tag makes it LRC, and
// anything else is plain. LRC repeats the text once per tag and sorts by start: tags at 1, 5.5, 20
// and 10 s give starts 1, 5.5, 10, 20 and ends 5.5, 10, 20, 24. The line limit therefore counts
// tags, not text lines. Minutes may be fractional, so 0.5:75 is 30 + 75 = 105 s.
TEST(Lyrics, ParseRecognisesTheFormAndReadsTheLines) {
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:04,000\nHello\nworld\n\n2\n00:00:05,000 --> 00:00:06,500 X1:10\nBye\n";
  // Shared by the row with plain newlines and the one with CR LF and leading marks, which must
  // read alike. Text lines of a block are joined by a space, and what follows the end time, such
  // as X1:10, is ignored.
  const Lyrics srt_want{LyricsFormat::srt, {{1'000'000, 4'000'000, "Hello world"}, {5'000'000, 6'500'000, "Bye"}}};
  struct Row {
    const char* name;
    std::string text;
    std::optional<Lyrics> want;  // none: refused with `message`
    std::string message;
  } rows[] = {
      {"LRC with two tags on a line and a metadata line", "[00:01.00]A\n[00:05.50][00:20.00]B\n[ar:Singer]\n[00:10.00]C",
       Lyrics{LyricsFormat::lrc,
              {{1'000'000, 5'500'000, "A"},
               {5'500'000, 10'000'000, "B"},
               {10'000'000, 20'000'000, "C"},
               {20'000'000, 24'000'000, "B"}}},
       ""},
      {"LRC: blanks around and between tags", "  [00:01] \t[00:02]  hi  \n",
       Lyrics{LyricsFormat::lrc, {{1'000'000, 2'000'000, "hi"}, {2'000'000, 6'000'000, "hi"}}}, ""},
      {"LRC: a tag that is no time ends the tags", "[00:01][ar:x] hi",
       Lyrics{LyricsFormat::lrc, {{1'000'000, 5'000'000, "[ar:x] hi"}}}, ""},
      {"LRC: equal times keep their order", "[00:01]a\n[00:01]b",
       Lyrics{LyricsFormat::lrc, {{1'000'000, 1'000'000, "a"}, {1'000'000, 5'000'000, "b"}}}, ""},
      {"LRC: offsets are not applied", "[offset:+500]\n[00:01]a", Lyrics{LyricsFormat::lrc, {{1'000'000, 5'000'000, "a"}}},
       ""},
      {"LRC: fractional minutes, seconds past 59", "[0.5:75]x",
       Lyrics{LyricsFormat::lrc, {{105'000'000, 109'000'000, "x"}}}, ""},
      {"LRC: halves round away from zero", "[0:0.0000025]x", Lyrics{LyricsFormat::lrc, {{3, 4'000'003, "x"}}}, ""},
      {"LRC: lines without tags are left out", "intro\n[00:02]a\n", Lyrics{LyricsFormat::lrc, {{2'000'000, 6'000'000, "a"}}},
       ""},
      {"LRC: only a timed line without words", "[00:01.00]", std::nullopt, kNoLines},
      {"LRC: 600 tags", repeat("[0:0]", 600) + "x", Lyrics{LyricsFormat::lrc, lrc_zero_lines(600)}, ""},
      {"LRC: 601 tags", repeat("[0:0]", 601) + "x", std::nullopt, kTooMany},
      {"two colons are no time: plain", "[00:12:34]x", Lyrics{LyricsFormat::plain, {{0, 0, "[00:12:34]x"}}}, ""},
      {"a negative time is no time: plain", "[-1:30]x", Lyrics{LyricsFormat::plain, {{0, 0, "[-1:30]x"}}}, ""},
      {"metadata alone is plain", "[ar:Singer]\nHello",
       Lyrics{LyricsFormat::plain, {{0, 0, "[ar:Singer]"}, {0, 0, "Hello"}}}, ""},
      {"plain lines trimmed, blank ones dropped", "  first \n\n\u3000second\u3000\n",
       Lyrics{LyricsFormat::plain, {{0, 0, "first"}, {0, 0, "second"}}}, ""},
      {"600 plain lines", repeat("la\n", 600), Lyrics{LyricsFormat::plain, plain_lines("la", 600)}, ""},
      {"601 plain lines", repeat("la\n", 601), std::nullopt, kTooMany},
      {"SubRip", srt, srt_want, ""},
      {"SubRip with CR LF and byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" +
                                                    std::string("1\r\n00:00:01,000 --> 00:00:04,000\r\nHello\r\nworld\r\n"
                                                                "\r\n2\r\n00:00:05,000 --> 00:00:06,500 X1:10\r\nBye\r\n"),
       srt_want, ""},
      {"SubRip: lines before the timing line and blocks without one", "intro\n\nnote\n00:00:02.000-->00:00:03.000\nX",
       Lyrics{LyricsFormat::srt, {{2'000'000, 3'000'000, "X"}}}, ""},
      {"SubRip: sorted by start, ties in text order",
       "00:00:05,000 --> 00:00:06,000\nB\n\n00:00:01,000 --> 00:00:02,000\nA\n\n00:00:05,000 --> 00:00:07,000\nC",
       Lyrics{LyricsFormat::srt,
              {{1'000'000, 2'000'000, "A"}, {5'000'000, 6'000'000, "B"}, {5'000'000, 7'000'000, "C"}}},
       ""},
      {"SubRip: a block without text is skipped",
       "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
       Lyrics{LyricsFormat::srt, {{3'000'000, 4'000'000, "B"}}}, ""},
      {"SubRip: end equal to start", "00:00:03,000 --> 00:00:03,000\nB",
       Lyrics{LyricsFormat::srt, {{3'000'000, 3'000'000, "B"}}}, ""},
      {"SubRip: a bad timing line without text still refuses",
       "00:00:01,000 --> soon\n\n00:00:03,000 --> 00:00:04,000\nB", std::nullopt, kBadTime},
      {"SubRip: no word after the arrow", "00:00:01,000 -->\nA", std::nullopt, kBadTime},
      {"SubRip: two-part timestamp", "00:01,000 --> 00:00:02,000\nA", std::nullopt, kBadTime},
      {"arrow in LRC text makes it SubRip", "[00:01.00]A --> B", std::nullopt, kBadTime},
      {"SubRip: end before start", "00:00:04,000 --> 00:00:03,000\nA", std::nullopt, kBackwards},
      {"SubRip: end before start refuses even without text", "00:00:04,000 --> 00:00:03,000", std::nullopt,
       kBackwards},
      {"SubRip: the first failure ends the reading", "00:00:04,000 --> 00:00:03,000\nA\n\n00:00:01,000 --> x\nB",
       std::nullopt, kBackwards},
      {"SubRip: only blocks without text", "00:00:01,000 --> 00:00:02,000\n", std::nullopt, kNoLines},
      {"empty", "", std::nullopt, kEmpty},
      {"marks, carriage returns and blanks only", "\xEF\xBB\xBF \r\n\t\u3000\r", std::nullopt, kEmpty},
  };
  for (const auto& r : rows) {
    // The assertions below are shared by every row, so the trace is what names the failing one.
    SCOPED_TRACE(r.name);
    auto got = lyrics::parse(r.text);
    if (r.want) {
      // ASSERT leaves the test at once, since reading *got from a refusal would be invalid; the
      // later rows then do not run. EXPECT lets the loop go on.
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), zo_contracts::ToolError("invalid_lyrics", r.message));
    }
  }
}

// Each text goes to both readers, and no value means that reader rejects it. LRC takes two parts,
// SubRip three: 00:12:34 is only SubRip, 12 * 60 + 34 = 754 s. A negative total is rejected but a
// negative part may pass: -1:60:05 is -3600 + 3600 + 5 = 5 s.
TEST(Lyrics, TimeTags) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> lrc, srt;
  } rows[] = {
      {"00:01.00", 1'000'000, std::nullopt},
      {" 00 : 01.5 ", 1'500'000, std::nullopt},
      {"0:75", 75'000'000, std::nullopt},
      {"1e1:0", 600'000'000, std::nullopt},
      {"-0:0", 0, std::nullopt},
      {"00:12:34", std::nullopt, 754'000'000},
      {"ar:Singer", std::nullopt, std::nullopt},
      {"offset:+500", std::nullopt, std::nullopt},
      {"15", std::nullopt, std::nullopt},
      {"inf:0", std::nullopt, std::nullopt},
      {"nan:0", std::nullopt, std::nullopt},
      {"00:00:05,640", std::nullopt, 5'640'000},
      {" 00:00:05.640\t", std::nullopt, 5'640'000},
      {"01:00:00", std::nullopt, 3'600'000'000},
      {"00:05,640", std::nullopt, std::nullopt},
      {"00: 00:05", std::nullopt, std::nullopt},
      {"00:00:05,640,1", std::nullopt, std::nullopt},
      {"0:0:0:1", std::nullopt, std::nullopt},
      {"00:00:-1", std::nullopt, std::nullopt},
      {"-1:60:05", std::nullopt, 5'000'000},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(lyrics::lrc_time_us(r.text), r.lrc);
    EXPECT_EQ(lyrics::srt_time_us(r.text), r.srt);
  }
}

// Kept lines are clipped to the range and shifted so that its start becomes 0. For 5 s to 12 s,
// "a" from 1 to 5.5 becomes 0 to 0.5, and "c" from 10 to 20 becomes 5 to 7. Lines that merely
// touch an edge are dropped: "before" ends exactly at 5 and "after" starts exactly at 12.
TEST(Lyrics, WithinCutsToTheRange) {
  const Lyrics timed{LyricsFormat::lrc,
                     {{0, 5'000'000, "before"},
                      {1'000'000, 5'500'000, "a"},
                      {5'500'000, 10'000'000, "b"},
                      {10'000'000, 20'000'000, "c"},
                      {12'000'000, 13'000'000, "after"}}};
  EXPECT_EQ(lyrics::within(timed, 5'000'000, 12'000'000),
            (Lyrics{LyricsFormat::lrc, {{0, 500'000, "a"}, {500'000, 5'000'000, "b"}, {5'000'000, 7'000'000, "c"}}}));
  // Untimed lines sit at 0 to 0, outside this range, so cutting them like timed ones would lose
  // them all; plain lyrics come back unchanged.
  const Lyrics plain{LyricsFormat::plain, {{0, 0, "la"}, {0, 0, "di"}}};
  EXPECT_EQ(lyrics::within(plain, 5'000'000, 12'000'000), plain);
  // Times read from a stored song far from the range saturate instead of wrapping.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Lyrics far{LyricsFormat::srt, {{0, kMax, "far"}}};
  // Shifting by a start of -2 adds 2: the line's start becomes 2, while its end would pass the
  // largest 64-bit value and stays there.
  EXPECT_EQ(lyrics::within(far, -2, kMax), (Lyrics{LyricsFormat::srt, {{2, kMax, "far"}}}));
}

}  // namespace
