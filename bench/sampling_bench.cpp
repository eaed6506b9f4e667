// Samples of a long file cost their times, not the file: sample_frames of a 5-minute 720p30 H.264
// clip (a key frame every 2 s) at one time near the start and at one near the end, each against
// one seek of ffmpeg to that time writing its frame (goal: within 3x); at nine times spread over
// the clip against nine such seeks (goal: within 3x); and on an interval of 1 s over 5 s near the
// end against ffmpeg seeking to its start and writing a frame a second (goal: within 3x).
// Then evenly spaced times, every 4 s and every 5 s (150 and 120 times, as the visual understanding
// asks them), over a 10-minute 720p30 H.264 + AAC file (x264's default GOP of 250 frames) in MP4 and
// the same stream in MPEG-TS, each against one bare ffmpeg pass over the span writing a frame at
// each time and against one bare ffmpeg seek per time: goal within 1.5x the cheaper of the two (a
// sampling pass also logs every frame's time and places each picture by the frame-on-screen rule).
// The clips are made once with lavfi (testsrc2) and kept in /tmp between runs. Best of the rounds
// (3; ZO_BENCH_ROUNDS=N; the spaced times 1, ZO_BENCH_SPACED_ROUNDS=N), the anchors and the
// sampling back to back in each. ZO_BENCH_CASE=short or spaced: those rows alone.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
const fs::path kSpaced = "/tmp/zo-bench-sampling-v2";

// The 10-minute MP4 and its stream in MPEG-TS, made once.
void make_spaced() {
  if (fs::exists(kSpaced / "ten-minutes.mp4") && fs::exists(kSpaced / "ten-minutes.ts")) return;
  fs::create_directories(kSpaced);
  std::printf("making the 10-minute clips (once) ...\n");
  std::fflush(stdout);
  const fs::path mp4 = kSpaced / "ten-minutes.mp4", ts = kSpaced / "ten-minutes.ts";
  sh(
      fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=600 "
                  "-f lavfi -i sine=sample_rate=48000:duration=600 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                  "-c:a aac -b:a 96k {0}.part.mp4 && mv {0}.part.mp4 {0} && ffmpeg -hide_banner -nostdin -y -v error "
                  "-i {0} -map 0 -c copy -f mpegts {1}.part.ts && mv {1}.part.ts {1}",
                  quote(mp4.string()), quote(ts.string())));
}

// The asset of a file as the import records it.
zo_contracts::MediaAsset asset_of(const zo_media::FfmpegBackend& backend, const fs::path& file) {
  zo_contracts::MediaAsset asset;
  asset.id = file.stem().string();
  asset.name = file.filename().string();
  asset.source_path = file.string();
  asset.info = must(backend.probe(file), "probe");
  return asset;
}

// One sample_frames of `times`, a sample for each.
void sample_times(const zo_media::FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                  const std::vector<std::int64_t>& times, const fs::path& folder) {
  zo_contracts::SampleRequest req;
  req.timestamps_us = times;
  req.max_width = 320;
  req.max_height = 320;
  const auto samples = must(backend.sample_frames(asset, req, folder), "sample_frames");
  if (samples.size() != times.size()) die("expected a sample for each time");
}

// Whether a figure meets its goal, printed beside it.
const char* verdict(double ratio, double goal) { return ratio <= goal ? "meets it" : "MISSES it"; }

}  // namespace

