// The media work of an import (probe with capture, then the thumbnail) of a 60 s 1080i H.264 file
// in MPEG-TS and in M2TS against the same stream remuxed into MP4, one import at a time:
//   - key frames every 10 s (x264's default interval at 25 fps, as recorders and converters write);
//   - key frames every 12 frames (a camcorder's short GOP).
// Goal: each TS and M2TS import within 2x of its MP4's.
//
// The files are made once with lavfi (testsrc2 + sine) and kept in /tmp between runs; the MP4 and
// the M2TS hold the TS's own stream (-c copy). Each import is timed 7 times (3 with
// ZO_BENCH_QUICK=1), the formats alternating; medians are reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zo_basics/ids.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kCache = "/tmp/zo-bench-ts-import-v1";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ts_import_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void sh(const std::string& script) {
  if (int rc = std::system(script.c_str()); rc != 0)
    die("shell command failed (" + std::to_string(rc) + "): " + script);
}

// The picture's three files, made when missing (under a temporary name first).
struct Files {
  fs::path ts, m2ts, mp4;
};

Files make_files(const std::string& ffmpeg, const std::string& name, int gop) {
  fs::create_directories(kCache);
  const Files f{kCache / (name + ".ts"), kCache / (name + ".m2ts"), kCache / (name + ".mp4")};
  const std::string tool = quote(ffmpeg) + " -hide_banner -nostdin -v error -y ";
  auto made = [&](const fs::path& p, const std::string& args) {
    if (fs::exists(p)) return;
    const fs::path tmp = p.parent_path() / ("partial-" + p.filename().string());
    std::printf("making %s (once) ...\n", p.c_str());
    std::fflush(stdout);
    sh(tool + args + " " + quote(tmp.string()) + " && mv " + quote(tmp.string()) + " " + quote(p.string()));
  };
  made(f.ts, "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 -f lavfi -i sine=sample_rate=48000:duration=60 "
             "-vf setfield=tff -c:v libx264 -preset veryfast -flags +ildct+ilme -x264opts tff=1 -g " +
                 std::to_string(gop) + " -pix_fmt yuv420p -c:a aac -b:a 128k -f mpegts");
  made(f.m2ts, "-i " + quote(f.ts.string()) + " -map 0 -c copy -mpegts_m2ts_mode 1 -f mpegts");
  made(f.mp4, "-i " + quote(f.ts.string()) + " -map 0 -c copy -f mp4");
  return f;
}

double import_once(const zo_media::FfmpegBackend& backend, const fs::path& file, const fs::path& thumb) {
  const auto t0 = Clock::now();
  auto p = backend.probe_capture(file);
  if (!p) die("probe_capture " + file.string() + ": " + p.error().to_string());
  if (auto t = backend.thumbnail(file, thumb); !t) die("thumbnail " + file.string() + ": " + t.error().to_string());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* quick_env = std::getenv("ZO_BENCH_QUICK");
  const bool quick = quick_env && std::string(quick_env) == "1";
  const int reps = quick ? 3 : 7;
  const char* ffmpeg_env = std::getenv("ZORVANE_FFMPEG");
  const std::string ffmpeg = ffmpeg_env && *ffmpeg_env ? ffmpeg_env : "ffmpeg";
  const fs::path work = fs::temp_directory_path() / ("zo-ts-import-bench-" + zo_basics::new_id());
  fs::create_directories(work);
  zo_media::FfmpegBackend backend;
  std::printf("ffmpeg: %s\n", backend.version().value_or("?").c_str());
  (void)backend.features();

  struct Picture {
    const char* name;
    int gop;
  };
  bool held = true;
  for (const Picture& picture : {Picture{"keys-every-10s", 250}, Picture{"keys-every-12-frames", 12}}) {
    const Files f = make_files(ffmpeg, picture.name, picture.gop);
    auto probed = backend.probe(f.ts);
    if (!probed) die("probe: " + probed.error().to_string());
    std::printf("\n60 s 1080i25 H.264, %s (the TS's duration %.3f s):\n", picture.name,
                static_cast<double>(probed->duration_us) / 1e6);
    for (const fs::path& p : {f.ts, f.m2ts, f.mp4}) (void)import_once(backend, p, work / "warm.jpg");
    std::vector<double> ts, m2ts, mp4;
    for (int r = 0; r < reps; ++r) {
      // Alternating order, so that no format always runs on a warmer cache.
      if (r % 2 == 0) mp4.push_back(import_once(backend, f.mp4, work / "mp4.jpg"));
      ts.push_back(import_once(backend, f.ts, work / "ts.jpg"));
      m2ts.push_back(import_once(backend, f.m2ts, work / "m2ts.jpg"));
      if (r % 2 == 1) mp4.push_back(import_once(backend, f.mp4, work / "mp4.jpg"));
    }
    const double m = median(mp4), t = median(ts), t2 = median(m2ts);
    std::printf("  probe + capture + thumbnail, median of %d: MP4 %.3f s, TS %.3f s, M2TS %.3f s\n", reps, m, t, t2);
    std::printf("  TS / MP4 %.2fx %s, M2TS / MP4 %.2fx %s\n", t / m,
                zo_bench::goal(t / m, zo_bench::Aim::at_most, 2).c_str(), t2 / m,
                zo_bench::goal(t2 / m, zo_bench::Aim::at_most, 2).c_str());
    held = held && t <= 2 * m && t2 <= 2 * m;
  }
  std::printf("\n%s\n", held ? "goal held" : "goal missed");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
