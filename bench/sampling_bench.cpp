// Samples of a long file cost their times, not the file: sample_frames at one time near the start
// of a 5-minute 720p30 H.264 clip (a key frame every 2 s) against one seek of ffmpeg to that time
// writing its frame (goal: within 3x), and at one time near the end beside it (that sampling reads
// the file to there).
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
  auto sample_at = [&](std::int64_t time_us) {
    zo_contracts::SampleRequest req;
    req.timestamps_us = std::vector<std::int64_t>{time_us};
    req.max_width = 320;
    req.max_height = 320;
    const auto samples = must(backend.sample_frames(asset, req, work / std::to_string(++no)), "sample_frames");
    if (samples.size() != 1) die("expected one sample");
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
  const std::int64_t near_start = 2'500'000, near_end = 290'000'000;
  const auto [seek, start] =
      zo_bench::measure_against(rounds, [&] { seek_to(near_start); }, [&] { sample_at(near_start); });
  const auto [seek_end, end] =
      zo_bench::measure_against(rounds, [&] { seek_to(near_end); }, [&] { sample_at(near_end); });
  std::printf("5 min 720p30 H.264, GOP 60; best of %d (cores: CPU time / wall)\n", rounds);
  std::printf("one seek of ffmpeg to 2.5 s               %7.2f s  %.2f cores\n", seek.wall, seek.cores);
  std::printf("sample_frames at 2.5 s                    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x)\n", start.wall,
              start.cores, start.wall / seek.wall);
  std::printf("one seek of ffmpeg to 290 s               %7.2f s  %.2f cores\n", seek_end.wall, seek_end.cores);
  std::printf("sample_frames at 290 s                    %7.2f s  %.2f cores  %6.2fx\n", end.wall, end.cores,
              end.wall / seek_end.wall);
  return 0;
}
