// The quality rules on hand-written inputs: options and filter texts, the detector lines of the
// log, the frozen-span check on made-up thumbnails, the metric judgement and re-judging.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zo_quality/judge.hpp"
#include "zo_quality/quality.hpp"
#include "zo_quality/spans.hpp"

namespace {

using namespace zo_quality;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::QualityIssue;
using zo_contracts::analysis::QualityOptions;
using zo_contracts::analysis::QualityResult;

// Feeds hand-written inputs through the quality rules and compares what comes back with expected
// text, spans and thumbnail times. The data follows the order of the real work: options become a
// filter text, log text becomes black issues and frozen spans, spans are classified through a
// thumbnail callback, metric points are judged, and a stored document is judged again. Issues are
// flattened to one line of text, so a comparison covers kind, range, value, threshold, severity
// and order at once. The tables run row by row under SCOPED_TRACE, so a failure names its row.
// Times are whole microseconds unless they stand in log text, which has seconds.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// NaN and infinity need rows of their own because they slip past different checks: an ordered
// comparison with NaN is false, so "refuse when below 0 or above 1" lets it through, while
// infinity passes a check that has only a lower bound.
constexpr double kInf = std::numeric_limits<double>::infinity();

// "kind start..end value threshold severity", the value "-" when absent.
std::string describe(const QualityIssue& i) {
  // fmt writes the shortest form of a number, so a threshold of 24 reads "24" and one of 7.5 reads
  // "7.5"; the expected strings depend on that. A severity other than hard reads as "soft".
  return fmt::format("{} {}..{} {} {} {}", i.kind, i.range.start_us, i.range.end_us,
                     i.value ? fmt::format("{}", *i.value) : "-", i.threshold,
                     i.severity == IssueSeverity::hard ? "hard" : "soft");
}

// Keeps the order and the count of the issues, so comparing two of these lists also catches a
// missing, doubled or reordered issue.
std::vector<std::string> describe(const std::vector<QualityIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(describe(i));
  return out;
}

// Sets only the id, the kind and the duration; the other fields keep their defaults. A rule that
// starts to read another field needs it filled in here.
MediaAsset asset_of(MediaKind kind, std::int64_t duration_us) {
  MediaAsset a;
  a.id = "asset-1";
  a.info.kind = kind;
  a.info.duration_us = duration_us;
  return a;
}

TEST(QualityFilter, OptionsAndTexts) {
  // The same text is expected whichever option is out of range, so a row shows that a value is
  // refused, not which check refused it. It is put together like the actual value below: code, a
  // space, message.
  const std::string refused = "invalid_analysis 画质阈值无效";
  // Starts from default options and hands them to the row's change by reference, so a row spells
  // out only what differs from the defaults. A changed default therefore reaches the other rows
  // too.
  auto with = [](auto change) {
    QualityOptions o;
    change(o);
    return o;
  };
  struct Row {
    const char* name;
    QualityOptions options;
    MediaKind kind;
    std::string want;  // the filter text, or code and message
  };
  // In the select expression the plus works as "or": the first frame passes because
  // prev_selected_t is still NaN, later ones once 1 s has gone by. Frames at 0, 0.4, 0.8 and 1.2 s
  // leave 0 and 1.2. Its place matters: blackdetect and freezedetect stand before it and see the
  // full stream, blurdetect and signalstats only the thinned one. A photo gets just the last two.
  const Row rows[] = {
      {"defaults",
       {},
       MediaKind::video,
       "blackdetect=d=0.5:pix_th=0.1:pic_th=0.98,freezedetect=n=0.001:d=2,"
       "select='isnan(prev_selected_t)+gte(t-prev_selected_t,1)',blurdetect,signalstats"},
      {"photo", {}, MediaKind::image, "blurdetect,signalstats"},
      {"numbers without exponent", with([](auto& o) {
         // The default text of 1e-7 would be "1e-07"; the expected filter spells it out as
         // 0.0000001. Whole numbers come without a fraction, 1 and 0.
         o.black_min_seconds = 1e-7;
         o.freeze_min_seconds = 12.25;
         o.black_ratio = 1;
         o.black_pixel_threshold = 0;
       }),
       MediaKind::video,
       "blackdetect=d=0.0000001:pix_th=0:pic_th=1,freezedetect=n=0.001:d=12.25,"
       "select='isnan(prev_selected_t)+gte(t-prev_selected_t,1)',blurdetect,signalstats"},
      {"bounds accepted", with([](auto& o) {
         // The limits themselves are allowed: 0 for the ratio, the dark luma and the blur
         // threshold, 255 for the bright luma. Dark must still lie strictly below bright, as the
         // refused row with both at 100 shows.
         o.black_ratio = 0;
         o.dark_luma = 0;
         o.bright_luma = 255;
         o.blur_threshold = 0;
         // Negative zero compares equal to 0, so a "less than 0" check accepts it.
         o.freeze_noise = -0.0;
       }),
       MediaKind::image, "blurdetect,signalstats"},
      {"black_min_seconds 0", with([](auto& o) { o.black_min_seconds = 0; }), MediaKind::video, refused},
      {"freeze_min_seconds negative", with([](auto& o) { o.freeze_min_seconds = -1; }), MediaKind::video, refused},
      {"dark equal to bright", with([](auto& o) { o.dark_luma = o.bright_luma = 100; }), MediaKind::video, refused},
      {"freeze_noise above 1", with([](auto& o) { o.freeze_noise = 1.0000001; }), MediaKind::video, refused},
      {"black_ratio NaN", with([](auto& o) { o.black_ratio = kNan; }), MediaKind::video, refused},
      {"bright above 255", with([](auto& o) { o.bright_luma = 255.5; }), MediaKind::video, refused},
      {"blur negative", with([](auto& o) { o.blur_threshold = -0.1; }), MediaKind::video, refused},
      {"blur infinite", with([](auto& o) { o.blur_threshold = kInf; }), MediaKind::image, refused},
      {"dark negative", with([](auto& o) { o.dark_luma = -1; }), MediaKind::image, refused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The options are checked for a photo as well: the image rows with an infinite blur threshold
    // or a negative dark luma are refused, although a photo's filter text contains none of these
    // numbers.
    auto got = filter(asset_of(r.kind, 5'000'000), r.options);
    // Both outcomes become one string, so a row that is wrongly accepted prints the filter text it
    // got, and one wrongly refused prints the error.
    EXPECT_EQ(got ? *got : got.error().code + " " + got.error().message, r.want);
    if (!got) {
      EXPECT_EQ(got.error().details, std::nullopt);
    }
  }
}

TEST(QualityLog, BlackLines) {
  struct Row {
    const char* name;
    std::string log;
    std::vector<std::string> want;
  };
  // A span counts only when both its start and its end parse as numbers. Seconds are scaled and
  // rounded: 0.0000025 s is 2.5 µs and becomes 3, 3.0000005 s becomes 3000001. With start 5 and
  // end 4 the start is pulled back to the end, giving 4000000..4000000. 1e300 has to be clamped
  // before the conversion, since casting a double outside the int64 range is undefined behaviour.
  const Row rows[] = {
      {"one span", "[blackdetect @ 0x1] black_start:1 black_end:2.5 black_duration:1.5\n",
       {"black 1000000..2500000 - 0.98 hard"}},
      {"two lines in log order, carriage returns dropped",
       "frame=1 fps=0\r[blackdetect @ 0x1] black_start:4 black_end:5 black_duration:1\r\n"
       "[blackdetect @ 0x1] black_start:0 black_end:0.5 black_duration:0.5",
       {"black 4000000..5000000 - 0.98 hard", "black 0..500000 - 0.98 hard"}},
      {"no end adds nothing", "[blackdetect @ 0x1] black_start:3\n", {}},
      {"an end word that is no number adds nothing", "black_start:3 black_end:x\n", {}},
      {"halves round away from zero", "black_start:0.0000025 black_end:3.0000005\n", {"black 3..3000001 - 0.98 hard"}},
      {"an end before the start is drawn to an empty range", "black_start:5 black_end:4\n",
       {"black 4000000..4000000 - 0.98 hard"}},
      {"seconds past the int64 range saturate", "black_start:1e300 black_end:1e300\n",
       {"black 9223372036854775807..9223372036854775807 - 0.98 hard"}},
      {"no detector lines (a photo)", "Input #0, image2, from 'file:x.jpg':\n", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // With default options the threshold column is the default black ratio, 0.98, and the value
    // column stays "-" because a black span carries no measured value.
    EXPECT_EQ(describe(black_issues(r.log, QualityOptions{})), r.want);
  }
}

TEST(QualityLog, FrozenSpans) {
  struct Row {
    const char* name;
    std::string log;
    std::vector<FrozenSpan> want;
  };
  // Starts and ends are paired by position, not by time. In the surplus row the only start, 2 s,
  // takes the first end, 1 s, and the end at 3 s is dropped, so a span may end before it starts.
  const Row rows[] = {
      {"start and end",
       "[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 1.9\n"
       "[freezedetect @ 0x1] lavfi.freezedetect.freeze_duration: 3.1\n"
       "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 5\n",
       {{1'900'000, 5'000'000}}},
      {"the video ends frozen: the span ends at the duration",
       "lavfi.freezedetect.freeze_start: 1\nlavfi.freezedetect.freeze_end: 3\nlavfi.freezedetect.freeze_start: 6\n",
       {{1'000'000, 3'000'000}, {6'000'000, 8'000'000}}},
      {"surplus ends ignored", "freeze_end: 1\nfreeze_start: 2\nfreeze_end: 3\n", {{2'000'000, 1'000'000}}},
      {"none", "frame=  10 fps=0.0\n", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The 8 s duration closes a start that has no end of its own, as for the start at 6 s in the
    // second row.
    EXPECT_EQ(frozen_spans(r.log, 8'000'000), r.want);
  }
}

// Made-up pictures: `level(t)` is the grey of a flat thumbnail at t, -1 a thumbnail that cannot
// be taken, -2 one of another size, -3 and -4 grey 100 with some bytes off by one (a mean
// difference of 0.875 and of 1).
TEST(QualityFreezeCheck, ClassifyTable) {
  using Level = std::function<int(std::int64_t)>;
  struct Row {
    const char* name;
    FrozenSpan span;
    std::int64_t duration_us;
    Level level;
    SpanKind want;
    std::vector<std::int64_t> taken;  // the thumbnail times asked for, in order
  };
  const Level frozen = [](std::int64_t) { return 100; };
  // Frames never repeat exactly but stay within one grey level.
  const Level flicker = [](std::int64_t t) { return 100 + static_cast<int>((t / 100'000) % 2); };
  // The expected times trace the path. The start is compared with the picture 0.5 s later; if they
  // match, the middle pair decides on a freeze, otherwise samples are held against the start. The
  // flicker changes every 0.1 s, so a 0.5 s step lands on the other grey: 100 at 1'000'000, 101 at
  // 1'500'000. A mean difference below 1 is the same picture, 1 is still, 2 is change. Times stop
  // 50 ms before the video's end, hence 9'950'000 for 10 s, and never go below 0.
  const Row rows[] = {
      {"repeated at the start and in the middle", {1'000'000, 4'000'000}, 10'000'000, frozen, SpanKind::freeze,
       {1'000'000, 1'500'000, 2'500'000, 3'000'000}},
      {"near still: probe differs, samples inside the end, window end and each 10 s",
       {1'000'000, 4'000'000}, 10'000'000, flicker, SpanKind::still,
       {1'000'000, 1'500'000, 3'500'000, 9'950'000, 3'500'000}},
      {"a long near still samples every 10 s", {0, 25'000'000}, 60'000'000, flicker, SpanKind::still,
       {0, 500'000, 24'500'000, 24'500'000, 10'000'000, 20'000'000}},
      {"a long near still ended by a change inside the video", {5'000'000, 25'000'000}, 60'000'000,
       [](std::int64_t t) { return t < 25'000'000 ? 100 + static_cast<int>((t / 100'000) % 2) : 180; },
       SpanKind::still, {5'000'000, 5'500'000, 24'500'000, 24'500'000, 15'000'000}},
      {"a short span samples no earlier than its middle", {1'000'000, 1'300'000}, 10'000'000, flicker,
       SpanKind::still, {1'000'000, 1'300'000, 1'150'000, 9'950'000, 1'150'000}},
      {"coding noise below one grey level repeats the picture", {1'000'000, 4'000'000}, 10'000'000,
       [](std::int64_t t) { return t == 1'500'000 || t == 3'000'000 ? -3 : 100; }, SpanKind::freeze,
       {1'000'000, 1'500'000, 2'500'000, 3'000'000}},
      {"one grey level is not the same picture", {1'000'000, 4'000'000}, 10'000'000,
       [](std::int64_t t) { return t == 1'500'000 ? -4 : 100; }, SpanKind::still,
       {1'000'000, 1'500'000, 3'500'000, 9'950'000, 3'500'000}},
      {"changes 5 s after the start: the sample 10 s on differs",
       {2'000'000, 5'000'000}, 30'000'000,
       [](std::int64_t t) { return t < 7'000'000 ? 100 + static_cast<int>((t / 100'000) % 2) : 180; },
       SpanKind::none, {2'000'000, 2'500'000, 4'500'000, 12'000'000}},
      {"start repeats, middle differs, then a change", {1'000'000, 4'000'000}, 10'000'000,
       [](std::int64_t t) { return t < 3'000'000 ? 100 : 103; }, SpanKind::none,
       {1'000'000, 1'500'000, 2'500'000, 3'000'000, 3'500'000}},
      {"a difference of exactly two grey levels is change", {1'000'000, 4'000'000}, 10'000'000,
       [](std::int64_t t) { return t == 1'500'000 ? 101 : (t == 1'000'000 ? 100 : 102); }, SpanKind::none,
       {1'000'000, 1'500'000, 3'500'000}},
      {"a sample of another size is change", {1'000'000, 4'000'000}, 10'000'000,
       [](std::int64_t t) { return t == 3'500'000 ? -2 : 100 + static_cast<int>(t == 1'500'000); }, SpanKind::none,
       {1'000'000, 1'500'000, 3'500'000}},
      {"a thumbnail that cannot be taken makes a freeze", {1'000'000, 4'000'000}, 10'000'000,
       [](std::int64_t t) { return t == 9'950'000 ? -1 : 100 + static_cast<int>(t == 1'500'000); }, SpanKind::freeze,
       {1'000'000, 1'500'000, 3'500'000, 9'950'000}},
      {"ending at its start: straight to the stillness check", {3'000'000, 3'000'000}, 10'000'000, frozen,
       SpanKind::still, {3'000'000, 3'000'000, 9'950'000, 3'000'001}},
      {"a video shorter than 50 ms: every frame at 0", {10'000, 30'000}, 40'000, frozen, SpanKind::freeze,
       {0, 0, 0, 0}},
      {"times past the video are taken 50 ms before its end", {4'000'000, 9'000'000}, 5'000'000, flicker,
       SpanKind::still, {4'000'000, 4'500'000, 4'950'000, 4'950'000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::int64_t> taken;
    ThumbnailAt at = [&](std::int64_t t) -> zo_contracts::Result<Thumbnail> {
      // Noted before the answer is chosen, so a time whose thumbnail fails is in the list too. In
      // that row 9'950'000 is the last entry: nothing more is asked for after the failure.
      taken.push_back(t);
      int v = r.level(t);
      if (v == -1) return std::unexpected(zo_contracts::ToolError("media_error", "gone"));
      // Four bytes instead of eight, but the same grey as the start picture, so only the size can
      // make this a change.
      if (v == -2) return Thumbnail(4, 100);
      // Seven of eight bytes are one off, a mean of 0.875, which still counts as a repeat; with
      // all eight off the mean is 1 and it no longer does.
      if (v == -3) return Thumbnail{101, 101, 101, 101, 101, 101, 101, 100};
      if (v == -4) return Thumbnail(8, 101);
      return Thumbnail(8, static_cast<std::uint8_t>(v));
    };
    EXPECT_EQ(classify_span(r.span, r.duration_us, at), r.want);
    // Order and repeats count: the near still row asks for 3'500'000 twice and must list it twice.
    // Caching or reordering requests inside the check would alter these lists even where the
    // verdict stays the same.
    EXPECT_EQ(taken, r.taken);
  }
}

// A near still of hours is sampled over its first ten minutes only, and still counts as a still.
TEST(QualityFreezeCheck, LongSpanSamplesStayBounded) {
  // The LL suffix makes the product 64 bits wide; four hours are 14'400'000'000 µs, more than a
  // 32-bit int holds.
  const FrozenSpan span{0, 4 * 3600 * 1'000'000LL};
  std::int64_t latest_inner = 0;
  ThumbnailAt at = [&](std::int64_t t) -> zo_contracts::Result<Thumbnail> {
    // The sample 0.5 s before the span's end is left out of the maximum, because it is taken
    // however long the span is and would break the ten-minute bound.
    if (t != span.end_us - kProbeUs) latest_inner = std::max(latest_inner, t);
    // The grey at 0 and at 0.5 s differs by one level, which keeps the span from being settled as
    // a freeze and sends it on to the sampling this test is about.
    return Thumbnail(8, static_cast<std::uint8_t>(100 + (t / 100'000) % 2));
  };
  // The video runs 5 s past the span, so the limit near the video's end does not move any of the
  // span's own times.
  EXPECT_EQ(classify_span(span, span.end_us + 5'000'000, at), SpanKind::still);
  // At one sample per 10 s, four hours would take about 1440 thumbnails; ten minutes limits that
  // to about 60.
  EXPECT_LE(latest_inner, 10 * 60 * 1'000'000LL);
}

// Keeps the points in the order given, including several at one time, which the photo row with
// three points at 0 needs. A metric left out of a row is a missing key, not a 0.
std::vector<MetricPoint> points_of(std::initializer_list<std::pair<std::int64_t, std::map<std::string, double>>> rows) {
  std::vector<MetricPoint> out;
  for (const auto& [t, v] : rows) out.push_back(MetricPoint{t, v});
  return out;
}

// These are the metadata keys ffmpeg's blurdetect and signalstats attach to a frame, so they must
// match character for character.
constexpr const char* kBlur = "lavfi.blur";
constexpr const char* kYavg = "lavfi.signalstats.YAVG";
constexpr const char* kYhigh = "lavfi.signalstats.YHIGH";

TEST(QualityJudge, MetricTable) {
  struct Row {
    const char* name;
    std::vector<MetricPoint> points;
    bool image;
    std::int64_t duration_us;
    std::vector<std::string> want;
  };
  // Exposure limits are inclusive: a mean of 24 is dark and 232 is bright. Blur has to reach both
  // 7.5 and, in a video, 1.6 times the median; for 5 and 7.9 the upper middle is 7.9, so 12.64
  // would be needed. In the grouping row five of nine values are 1, the median is 1 and 7.5
  // decides. Three joined blurry points in a video are hard, while three dark ones stay soft. A
  // group reports its worst value and ends 1 s after its last point, but not past the duration.
  const Row rows[] = {
      {"no points", {}, false, 10'000'000, {}},
      {"exposure without blur values",
       points_of({{0, {{kYavg, 30}}}, {1'000'000, {{kYavg, 24}}}, {2'000'000, {{kYavg, 232}}}}), false, 10'000'000,
       {"underexposed 1000000..2000000 24 24 soft", "overexposed 2000000..3000000 232 232 soft"}},
      // Median of 3, 4, 5, 20 is 5 (the upper middle): blur needs 8 in a video.
      {"median of the clip",
       points_of({{0, {{kBlur, 3}, {kYavg, 100}}},
                  {1'000'000, {{kBlur, 4}, {kYavg, 100}}},
                  {2'000'000, {{kBlur, 20}, {kYavg, 100}, {kYhigh, 100}}},
                  {3'000'000, {{kBlur, 5}, {kYavg, 100}}}}),
       false, 10'000'000, {"blur 2000000..3000000 20 7.5 soft"}},
      {"below 1.6 times the median in a video",
       points_of({{0, {{kBlur, 5}, {kYavg, 100}}}, {1'000'000, {{kBlur, 7.9}, {kYavg, 100}}}}), false, 10'000'000, {}},
      {"a photo needs no median factor", points_of({{0, {{kBlur, 7.9}, {kYavg, 100}}}}), true, 0,
       {"blur 0..0 7.9 7.5 soft"}},
      // Five sharp frames keep the median at 1; of the blurry candidates only the one bright enough counts.
      {"dark or dull frames are not blurry",
       points_of({{0, {{kBlur, 1}, {kYavg, 100}}},
                  {500'000, {{kBlur, 1}, {kYavg, 100}}},
                  {1'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {2'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {3'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {10'000'000, {{kBlur, 30}, {kYavg, 54.9}}},
                  {20'000'000, {{kBlur, 30}, {kYavg, 100}, {kYhigh, 99}}},
                  {30'000'000, {{kBlur, 30}}},
                  {40'000'000, {{kBlur, 30}, {kYavg, 55}, {kYhigh, 100}}}}),
       false, 60'000'000, {"blur 40000000..41000000 30 7.5 soft"}},
      // Gaps of 1 s and 1.5 s join, 2.5 s does not; the first issue runs 1 s past its last point.
      {"grouping",
       points_of({{0, {{kBlur, 20}, {kYavg, 100}}},
                  {1'000'000, {{kBlur, 22}, {kYavg, 100}}},
                  {2'500'000, {{kBlur, 21}, {kYavg, 100}}},
                  {5'000'000, {{kBlur, 20}, {kYavg, 100}}},
                  {7'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {7'500'000, {{kBlur, 1}, {kYavg, 100}}},
                  {8'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {8'500'000, {{kBlur, 1}, {kYavg, 100}}},
                  {9'000'000, {{kBlur, 1}, {kYavg, 100}}}}),
       false, 10'000'000, {"blur 0..3500000 22 7.5 hard", "blur 5000000..6000000 20 7.5 soft"}},
      {"three points in a photo stay soft",
       points_of({{0, {{kBlur, 20}, {kYavg, 100}}}, {0, {{kBlur, 20}, {kYavg, 100}}}, {0, {{kBlur, 20}, {kYavg, 100}}}}),
       true, 0, {"blur 0..0 20 7.5 soft"}},
      {"ends at the duration", points_of({{9'500'000, {{kYavg, 10}}}}), false, 10'000'000,
       {"underexposed 9500000..10000000 10 24 soft"}},
      {"darkest and brightest of a group",
       points_of({{0, {{kYavg, 20}}}, {1'000'000, {{kYavg, 5}}}, {2'000'000, {{kYavg, 12}}},
                  {6'000'000, {{kYavg, 240}}}, {7'000'000, {{kYavg, 250}}}}),
       false, 10'000'000, {"underexposed 0..3000000 5 24 soft", "overexposed 6000000..8000000 250 232 soft"}},
      {"kinds in order: blur, dark, bright",
       points_of({{0, {{kYavg, 240}}},
                  {2'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {3'000'000, {{kBlur, 1}, {kYavg, 100}}},
                  {5'000'000, {{kYavg, 10}}},
                  {8'000'000, {{kBlur, 50}, {kYavg, 100}}}}),
       false,
       10'000'000,
       {"blur 8000000..9000000 50 7.5 soft", "underexposed 5000000..6000000 10 24 soft",
        "overexposed 0..1000000 240 232 soft"}},
      // A point past the probed duration gives an empty range at the duration, never one that ends first.
      {"points past the duration", points_of({{12'000'000, {{kYavg, 10}}}}), false, 10'000'000,
       {"underexposed 10000000..10000000 10 24 soft"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The thresholds in the expected lines, 7.5, 24 and 232, come from the default options, so
    // changing a default means changing these strings.
    EXPECT_EQ(describe(judge_metrics(r.points, QualityOptions{}, r.image, r.duration_us)), r.want);
  }
}

TEST(QualityCurrentIssues, RejudgesOlderDocuments) {
  QualityResult stored;
  // Judged with the defaults, the blur values 1, 9, 1 have a median of 1, so 9 passes both limits
  // and gives blur at 1 s; the mean luma of 20 lies under 24 and gives underexposed at 3 s.
  stored.metrics = points_of({{0, {{kBlur, 1}, {kYavg, 100}}},
                              {1'000'000, {{kBlur, 9}, {kYavg, 100}}},
                              {2'000'000, {{kBlur, 1}, {kYavg, 100}}},
                              {3'000'000, {{kYavg, 20}}}});
  // The range 0..1 s, the missing value and the threshold 1 mark an issue as stored. Judging the
  // metrics yields other numbers, so the output shows whether an issue was carried over or made
  // anew.
  auto issue = [](std::string kind, IssueSeverity s) {
    return QualityIssue{std::move(kind), {0, 1'000'000}, std::nullopt, 1, s};
  };
  // Judged under a custom blur threshold of 20 the 9 was no blur; with the defaults it is.
  stored.issues = {issue("still", IssueSeverity::soft), issue("black", IssueSeverity::hard),
                   issue("underexposed", IssueSeverity::soft), issue("freeze", IssueSeverity::hard)};
  const std::vector<std::string> as_stored = describe(stored.issues);
  // Black and freeze are carried over unchanged and in their stored order; the stored still and
  // underexposed are dropped. The issues judged from the metrics follow, so underexposed returns
  // with a new range, value and threshold.
  const std::vector<std::string> rejudged = {"black 0..1000000 - 1 hard", "freeze 0..1000000 - 1 hard",
                                             "blur 1000000..2000000 9 7.5 soft",
                                             "underexposed 3000000..4000000 20 24 soft"};
  struct Row {
    const char* name;
    zo_contracts::analysis::AnalysisTool tool;
    std::map<std::string, std::string> versions;
    std::vector<std::string> want;
  };
  using zo_contracts::analysis::AnalysisTool;
  // Only the algorithm entry decides whether stored issues are kept: the second row has the same
  // tool version but no algorithm and is judged again. A document of another tool gives no issues
  // even when its algorithm matches.
  const Row rows[] = {
      {"present rules: as stored", AnalysisTool::quality, {{"tool", "0.2.0"}, {"algorithm", "quality-v2"}}, as_stored},
      {"no algorithm: judged again", AnalysisTool::quality, {{"tool", "0.2.0"}}, rejudged},
      {"another algorithm: judged again", AnalysisTool::quality, {{"algorithm", "quality-v1"}}, rejudged},
      {"another tool", AnalysisTool::temporal, {{"algorithm", "quality-v2"}}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AnalysisDocument doc;
    doc.tool = r.tool;
    doc.versions = r.versions;
    // The payload type has to go with the tool set above. The result is copied in, so the rows all
    // start from the same stored issues.
    if (r.tool == AnalysisTool::quality) doc.data = stored;
    else doc.data = zo_contracts::analysis::TemporalResult{};
    // The asset supplies what judging again needs beside the metrics: its kind, as a video's blur
    // also depends on the median, and its duration, where ranges are cut off.
    EXPECT_EQ(describe(current_issues(doc, asset_of(MediaKind::video, 10'000'000))), r.want);
  }
}

}  // namespace
