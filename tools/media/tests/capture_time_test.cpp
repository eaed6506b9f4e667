/*
 * Holds tables for turning capture times into seconds since 1970 and back. Two kinds of seconds
 * occur: parse_capture_time gives UTC, while the wall clock functions count the digits as if they
 * were UTC and ignore the zone. So 12:34:56+0800 is kNoon - 28800 for the first and kNoon for the
 * others. Expected values are built from kNoon or from a day count times 86400.
 */
#include "zo_media/capture_time.hpp"

#include "zo_contracts/calendar.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zo_media;

// The day count of a date these tests use (always inside the range).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  return *zo_contracts::days_from_civil(y, m, d);
}

// 2023-05-06 12:34:56 UTC.
constexpr std::int64_t kNoon = 1683376496;

// An offset is taken away to reach UTC: +08:00 gives 04:34:56, and -0130 adds 5400 s. Fractions
// are cut and not rounded, so .999 still gives kNoon.
TEST(CaptureTime, ParseCaptureTimeTable) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // A month outside 1 to 12 or a day outside 1 to 31 is refused, but a day too many for its month
  // carries over: 31 February is 3 March in 2023 and 2 March in the leap year 2024. Hour 25
  // likewise becomes 01:00 of the next day, hence the extra 3600.
  const Row rows[] = {
      {"2023-05-06T12:34:56", kNoon},
      {"2023-05-06 12:34:56", kNoon},
      {"2023-05-06T12:34:56Z", kNoon},
      {"  2023-05-06T12:34:56Z\n", kNoon},
      {"\u30002023-05-06T12:34:56\u00a0", kNoon},
      {"2023-05-06T12:34:56+08:00", kNoon - 8 * 3600},
      {"2023-05-06T12:34:56+0800", kNoon - 8 * 3600},
      {"2023-05-06T12:34:56+08", kNoon - 8 * 3600},
      {"2023-05-06T12:34:56-0130", kNoon + 3600 + 1800},
      {"2023-05-06T12:34:56.123456Z", kNoon},
      {"2023-05-06T12:34:56.999", kNoon},
      {"2023:05:06 12:34:56", kNoon},
      {"2023-05-06X12:34:56", std::nullopt},
      {"2023-00-06T12:34:56", std::nullopt},
      {"2023-13-06T12:34:56", std::nullopt},
      {"2023-05-00T12:34:56", std::nullopt},
      {"2023-05-32T12:34:56", std::nullopt},
      {"2023-02-31 00:00:00", days_from_civil(2023, 3, 3) * 86400},
      {"2024-02-31 00:00:00", days_from_civil(2024, 3, 2) * 86400},
      {"2023-05-06 25:00:00", days_from_civil(2023, 5, 7) * 86400 + 3600},
      {"2023-05-06T12:34:5", std::nullopt},
      {"2023-05-06T12:34:56+8", std::nullopt},
      {"2023-05-06T12:34:56UTC", std::nullopt},
      {"2023-05-06T12:34:56z", std::nullopt},
      {"2023-05-06T12:34:56 +08:00", std::nullopt},
      {"+123-05-06T12:34:56", days_from_civil(123, 5, 6) * 86400 + 12 * 3600 + 34 * 60 + 56},
      {"1970-01-01T00:00:00", 0},
      {"1969-12-31T23:59:59", -1},
      {"2023-é5-06T12:34:56", std::nullopt},
      {"abcd-05-06T12:34:56", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_capture_time(row.text), row.want);
  }
}

TEST(CaptureTime, WallClockFromNameTable) {
  struct Row {
    std::string name;
    std::optional<std::int64_t> want;
  };
  // The date and time may touch or be split by one "_" or "-"; a space or a dot is refused. Digits
  // after the seconds are ignored. In 2020230506123456 a match from the first digit would give
  // month 23, so the search must go on to the third digit. Unlike the parser above, a name with
  // hour 24 or second 60 gives nothing, as such digits may be no time at all.
  const Row rows[] = {
      {"IMG_20230506_123456.jpg", kNoon},
      {"VID_20230506-123456789.mp4", kNoon},
      {"20230506123456.mov", kNoon},
      {"2020230506123456", kNoon},
      {"PXL_20230506_123456.TS.mp4", kNoon},
      {"视频_20230506_123456.mp4", kNoon},
      {"2023-05-06 12.34.56.png", std::nullopt},
      {"IMG_1234.JPG", std::nullopt},
      {"IMG_20230506_12345.jpg", std::nullopt},
      {"IMG_20230506 123456.jpg", std::nullopt},
      {"IMG_20230506.123456.jpg", std::nullopt},
      {"IMG_19990506_123456.jpg", std::nullopt},
      {"IMG_20231306_123456.jpg", std::nullopt},
      // Digits that are no time of day are not taken.
      {"IMG_20230506_996060.jpg", std::nullopt},
      {"IMG_20230506_240000.jpg", std::nullopt},
      {"IMG_20230506_236000.jpg", std::nullopt},
      {"IMG_20230506_235960.jpg", std::nullopt},
      {"IMG_20230506_235959.jpg", days_from_civil(2023, 5, 6) * 86400 + 86399},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wall_clock_from_name(row.name), row.want);
  }
}

TEST(CaptureTime, WallClockFromTextDropsTheZone) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The digits are kept as they stand: 04:34:56Z stays 04:34:56, eight hours before kNoon, and
  // -0700 changes nothing. A date without a time gives no clock.
  const Row rows[] = {
      {"2023-05-06T12:34:56+0800", kNoon},
      {"2023-05-06T04:34:56.000000Z", kNoon - 8 * 3600},
      {"  2023-05-06T12:34:56.5-0700  ", kNoon},
      {"2023-05-06", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(wall_clock_from_text(row.text), row.want);
  }
}

TEST(CaptureTime, WallClockPartsTable) {
  struct Row {
    std::int64_t seconds;
    std::string date, time;
  };
  // Second -1 needs division that rounds down: day -1 and second 86399 give 23:59 on the last day
  // of 1969, where rounding toward zero would stay on day 0. Seconds are dropped from the time,
  // and the year is padded to four digits.
  const Row rows[] = {
      {0, "1970-01-01", "00:00"},
      {-1, "1969-12-31", "23:59"},
      {days_from_civil(2000, 2, 29) * 86400, "2000-02-29", "00:00"},
      {kNoon, "2023-05-06", "12:34"},
      {days_from_civil(5, 1, 2) * 86400 + 9 * 3600 + 5 * 60, "0005-01-02", "09:05"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    auto [d, t] = wall_clock_parts(row.seconds);
    EXPECT_EQ(d, row.date);
    EXPECT_EQ(t, row.time);
  }
}

}  // namespace
