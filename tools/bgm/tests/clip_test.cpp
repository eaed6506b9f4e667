/*
 * Checks how a music clip is made and validated against a ten-second song. The table sends ranges
 * and gains through make_bgm_clip, mostly in pairs on either side of a limit, and compares the
 * whole clip or the exact refusal. A second test pins which refusal wins when several apply.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zo_bgm/bgm_clip_ext.hpp"

namespace {
using namespace zo_contracts::bgm;

TEST(BgmClip, MakeGivesStandardFadesOrTheFirstProblem) {
  BgmAsset song;
  song.id = "song-1";
  song.duration_us = 10'000'000;
  const std::string ok, range = "音频起止点必须在音频范围内，且终点晚于起点", gain = "音量增益需在 -60 到 +12 dB 之间",
                        fades = "淡入淡出时长无效";
  // A row with an empty message expects a clip. The two 500000 us fades need 1000000 us together,
  // so 800000 is refused and exactly 1000000 passes.
  struct Row {
    const char* name;
    std::int64_t in_us, out_us;
    double gain_db;
    std::string message;
  } rows[] = {
      {"whole song", 0, 10'000'000, 0.0, ok},
      {"live sound kept", 2'000'000, 8'000'000, -12.0, ok},
      {"stretch too short for two fades", 0, 800'000, 0.0, fades},
      {"stretch exactly two fades long", 3'000'000, 4'000'000, 0.0, ok},
      {"end 50 ms past the song", 0, 10'050'000, 0.0, ok},
      {"end 1 us further", 0, 10'050'001, 0.0, range},
      {"start equal to end fails on the range", 5'000'000, 5'000'000, 0.0, range},
      {"negative start", -1, 5'000'000, 0.0, range},
      {"gain -60", 0, 1'000'000, -60.0, ok},
      {"gain +12", 0, 1'000'000, 12.0, ok},
      {"gain just below -60", 0, 1'000'000, -60.000001, gain},
      {"gain just above +12", 0, 1'000'000, 12.000001, gain},
      {"gain NaN", 0, 1'000'000, std::nan(""), gain},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = zo_bgm::make_bgm_clip(song, r.in_us, r.out_us, r.gain_db);
    if (r.message.empty()) {
      // ASSERT leaves the test here, because *got may be read only when a value is present.
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, (BgmClip{"song-1", r.in_us, r.out_us, r.gain_db, 500'000, 500'000}));
      EXPECT_TRUE(zo_bgm::validate(*got, song).has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), zo_contracts::ToolError("invalid_bgm", r.message));
    }
  }
}

TEST(BgmClip, ValidateReportsTheSongMismatchFirst) {
  BgmAsset song;
  song.id = "song-1";
  song.duration_us = 10'000'000;
  // The range, gain and fades are invalid too, so the result depends on the id being compared
  // first.
  auto got = zo_bgm::validate(BgmClip{"song-2", -5, -9, std::nan(""), -1, -1}, song);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), zo_contracts::ToolError("invalid_bgm", "背景音乐与工程里的音频不一致"));
}

}  // namespace
