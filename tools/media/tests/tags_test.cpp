/*
 * Checks how a recording's wall clock and location are read from its JSON tags, and how frame
 * times and measurements are read from the text of ffmpeg's filters. The first three tests run
 * tables, tracing each row by its input so that a failure names it; the last two parse one
 * multi-line text each. Malformed input is expected to give an empty result or be passed over, not
 * to raise an error. The tests need no media file and share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include "zo_media/analysis.hpp"
#include "zo_media/analysis_text.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_media/frame_times.hpp"

namespace {

using namespace zo_media;
using zo_contracts::json::parse_value;
using zo_contracts::json::Value;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value tags(std::string_view text) { return *parse_value(text); }

// The QuickTime date beats creation_time, which beats date, whatever their order in the JSON. A
// number or unreadable text under one key lets the next key decide. The offset is dropped, not
// applied: 12:34:56+0800 is wanted as 12:34:56Z, not 04:34:56Z.
TEST(Tags, WallClockFromTagsTakesTheKeysInOrder) {
  struct Row {
    std::string json;
    std::optional<std::int64_t> want;
  };
  const std::int64_t noon = *parse_capture_time("2023-05-06T12:34:56Z");
  const std::int64_t four = *parse_capture_time("2023-05-06T04:34:56Z");
  const Row rows[] = {
      {R"({"creation_time":"2023-05-06T04:34:56.000000Z","com.apple.quicktime.creationdate":"2023-05-06T12:34:56+0800"})", noon},
      {R"({"creation_time":"2023-05-06T04:34:56.000000Z","date":"2023-05-06T12:34:56"})", four},
      {R"({"com.apple.quicktime.creationdate":42,"date":"2023-05-06T12:34:56"})", noon},
      {R"({"com.apple.quicktime.creationdate":"garbage","creation_time":"2023-05-06T04:34:56Z"})", four},
      {R"({"title":"x"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(wall_clock_from_tags(tags(row.json)), row.want);
  }
}

TEST(Tags, LocationFromIso6709Table) {
  struct Row {
    std::string json;
    // Latitude, longitude and the key they came from; empty when no key gives a usable position.
    std::optional<std::tuple<double, double, std::string>> want;
  };
  const Row rows[] = {
      {R"({"com.apple.quicktime.location.ISO6709":"+37.7858-122.4064+010.000/"})",
       std::tuple{37.7858, -122.4064, "com.apple.quicktime.location.ISO6709"}},
      {R"({"location":" -33.8688+151.2093/ "})", std::tuple{-33.8688, 151.2093, "location"}},
      {R"({"location":"+3747.15-12224.38/"})", std::nullopt},
      {R"({"location":"+91.0000+010.0000/","location-eng":"+45.5+010.25/"})", std::tuple{45.5, 10.25, "location-eng"}},
      {R"({"location":"+45.5000"})", std::nullopt},
      {R"({"location":"45.5+010.0"})", std::nullopt},
      {R"({"location":"+abc+010.0"})", std::nullopt},
      {R"({"location":12})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto got = location_from_tags(tags(row.json));
    // Stops the test on a mismatch, so past the next line both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->id, "metadata-location");
    EXPECT_DOUBLE_EQ(got->latitude, std::get<0>(*row.want));
    EXPECT_DOUBLE_EQ(got->longitude, std::get<1>(*row.want));
    EXPECT_EQ(got->source_tag, std::get<2>(*row.want));
  }
}

// The time is pts times the time base in microseconds: 3003 at 1/30000 gives 100100. An unreadable
// pts yields to a later one on the line, while pts_time alone does not count. No time base, a zero
// denominator or a result too large for 64 bits gives nothing.
TEST(AnalysisText, ExactTimeTable) {
  using zo_contracts::Rational;
  struct Row {
    std::string line;
    std::optional<Rational> tb;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {"frame:3 pts:3003 pts_time:0.1001", Rational{1, 30000}, 100100},
      {"n:   0 pts:      0 pts_time:0", Rational{1, 90000}, 0},
      {"n:1 pts:   -3003 pts_time:-0.1", Rational{1, 30000}, -100099},  // truncated toward zero
      {"pts:+15 x", Rational{1, 10}, 1500000},
      {"pts:abc pts:5", Rational{1, 10}, 500000},
      {"frame:3 pts:3003 pts_time:0.1001", std::nullopt, std::nullopt},
      {"frame:3 pts:3003 pts_time:0.1001", Rational{1, 0}, std::nullopt},
      {"pts_time:0.5", Rational{1, 10}, std::nullopt},
      {"pts:9223372036854775807", Rational{4294967295u, 1}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(exact_time_us(row.line, row.tb), row.want);
  }
}

TEST(AnalysisText, MetricPointsFromMetadataPrint) {
  // Values before the first frame line are dropped, a repeated key keeps its last value (17, not
  // 16.5), and nan or a word is skipped. The frame without a pts opens no point, so lavfi.late
  // joins the point at 100100.
  std::string text =
      "lavfi.early=1\n"
      "frame:0    pts:0       pts_time:0\r\n"
      "lavfi.signalstats.YAVG=16.5\n"
      "lavfi.signalstats.YAVG=17\n"
      "lavfi.bad=nan\n"
      "lavfi.word=abc\n"
      "frame:1    pts:3003    pts_time:0.1001\n"
      "lavfi.scd.score=0.25\n"
      "frame:2    pts:NOPTS   pts_time:NOPTS\n"
      "lavfi.late=2";
  auto with_tb = analysis::metric_points(text, zo_contracts::Rational{1, 30000});
  ASSERT_EQ(with_tb.size(), 2u);
  EXPECT_EQ(with_tb[0].source_time_us, 0);
  EXPECT_EQ(with_tb[0].values, (std::map<std::string, double>{{"lavfi.signalstats.YAVG", 17.0}}));
  EXPECT_EQ(with_tb[1].source_time_us, 100100);
  EXPECT_EQ(with_tb[1].values, (std::map<std::string, double>{{"lavfi.late", 2.0}, {"lavfi.scd.score", 0.25}}));
  // With no time base the printed pts_time is used instead: 0.1001 s gives the same 100100.
  auto without = analysis::metric_points(text, std::nullopt);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[1].source_time_us, 100100);
}

// Each line gives at most one value, the first after the key, so 3 is kept and 4 is not. The key
// may end a longer name, spaces may precede the number, and nan is left out.
TEST(AnalysisText, LogValuesReadTheWordAfterTheKey) {
  std::string log =
      "[blackdetect @ 0x1] black_start:0 black_end:1.5 black_duration:1.5\n"
      "[blackdetect @ 0x1] black_start:nan\r\n"
      "[freezedetect @ 0x2] lavfi.freezedetect.freeze_start: 2.25\n"
      "black_start:3 black_start:4\n";
  EXPECT_EQ(analysis::log_values(log, "black_start:"), (std::vector<double>{0, 3}));
  EXPECT_EQ(analysis::log_values(log, "black_end:"), (std::vector<double>{1.5}));
  EXPECT_EQ(analysis::log_values(log, "freeze_start:"), (std::vector<double>{2.25}));
}

}  // namespace
