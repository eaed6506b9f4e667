/*
 * Checks the song records and two calculations on songs. The form tables cover the defaults, enum
 * spellings and errors of BgmAsset and Lyrics. The other tests cut timed lyrics to a window of the
 * song and derive a duration in microseconds from the size of a WAV file.
 */
#include <gtest/gtest.h>

#include "zo_contracts/bgm/song.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::bgm;
using zo_test::check_forms;

// This is the written form of a song that has only its required fields. Missing optional fields
// come back as null and topics as an empty list, whereas source_path and source_key are left out
// when absent.
const std::string kMinimal =
    R"({"id":"s1","source":"file","title":"t","source_url":null,"topics":[],"duration_us":5000000,)"
    R"("file":"artifacts/p1/bgm/s1/audio.wav","original_file":null,"analysis":null,"lyrics":null})";

TEST(BgmAsset, Forms) {
  // The length in an array error is the position of the first required element that is missing,
  // not the number given. For three elements, source_url and topics at positions 3 and 4 take
  // defaults, so the error names duration_us's position, 5. A plain enum may be spelled as a
  // string or as an object holding null.
  check_forms<BgmAsset>({
      {R"({"id":"s1","source":"file","title":"t","duration_us":5000000,"file":"artifacts/p1/bgm/s1/audio.wav"})",
       kMinimal},
      {R"({"id":"s1","source":{"file":null},"title":"t","source_url":null,"duration_us":5000000,)"
       R"("file":"artifacts/p1/bgm/s1/audio.wav","extra":1})",
       kMinimal},
      {R"(["s1","file","t",null,[],5000000,"artifacts/p1/bgm/s1/audio.wav"])", kMinimal},
      {R"(["s1","file","t",null,[],5000000])", "invalid length 6, expected struct BgmAsset with 12 elements"},
      {R"(["s1","file","t"])", "invalid length 5, expected struct BgmAsset with 12 elements"},
      {R"({"id":"s1","source":"File","title":"t","duration_us":5,"file":"f"})",
       "unknown variant `File`, expected `douyin` or `file`"},
      {R"({"id":"s1","source":"file","title":"t","duration_us":5.0,"file":"f"})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"id":"s1","source":"file","title":"t","topics":null,"duration_us":5,"file":"f"})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"s1","source":"file","title":"t","duration_us":5,"file":"f","analysis":{}})",
       "invalid type: map, expected a string"},
      {R"({"id":"s1","source":"file","title":"t","duration_us":5})", "missing field `file`"},
      {R"({"id":"s","source":"douyin","title":"抖音音频","source_url":"https://v.douyin.com/x","topics":["a"],)"
       R"("duration_us":-1,"file":"a/p/bgm/s/audio.wav","original_file":"a/p/bgm/s/original.m4a",)"
       R"("analysis":"a/p/bgm/s/beats.json","lyrics":{"format":"plain","lines":[{"start_us":0,"end_us":0,"text":"l"}]}})",
       R"({"id":"s","source":"douyin","title":"抖音音频","source_url":"https://v.douyin.com/x","topics":["a"],)"
       R"("duration_us":-1,"file":"a/p/bgm/s/audio.wav","original_file":"a/p/bgm/s/original.m4a",)"
       R"("analysis":"a/p/bgm/s/beats.json","lyrics":{"format":"plain","lines":[{"start_us":0,"end_us":0,"text":"l"}]}})"},
      // A song converted from a local file keeps that file's path and key; older songs have neither.
      {R"({"id":"s1","source":"file","title":"t","duration_us":5000000,"file":"artifacts/p1/bgm/s1/audio.wav",)"
       R"("source_path":"/m/a.mp3","source_key":{"size":9,"modified_ms":7,"mark":"inode 1 on device 2, changed 3.000000004"}})",
       kMinimal.substr(0, kMinimal.size() - 1) +
           R"(,"source_path":"/m/a.mp3","source_key":{"size":9,"modified_ms":7,"mark":"inode 1 on device 2, changed 3.000000004"}})"},
      {R"({"id":"s1","source":"file","title":"t","duration_us":5,"file":"f","source_key":{"size":9}})",
       "missing field `modified_ms`"},
  });
}

TEST(Lyrics, Forms) {
  check_forms<Lyrics>({
      {R"({"format":"srt","lines":[]})", R"({"format":"srt","lines":[]})"},
      {R"({"format":"lrc"})", "missing field `lines`"},
      {R"({"format":"txt","lines":[]})", "unknown variant `txt`, expected one of `srt`, `lrc`, `plain`"},
      {R"(["lrc",[[1,2,"a"]]])", R"({"format":"lrc","lines":[{"start_us":1,"end_us":2,"text":"a"}]})"},
      {R"(["lrc",[[1,2]]])", "invalid length 2, expected struct LyricLine with 3 elements"},
  });
}

TEST(Lyrics, Within) {
  // The window runs from 10 s to 20 s, and kept lines are clipped to it and shifted to start at
  // zero. Line b, 9 to 12 s, becomes 0 to 2 s; a ended earlier, and d starts exactly at the
  // excluded end.
  const Lyrics timed{LyricsFormat::lrc,
                     {{0, 5'000'000, "a"}, {9'000'000, 12'000'000, "b"}, {12'000'000, 14'000'000, "c"},
                      {20'000'000, 25'000'000, "d"}}};
  EXPECT_EQ(lyrics_within(timed, 10'000'000, 20'000'000),
            (Lyrics{LyricsFormat::lrc, {{0, 2'000'000, "b"}, {2'000'000, 4'000'000, "c"}}}));
  // Plain lyrics carry no timing, so they pass through whole whatever the window is.
  const Lyrics plain{LyricsFormat::plain, {{0, 0, "x"}, {0, 0, "y"}}};
  EXPECT_EQ(lyrics_within(plain, 10'000'000, 20'000'000), plain);
}

TEST(WavDuration, FromTheFileSize) {
  EXPECT_EQ(wav_duration_us(0), 0);
  EXPECT_EQ(wav_duration_us(44), 0);
  // After the first 44 bytes, 192,000 bytes make one second and fractions are cut off: 191,999
  // bytes give 999,994.79, hence 999,994. Sizes up to 44 give zero rather than wrapping below it,
  // and a result too large for int64 stops at its maximum.
  EXPECT_EQ(wav_duration_us(44 + 192'000), 1'000'000);
  EXPECT_EQ(wav_duration_us(44 + 191'999), 999'994);
  EXPECT_EQ(wav_duration_us(44 + 192'000 * 90 + 1), 90'000'005);
  EXPECT_EQ(wav_duration_us(UINT64_MAX), INT64_MAX);
}

}  // namespace
