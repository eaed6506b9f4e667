// Samples of a long file cost their times, not the file: sample_frames of a 5-minute 720p30 H.264
// clip (a key frame every 2 s) at one time near the start and at one near the end, each against
// one seek of ffmpeg to that time writing its frame (goal: within 3x); at nine times spread over
// the clip against nine such seeks (goal: within 3x); and on an interval of 1 s over 5 s near the
// end against ffmpeg seeking to its start and writing a frame a second (goal: within 3x).
// The clip is made once with lavfi (testsrc2) and kept in /tmp between runs. Best of the rounds
// (3; ZO_BENCH_ROUNDS=N), the seek and the sampling back to back in each.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "zo_basics/process.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace {
namespace fs = std::filesystem;
using zo_bench::die;
using zo_bench::must;
using zo_bench::quote;
using zo_bench::sh;

const fs::path kClip = "/tmp/zo-bench-sampling-v1/five-minutes.mp4";

}  // namespace

int main() {
  const char* r = std::getenv("ZO_BENCH_ROUNDS");
  const int rounds = r ? std::max(1, std::atoi(r)) : 3;
  if (!fs::exists(kClip)) {
    fs::create_directories(kClip.parent_path());
    std::printf("making the 5-minute clip (once) ...\n");
    std::fflush(stdout);
    const std::string part = kClip.string() + ".part.mp4";
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=300 "
                   "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p {} && mv {} {}",
                   quote(part), quote(part), quote(kClip.string())));
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("zo-sampling-bench-{}", ::getpid());
  const zo_bench::RemovedFolder cleanup{work};
  zo_media::FfmpegBackend backend;
  zo_contracts::MediaAsset asset;
  asset.id = "clip";
  asset.name = kClip.filename().string();
  asset.source_path = kClip.string();
  asset.info = must(backend.probe(kClip), "probe");

  int no = 0;
  auto sample_set = [&](const std::vector<std::int64_t>& times) {
    zo_contracts::SampleRequest req;
    req.timestamps_us = times;
    req.max_width = 320;
    req.max_height = 320;
    const auto samples = must(backend.sample_frames(asset, req, work / std::to_string(++no)), "sample_frames");
    if (samples.size() != times.size()) die("expected a sample for each time");
  };
  auto sample_at = [&](std::int64_t time_us) { sample_set({time_us}); };
  auto sample_interval = [&](std::int64_t start_us, std::int64_t end_us) {
    zo_contracts::SampleRequest req;
    req.interval_us = 1'000'000;
    req.start_us = start_us;
    req.end_us = end_us;
    req.max_width = 320;
    req.max_height = 320;
    const auto samples = must(backend.sample_frames(asset, req, work / std::to_string(++no)), "sample_frames");
    if (samples.size() != std::size_t((end_us - start_us) / req.interval_us)) die("expected a sample a second");
  };
  auto seek_to = [&](std::int64_t time_us) {
    const zo_basics::Command cmd(
        "ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-ss", fmt::format("{:.6f}", time_us / 1e6), "-i",
                   "file:" + kClip.string(), "-frames:v", "1", "-vf", "scale=320:-2",
                   "file:" + (work / fmt::format("seek-{}.jpg", ++no)).string()});
    fs::create_directories(work);
    auto out = zo_basics::run_watched(cmd, {});
    if (!out || !out->success()) die("bare seek failed");
  };
  auto seek_span = [&](std::int64_t from_us, std::int64_t length_us) {
    fs::create_directories(work / fmt::format("span-{}", ++no));
    const zo_basics::Command cmd(
        "ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-ss", fmt::format("{:.6f}", from_us / 1e6), "-t",
                   fmt::format("{:.6f}", length_us / 1e6), "-i", "file:" + kClip.string(), "-vf", "fps=1,scale=320:-2",
                   "file:" + (work / fmt::format("span-{}", no) / "%d.jpg").string()});
    auto out = zo_basics::run_watched(cmd, {});
    if (!out || !out->success()) die("bare interval failed");
  };
  const std::int64_t near_start = 2'500'000, near_end = 290'000'000;
  const auto [seek, start] =
      zo_bench::measure_against(rounds, [&] { seek_to(near_start); }, [&] { sample_at(near_start); });
  const auto [seek_end, end] =
      zo_bench::measure_against(rounds, [&] { seek_to(near_end); }, [&] { sample_at(near_end); });
  std::vector<std::int64_t> spread;
  for (std::int64_t i = 0; i < 9; ++i) spread.push_back(15'000'000 + i * 33'000'000);
  const auto [seeks, sparse] = zo_bench::measure_against(
      rounds, [&] { for (const std::int64_t t : spread) seek_to(t); }, [&] { sample_set(spread); });
  const std::int64_t from = 280'000'000;
  const auto [seek_from, interval] = zo_bench::measure_against(
      rounds, [&] { seek_span(from, 5'000'000); }, [&] { sample_interval(from, from + 5'000'000); });
  std::printf("5 min 720p30 H.264, GOP 60; best of %d (cores: CPU time / wall)\n", rounds);
  std::printf("one seek of ffmpeg to 2.5 s               %7.2f s  %.2f cores\n", seek.wall, seek.cores);
  std::printf("sample_frames at 2.5 s                    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x)\n", start.wall,
              start.cores, start.wall / seek.wall);
  std::printf("one seek of ffmpeg to 290 s               %7.2f s  %.2f cores\n", seek_end.wall, seek_end.cores);
  std::printf("sample_frames at 290 s                    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x)\n", end.wall,
              end.cores, end.wall / seek_end.wall);
  std::printf("nine seeks of ffmpeg, 15 s to 279 s        %7.2f s  %.2f cores\n", seeks.wall, seeks.cores);
  std::printf("sample_frames at those nine times         %7.2f s  %.2f cores  %6.2fx  (goal <= 3x)\n", sparse.wall,
              sparse.cores, sparse.wall / seeks.wall);
  std::printf("ffmpeg from 280 s, a frame a second, 5 s   %7.2f s  %.2f cores\n", seek_from.wall, seek_from.cores);
  std::printf("sample_frames every 1 s over 280-285 s    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x)\n",
              interval.wall, interval.cores, interval.wall / seek_from.wall);
  return 0;
}
