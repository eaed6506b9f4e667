// The shake analysis (zo_shake::analysis::analyze: its own ffmpeg gray-frame pipe, the estimate of
// every frame pair and the result document) against the same ffmpeg command with its frames only
// read and thrown away, on a 30 s 1920×1080 30 fps clip made at bench time with lavfi (testsrc2,
// a crop that shakes) into a temp folder that is removed at the end.
// Reports analysed seconds of video per wall-clock second for both, best of three rounds (the
// order alternates), and their ratio. Goal: the analysis within 1.3× of the bare pipe. The CPU
// time of each run (this process and its children) is reported too: on a busy machine it shows
// the analysis's own share better than the wall clock does.
// ZO_BENCH_QUICK=1: a 10 s clip and one round.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zo_basics/process.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_shake/analysis.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// User + system time of this process and its waited-for children, in seconds.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Run {
  double wall = 1e30;
  double cpu = 1e30;
  void keep(double w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shake_bench: %s\n", what.c_str());
  std::exit(1);
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "zo-shake-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The analysis's own command, its standard output read in 64 KiB blocks and dropped, its standard
// error drained alongside.
double bare_pipe_seconds(const zo_media::FfmpegBackend& b, const zo_contracts::MediaAsset& asset,
                         const zo_shake::analysis::Collector& c) {
  zo_basics::Command cmd(b.ffmpeg());
  cmd.add("-v", "error", "-nostdin");
  if (!zo_media::detail::add_input(cmd, asset.source_path)) die("input path");
  cmd.add("-an", "-vf", zo_shake::analysis::frame_filter(c.options.fps, c.width, c.height), "-f", "rawvideo",
          "-pix_fmt", "gray", "-");
  const auto t0 = Clock::now();
  auto p = zo_basics::Process::spawn(cmd, zo_basics::Stdio::null, zo_basics::Stdio::pipe, zo_basics::Stdio::pipe);
  if (!p) die("ffmpeg did not start");
  zo_basics::Fd fds[2] = {p->take_stdout(), p->take_stderr()};
  std::vector<char> buf(64 * 1024);
  while (fds[0] || fds[1]) {
    pollfd pf[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i]) {
        which[n] = i;
        pf[n++] = {fds[i].get(), POLLIN, 0};
      }
    if (::poll(pf, n, -1) < 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (pf[k].revents == 0) continue;
      if (::read(pf[k].fd, buf.data(), buf.size()) <= 0) fds[which[k]].reset();
    }
  }
  auto st = p->wait();
  if (!st || !st->success()) die("bare ffmpeg failed");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double analysis_seconds(const zo_media::FfmpegBackend& b, const zo_contracts::MediaAsset& asset, const fs::path& out,
                        std::size_t& shaking) {
  const auto t0 = Clock::now();
  auto doc = zo_shake::analysis::analyze(asset, b, {}, "bench", out);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!doc) die("analysis failed: " + doc.error().to_string());
  shaking = 0;
  for (const auto& sec : doc->data.get<zo_contracts::analysis::ShakeResult>()->seconds) shaking += sec.shaking;
  return s;
}

}  // namespace

int main() {
  const bool quick = std::getenv("ZO_BENCH_QUICK") != nullptr;
  const int clip_seconds = quick ? 10 : 30;
  const int rounds = quick ? 1 : 3;
  TempFolder dir;
  const fs::path clip = dir.path / "clip.mp4";
  // A 2000×1125 pattern with a crop window that wobbles a few pixels, so the estimates do real work.
  const std::string make =
      "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=2000x1125:rate=30:duration=" +
      std::to_string(clip_seconds) +
      " -vf \"crop=w=1920:h=1080:x='40+20*sin(2*PI*3*t)':y='22+12*cos(2*PI*2*t)'\" -c:v libx264 -preset veryfast "
      "-pix_fmt yuv420p '" + clip.string() + "'";
  std::fprintf(stderr, "making a %d s 1080p clip...\n", clip_seconds);
  if (std::system(make.c_str()) != 0) die("could not make the clip");

  zo_media::FfmpegBackend backend;
  zo_contracts::MediaAsset asset;
  asset.id = "bench";
  asset.source_path = clip.string();
  auto info = backend.probe(clip);
  if (!info) die("probe failed: " + info.error().to_string());
  asset.info = *info;
  auto collector = zo_shake::analysis::Collector::make(asset, {});
  if (!collector) die("options");

  const double video_s = static_cast<double>(asset.info.duration_us) / 1e6;
  Run bare, shake;
  std::size_t shaking = 0;
  auto run_bare = [&] {
    const double c0 = cpu_seconds();
    const double w = bare_pipe_seconds(backend, asset, *collector);
    bare.keep(w, cpu_seconds() - c0);
  };
  auto run_shake = [&] {
    const double c0 = cpu_seconds();
    const double w = analysis_seconds(backend, asset, dir.path / "out", shaking);
    shake.keep(w, cpu_seconds() - c0);
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      run_bare();
      run_shake();
    } else {
      run_shake();
      run_bare();
    }
  }
  std::printf("clip: %.1f s of 1920x1080 at 30 fps, analysis %llux%llu at 20 fps (%zu shaking seconds)\n", video_s,
              static_cast<unsigned long long>(collector->width), static_cast<unsigned long long>(collector->height),
              shaking);
  std::printf("bare gray-frame pipe : %7.3f s wall, %7.1f video s per s, %6.2f s CPU\n", bare.wall,
              video_s / bare.wall, bare.cpu);
  std::printf("shake analysis       : %7.3f s wall, %7.1f video s per s, %6.2f s CPU\n", shake.wall,
              video_s / shake.wall, shake.cpu);
  std::printf("analysis / bare      : %.3fx wall %s, %.3fx CPU\n", shake.wall / bare.wall,
              zo_bench::goal(shake.wall / bare.wall, zo_bench::Aim::at_most, 1.3).c_str(), shake.cpu / bare.cpu);
  return 0;
}