int main() {
  const char* r = std::getenv("ZO_BENCH_ROUNDS");
  const int rounds = r ? std::max(1, std::atoi(r)) : 3;
  const char* sr = std::getenv("ZO_BENCH_SPACED_ROUNDS");
  const int spaced_rounds = sr ? std::max(1, std::atoi(sr)) : 1;
  const char* only = std::getenv("ZO_BENCH_CASE");
  auto wanted = [&](std::string_view c) { return !only || c == only; };
  const fs::path work = fs::temp_directory_path() / fmt::format("zo-sampling-bench-{}", ::getpid());
  const zo_bench::RemovedFolder cleanup{work};
  zo_media::FfmpegBackend backend;
  int no = 0;
  if (wanted("short")) {
    if (!fs::exists(kClip)) {
      fs::create_directories(kClip.parent_path());
      std::printf("making the 5-minute clip (once) ...\n");
      std::fflush(stdout);
      const std::string part = kClip.string() + ".part.mp4";
      sh(fmt::format(
          "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=300 "
          "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p {} && mv {} {}",
          quote(part), quote(part), quote(kClip.string())));
    }
    const zo_contracts::MediaAsset asset = asset_of(backend, kClip);
    auto sample_set = [&](const std::vector<std::int64_t>& times) {
      sample_times(backend, asset, times, work / std::to_string(++no));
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
                     fmt::format("{:.6f}", length_us / 1e6), "-i", "file:" + kClip.string(), "-vf",
                     "fps=1,scale=320:-2", "file:" + (work / fmt::format("span-{}", no) / "%d.jpg").string()});
      auto out = zo_basics::run_watched(cmd, {});
      if (!out || !out->success()) die("bare interval failed");
    };
    const std::int64_t near_start = 2'500'000, near_end = 290'000'000;
    const auto [seek, start] = zo_bench::measure_against(
        rounds, [&] { seek_to(near_start); }, [&] { sample_at(near_start); });
    const auto [seek_end, end] = zo_bench::measure_against(
        rounds, [&] { seek_to(near_end); }, [&] { sample_at(near_end); });
    std::vector<std::int64_t> spread;
    for (std::int64_t i = 0; i < 9; ++i) spread.push_back(15'000'000 + i * 33'000'000);
    const auto [seeks, sparse] = zo_bench::measure_against(
        rounds,
        [&] {
          for (const std::int64_t t : spread) seek_to(t);
        },
        [&] { sample_set(spread); });
    const std::int64_t from = 280'000'000;
    const auto [seek_from, interval] = zo_bench::measure_against(
        rounds, [&] { seek_span(from, 5'000'000); }, [&] { sample_interval(from, from + 5'000'000); });
    std::printf("5 min 720p30 H.264, GOP 60; best of %d (cores: CPU time / wall)\n", rounds);
    std::printf("one seek of ffmpeg to 2.5 s               %7.2f s  %.2f cores\n", seek.wall, seek.cores);
    std::printf("sample_frames at 2.5 s                    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x: %s)\n", start.wall,
                start.cores, start.wall / seek.wall, verdict(start.wall / seek.wall, 3));
    std::printf("one seek of ffmpeg to 290 s               %7.2f s  %.2f cores\n", seek_end.wall, seek_end.cores);
    std::printf("sample_frames at 290 s                    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x: %s)\n", end.wall,
                end.cores, end.wall / seek_end.wall, verdict(end.wall / seek_end.wall, 3));
    std::printf("nine seeks of ffmpeg, 15 s to 279 s        %7.2f s  %.2f cores\n", seeks.wall, seeks.cores);
    std::printf("sample_frames at those nine times         %7.2f s  %.2f cores  %6.2fx  (goal <= 3x: %s)\n",
                sparse.wall, sparse.cores, sparse.wall / seeks.wall, verdict(sparse.wall / seeks.wall, 3));
    std::printf("ffmpeg from 280 s, a frame a second, 5 s   %7.2f s  %.2f cores\n", seek_from.wall, seek_from.cores);
    std::printf("sample_frames every 1 s over 280-285 s    %7.2f s  %.2f cores  %6.2fx  (goal <= 3x: %s)\n",
                interval.wall, interval.cores, interval.wall / seek_from.wall,
                verdict(interval.wall / seek_from.wall, 3));
  }
  if (wanted("spaced")) {
    make_spaced();
    std::printf("10 min 720p30 H.264 + AAC, GOP 250; best of %d (cores: CPU time / wall)\n", spaced_rounds);
    for (const char* container : {"mp4", "ts"}) {
      const fs::path file = kSpaced / fmt::format("ten-minutes.{}", container);
      const zo_contracts::MediaAsset asset = asset_of(backend, file);
      for (const std::int64_t every : {4'000'000, 5'000'000}) {
        std::vector<std::int64_t> times;
        for (std::int64_t t = 0; t < 600'000'000; t += every) times.push_back(t);
        auto sample = [&] { sample_times(backend, asset, times, work / std::to_string(++no)); };
        // One decode of the whole span, a frame written at each time.
        auto one_pass = [&] {
          const fs::path out = work / fmt::format("pass-{}", ++no);
          fs::create_directories(out);
          const zo_basics::Command cmd(
              "ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", "file:" + file.string(), "-an", "-vf",
                         fmt::format("fps=1000000/{},scale=320:-2", every), "-fps_mode", "vfr",
                         "file:" + (out / "%d.jpg").string()});
          auto ran = zo_basics::run_watched(cmd, {});
          if (!ran || !ran->success()) die("bare pass failed");
        };
        // A seek of its own for each time, a frame written there.
        auto seeks = [&] {
          fs::create_directories(work);
          for (const std::int64_t t : times) {
            const zo_basics::Command cmd(
                "ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-ss", fmt::format("{:.6f}", t / 1e6), "-i",
                           "file:" + file.string(), "-an", "-frames:v", "1", "-vf", "scale=320:-2",
                           "file:" + (work / fmt::format("seek-{}.jpg", ++no)).string()});
            auto ran = zo_basics::run_watched(cmd, {});
            if (!ran || !ran->success()) die("bare seek failed");
          }
        };
        zo_bench::Timing pass, sought, sampled;
        for (int i = 0; i < spaced_rounds; ++i) {
          const auto [a, b] = zo_bench::measure_against(1, one_pass, seeks);
          const zo_bench::Timing c = zo_bench::measure(1, sample);
          pass = a.wall < pass.wall ? a : pass;
          sought = b.wall < sought.wall ? b : sought;
          sampled = c.wall < sampled.wall ? c : sampled;
        }
        const double cheaper = std::min(pass.wall, sought.wall);
        const double ratio = sampled.wall / cheaper;
        std::printf(
            "%-4s every %d s, %3zu times: one bare pass %6.2f s, %3zu bare seeks %6.2f s; sample_frames "
            "%6.2f s  %.2f cores  %5.2fx the cheaper (goal <= 1.5x: %s)\n",
            container, int(every / 1'000'000), times.size(), pass.wall, times.size(), sought.wall, sampled.wall,
            sampled.cores, ratio, verdict(ratio, 1.5));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
