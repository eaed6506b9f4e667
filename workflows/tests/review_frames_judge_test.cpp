// The pure parts of the frame checks: edge times, frame measurements, judging a cut, job lookup.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "zo_media/image_codec.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/review_frames/frames.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_workflows::review_frames;

// Sets just the source range, which is what the edge-time rows vary; id, asset and timeline start
// keep their defaults.
zo_contracts::Clip clip(std::int64_t in, std::int64_t out) {
  zo_contracts::Clip c;
  c.source_in_us = in;
  c.source_out_us = out;
  return c;
}

TEST(ReviewFramesEdgeTimes, HeadAndTailOfClips) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    std::int64_t in, out;
    bool image, head;
    std::vector<std::int64_t> want;
  };
  // Heads are sampled 50 ms and 200 ms after the in point, tails 200 ms and 50 ms before the out
  // point, in ascending order. The out point is exclusive, so a 100 ms head clamps 200,000 to
  // 99,999, and a 100 ms tail clamps its earlier time to 0. Times that clamp to the same value
  // appear once, as in the 1 us rows. A photo has the single time 0 whatever its range. The last
  // two rows sit at the limits of int64, where adding or subtracting the offsets must not wrap.
  const Row rows[] = {
      {"long head", 1'000'000, 5'000'000, false, true, {1'050'000, 1'200'000}},
      {"long tail", 1'000'000, 5'000'000, false, false, {4'800'000, 4'950'000}},
      {"100 ms head", 0, 100'000, false, true, {50'000, 99'999}},
      {"100 ms tail", 0, 100'000, false, false, {0, 50'000}},
      {"1 us head", 0, 1, false, true, {0}},
      {"1 us tail", 0, 1, false, false, {0}},
      {"photo head", 3'000'000, 9'000'000, true, true, {0}},
      {"photo tail", 3'000'000, 9'000'000, true, false, {0}},
      {"overflowing head", kMax - 10, kMax, false, true, {kMax - 10}},
      {"underflowing tail", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1,
       false, false, {std::numeric_limits<std::int64_t>::min()}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(edge_times(clip(r.in, r.out), r.image, r.head), r.want);
  }
}

// Dark and bright are shares of the frame's pixels from 0 to 1. Left at 0 they keep a frame from
// counting as black or white, however low or high its mean is.
FrameStats stats(double mean, double dark = 0, double bright = 0, double warmth = 0) {
  return FrameStats{mean, dark, bright, warmth};
}

TEST(ReviewFramesJudgeCut, FlagsComeBeforeJumps) {
  struct Row {
    const char* name;
    std::vector<FrameStats> before, after;
    std::vector<CutFinding> want;
  };
  // Flags come from single frames: one frame of mean 6 marks its side dark although the other has
  // 120. Jumps compare side averages: warmths -40 and -20 give -30, which is 60 away from 30. The
  // limits are inclusive, 80 for brightness (100 to 180) and 60 for warmth. Jump holds the
  // brightness flag, the tone flag, both means, then both warmths.
  const Row rows[] = {
      {"an empty side", {}, {stats(0, 1)}, {}},
      {"black then white", {stats(3, 0.99)}, {stats(250, 0, 0.95)}, {Black{Side::before}, White{Side::after}}},
      // The black rule needs both a low mean and a dark share; a low mean alone is dark.
      {"dark but not black", {stats(120), stats(6, 0.5)}, {stats(120)}, {Dark{Side::before}}},
      {"black wins over dark", {stats(20), stats(2, 0.96)}, {stats(120)}, {Black{Side::before}}},
      {"white needs the bright share", {stats(200)}, {stats(245, 0, 0.5)}, {}},
      {"a flag hides the jump", {stats(20)}, {stats(220)}, {Dark{Side::before}}},
      {"brightness jump", {stats(30)}, {stats(200)}, {Jump{true, false, 30, 200, 0, 0}}},
      {"tone jump of the side averages", {stats(100, 0, 0, -40), stats(100, 0, 0, -20)}, {stats(120, 0, 0, 30)},
       {Jump{false, true, 100, 120, -30, 30}}},
      {"just under both limits", {stats(100, 0, 0, 0)}, {stats(179.9, 0, 0, 59.9)}, {}},
      {"at both limits", {stats(100, 0, 0, 0)}, {stats(180, 0, 0, 60)}, {Jump{true, true, 100, 180, 0, 60}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(judge_cut(r.before, r.after), r.want);
  }
}

// A PNG of the given RGB pixels, written through the codec.
void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  auto done = zo_media::encode_png(f, {rgb.data(), std::size_t{w} * 3, w, h, zo_media::PixelFormat::rgb});
  // Closed before the result is checked, because a failed ASSERT returns from this helper at once
  // and would leave the file open.
  std::fclose(f);
  ASSERT_TRUE(done.has_value()) << done.error();
}

TEST(ReviewFramesStats, MeasuresEveryPixelOnce) {
  zo_test::TempDir dir;
  // Pure red (luma 76.245), black, white and a cool blue.
  write_png(dir.path / "f.png", 2, 2, {255, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 200});
  auto s = frame_stats(dir.path / "f.png");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // Luma weighs red by 0.299 and blue by 0.114, so the blue pixel gives 200 * 0.114 = 22.8 and the
  // mean is 354.045 / 4, about 88.51.
  EXPECT_NEAR(s->mean, (76.245 + 0 + 255 + 22.8) / 4, 1e-9);
  // Only the black pixel counts as dark; the blue one, at luma 22.8, does not.
  EXPECT_DOUBLE_EQ(s->dark, 0.25);
  EXPECT_DOUBLE_EQ(s->bright, 0.25);
  // Warmth is the average of red minus blue: 255, 0, 0 and -200 add up to 55, which gives 13.75.
  EXPECT_DOUBLE_EQ(s->warmth, (255.0 - 200.0) / 4);

  // A file that is absent and one that cannot be decoded must give the same code and message.
  dir.write("broken.jpg", "not a picture");
  for (const char* name : {"missing.jpg", "broken.jpg"}) {
    SCOPED_TRACE(name);
    auto bad = frame_stats(dir.path / name);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "media_error");
    EXPECT_EQ(bad.error().message, "无法读取抽帧图片");
    EXPECT_TRUE(bad.error().details.has_value());
  }
}

TEST(ReviewFramesSourceDone, OnlyAJobThatEndedDone) {
  std::vector<Job> jobs;
  jobs.push_back(Job{"/f/cut-001-a1.jpg", 0, 0});
  jobs.push_back(Job{"/f/cut-001-a2.jpg", 0, 0});
  // This job's result is never set, so it stands for one that has not finished.
  jobs.push_back(Job{"/f/cut-001-b1.jpg", 0, 0});
  jobs[0].result->set(JobState::done);
  jobs[1].result->set(JobState::failed);
  EXPECT_TRUE(source_done(jobs, "/f/cut-001-a1.jpg"));
  EXPECT_TRUE(source_done(jobs, "/f//cut-001-a1.jpg"));  // compared by component
  EXPECT_FALSE(source_done(jobs, "/f/cut-001-a2.jpg"));
  EXPECT_FALSE(source_done(jobs, "/f/cut-001-b1.jpg"));  // never run
  // No job has this path, which counts as not done rather than as an error.
  EXPECT_FALSE(source_done(jobs, "/f/cut-002-a1.jpg"));
}

}  // namespace
