// Import-style work through FfmpegBackend against the same ffprobe/ffmpeg commands run bare by a
// shell loop with the same parallelism, on generated 10 s 1080p clips:
//   - probe + capture + thumbnail per clip (goal: backend within 1.2x of the bare commands);
//   - frame sampling at 1 s through sample_frames, in frames per second;
//   - probe + thumbnail of one 12 MP still as HEIC against the same picture as JPEG, one import at
//     a time (goal: HEIC within 1.5x of JPEG).
// The bare commands are the backend's own: one clip is first run through logging wrappers around
// ffprobe/ffmpeg, and the logged commands are replayed for every clip with its paths.
//
// The clips are made once with lavfi (testsrc2 + sine) and kept in /tmp between runs.
// Two rounds, the second with the bare commands first; sampling on the first 16 clips.
// The still is made at bench time (lavfi testsrc2 with a light sensor-like grain; ffmpeg's JPEG
// encoder at -q:v 2, heif-enc at its default quality) in the work folder.
// ZO_BENCH_QUICK=1: 8 clips (4 sampled), one round and 3 still imports each.
// ZO_BENCH_STILLS_ONLY=1: only the still.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "zo_basics/ids.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCaptureWorkers = 8;  // the backend's capture workers
const fs::path kClipCache = "/tmp/zo-bench-media-clips-v1";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "media_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void sh(const std::string& script) {
  int rc = std::system(script.c_str());
  if (rc != 0) die("shell command failed (" + std::to_string(rc) + "): " + script);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A tool's absolute path: $VAR, else the name on the search path.
fs::path tool(const char* var, const char* name) {
  const char* set = std::getenv(var);
  std::string found = set && *set ? set : name;
  if (found.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      fs::path candidate = fs::path(dirs.substr(at, end - at)) / found;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    die(std::string("cannot find ") + name);
  }
  return fs::absolute(found);
}

std::string clip_name(std::size_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "clip-%03zu", i);
  return b;
}

// The cached clips, the missing ones made four at a time (written under a temporary name first).
std::vector<fs::path> make_clips(const fs::path& ffmpeg, std::size_t n) {
  fs::create_directories(kClipCache);
  std::vector<fs::path> clips;
  std::string jobs;
  for (std::size_t i = 0; i < n; ++i) {
    fs::path p = kClipCache / (clip_name(i) + ".mp4");
    clips.push_back(p);
    if (fs::exists(p)) continue;
    fs::path tmp = kClipCache / (clip_name(i) + ".partial.mp4");
    char when[40];
    std::snprintf(when, sizeof when, "2026-04-%02zuT%02zu:%02zu:00Z", 1 + i % 28, 8 + i % 12, i % 60);
    jobs += quote(ffmpeg.string()) +
            " -hide_banner -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10"
            " -f lavfi -i sine=frequency=" +
            std::to_string(220 + 20 * i) +
            ":sample_rate=48000:duration=10 -c:v libx264 -preset veryfast -threads 2 -g 60 -pix_fmt yuv420p"
            " -c:a aac -b:a 128k -metadata creation_time=" +
            when + " -shortest " + quote(tmp.string()) + " && mv " + quote(tmp.string()) + " " +
            quote(p.string()) + "\n";
  }
  if (!jobs.empty()) {
    std::printf("making %zu missing clips in %s (once) ...\n", std::count(jobs.begin(), jobs.end(), '\n'),
                kClipCache.c_str());
    std::fflush(stdout);
    fs::path list = kClipCache / "make.jobs";
    write_file(list, jobs);
    auto t0 = Clock::now();
    sh("tr '\\n' '\\0' < " + quote(list.string()) + " | xargs -0 -P 4 -n 1 sh -c");
    std::printf("  made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove(list);
  }
  return clips;
}

// One logged tool call: the program and its arguments.
struct Call {
  fs::path program;
  std::vector<std::string> args;
};

// Logging wrappers around the two tools; every call leaves one file "<ns>-<pid>" of NUL-separated
// words (the tool, then its arguments).
struct Recorder {
  fs::path dir;
  fs::path ffmpeg, ffprobe;
  Recorder(const fs::path& work, const fs::path& real_ffmpeg, const fs::path& real_ffprobe) : dir(work / "log") {
    fs::create_directories(dir);
    ffmpeg = wrap(work / "wrap-ffmpeg", real_ffmpeg);
    ffprobe = wrap(work / "wrap-ffprobe", real_ffprobe);
  }
  fs::path wrap(const fs::path& at, const fs::path& real) {
    write_file(at, "#!/bin/sh\nprintf '%s\\0' " + quote(real.string()) + " \"$@\" > " + quote(dir.string()) +
                       "/$(date +%s%N)-$$\nexec " + quote(real.string()) + " \"$@\"\n");
    fs::permissions(at, fs::perms::owner_all);
    return at;
  }
  // The calls since the last take, oldest first; `-version` queries are left out.
  std::vector<Call> take() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Call> calls;
    for (const auto& f : files) {
      std::string words = read_file(f);
      fs::remove(f);
      Call c;
      std::size_t at = 0;
      bool first = true;
      while (at < words.size()) {
        std::size_t end = words.find('\0', at);
        if (end == std::string::npos) end = words.size();
        std::string w = words.substr(at, end - at);
        if (first)
          c.program = w;
        else
          c.args.push_back(w);
        first = false;
        at = end + 1;
      }
      if (c.args == std::vector<std::string>{"-version"}) continue;
      calls.push_back(std::move(c));
    }
    return calls;
  }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A shell script of `calls` with every `from` text in their arguments replaced by `to` (pairs).
std::string script_of(const std::vector<Call>& calls, const std::vector<std::pair<std::string, std::string>>& subst) {
  std::string out = "set -e\n";
  for (const auto& c : calls) {
    out += quote(c.program.string());
    for (auto a : c.args) {
      for (const auto& [from, to] : subst) a = replace_all(a, from, to);
      out += ' ';
      out += quote(a);
    }
    out += " > /dev/null 2>&1\n";
  }
  return out;
}

// Runs job(i) for i in [0, n) on `workers` threads; the wall time in seconds.
double run_parallel(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) job(i);
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs the scripts with `xargs -P workers`; the wall time in seconds.
double run_scripts(const std::vector<fs::path>& scripts, std::size_t workers, const fs::path& work) {
  std::string list;
  for (const auto& s : scripts) list += s.string() + '\n';
  fs::path list_file = work / "scripts.list";
  write_file(list_file, list);
  std::string cmd = "tr '\\n' '\\0' < " + quote(list_file.string()) + " | xargs -0 -P " + std::to_string(workers) +
                    " -n 1 sh";
  auto t0 = Clock::now();
  sh(cmd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::size_t count_frames(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("frame-") && name.ends_with(".jpg")) ++n;
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An import's media work on one still: probe with capture, then the thumbnail; wall seconds.
double import_still(const zo_media::FfmpegBackend& backend, const fs::path& file, const fs::path& thumb) {
  auto t0 = Clock::now();
  auto p = backend.probe_capture(file);
  if (!p) die("probe_capture " + file.string() + ": " + p.error().to_string());
  if (auto t = backend.thumbnail(file, thumb); !t) die("thumbnail " + file.string() + ": " + t.error().to_string());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void bench_stills(const zo_media::FfmpegBackend& backend, const fs::path& ffmpeg, const fs::path& work, bool quick) {
  const fs::path dir = work / "stills";
  fs::create_directories(dir);
  const fs::path png = dir / "picture.png", jpeg = dir / "IMG_0001.JPG", heic = dir / "IMG_0001.HEIC";
  auto t0 = Clock::now();
  sh(quote(ffmpeg.string()) +
     " -hide_banner -nostdin -v error -y -f lavfi -i testsrc2=size=4032x3024:rate=1,noise=alls=6:allf=u"
     " -frames:v 1 -update 1 " +
     quote(png.string()));
  sh(quote(ffmpeg.string()) + " -hide_banner -nostdin -v error -y -i " + quote(png.string()) + " -q:v 2 " +
     quote(jpeg.string()));
  sh("heif-enc -o " + quote(heic.string()) + " " + quote(png.string()) + " > /dev/null");
  std::printf("\n12 MP still (4032x3024): JPEG %.1f MB, HEIC %.1f MB, made in %.1f s\n",
              static_cast<double>(fs::file_size(jpeg)) / 1e6, static_cast<double>(fs::file_size(heic)) / 1e6,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::fflush(stdout);
  (void)import_still(backend, jpeg, dir / "warm-jpeg.jpg");
  (void)import_still(backend, heic, dir / "warm-heic.jpg");
  const int reps = quick ? 3 : 9;
  std::vector<double> jpeg_times, heic_times;
  for (int r = 0; r < reps; ++r) {
    // Alternating order, so neither format always runs on a warmer cache.
    if (r % 2 == 0) jpeg_times.push_back(import_still(backend, jpeg, dir / "thumb-jpeg.jpg"));
    heic_times.push_back(import_still(backend, heic, dir / "thumb-heic.jpg"));
    if (r % 2 == 1) jpeg_times.push_back(import_still(backend, jpeg, dir / "thumb-jpeg.jpg"));
  }
  const double j = median(jpeg_times), h = median(heic_times);
  std::printf("probe + capture + thumbnail of the still, one at a time (median of %d):\n", reps);
  std::printf("  JPEG %.3f s, HEIC %.3f s; HEIC / JPEG %.2fx %s\n", j, h, h / j,
              zo_bench::goal(h / j, zo_bench::Aim::at_most, 1.5).c_str());
  std::printf("  best: JPEG %.3f s, HEIC %.3f s\n", *std::min_element(jpeg_times.begin(), jpeg_times.end()),
              *std::min_element(heic_times.begin(), heic_times.end()));
}

}  // namespace

int main() {
  const char* quick_env = std::getenv("ZO_BENCH_QUICK");
  const bool quick = quick_env && std::string(quick_env) == "1";
  const char* stills_env = std::getenv("ZO_BENCH_STILLS_ONLY");
  const bool stills_only = stills_env && std::string(stills_env) == "1";
  const std::size_t n = quick ? 8 : 40;
  const int rounds = quick ? 1 : 2;
  const std::size_t sampled = quick ? 4 : 16;
  const std::size_t workers =
      std::min<std::size_t>(kCaptureWorkers, std::max<std::size_t>(1, std::thread::hardware_concurrency()));

  const fs::path ffmpeg = tool("ZORVANE_FFMPEG", "ffmpeg");
  const fs::path ffprobe = tool("ZORVANE_FFPROBE", "ffprobe");
  const fs::path work = fs::canonical(fs::temp_directory_path()) / ("zo-media-bench-" + zo_basics::new_id());
  fs::create_directories(work);

  zo_media::FfmpegBackend backend(ffmpeg, ffprobe);
  std::printf("ffmpeg: %s\n", backend.version().value_or("?").c_str());
  (void)backend.features();  // read once per program, outside the timings
  if (stills_only) {
    bench_stills(backend, ffmpeg, work, quick);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }
  const std::vector<fs::path> clips = make_clips(ffmpeg, n);
  std::printf("%zu clips of 10 s 1080p H.264 + AAC, %zu workers, %d round(s)%s\n", n, workers, rounds,
              quick ? " (quick)" : "");

  // The backend's commands for clip 0, recorded through the wrappers.
  Recorder rec(work, ffmpeg, ffprobe);
  zo_media::FfmpegBackend logged(rec.ffmpeg, rec.ffprobe);
  const fs::path disc = work / "disc";
  auto probed0 = logged.probe_capture(clips[0]);
  if (!probed0) die("probe_capture: " + probed0.error().to_string());
  if (auto t = logged.thumbnail(clips[0], disc / "thumb.jpg"); !t) die("thumbnail: " + t.error().to_string());
  (void)rec.take();  // drop the version query of the logged ffmpeg
  (void)logged.probe_capture(clips[0]);
  (void)logged.thumbnail(clips[0], disc / "thumb.jpg");
  const std::vector<Call> import_calls = rec.take();

  zo_contracts::MediaAsset asset0;
  asset0.id = "clip0";
  asset0.source_path = clips[0].string();
  asset0.info = probed0->info;
  zo_contracts::SampleRequest req;
  req.interval_us = 1'000'000;
  if (auto s = logged.sample_frames(asset0, req, disc / "sample"); !s) die("sample_frames: " + s.error().to_string());
  const std::vector<Call> sample_calls = rec.take();
  std::printf("backend commands per clip: %zu for probe+capture+thumbnail, %zu for sampling\n", import_calls.size(),
              sample_calls.size());
  for (const auto& c : import_calls) {
    std::string line = c.program.filename().string();
    for (const auto& a : c.args) {
      line += ' ';
      line += a;
    }
    std::printf("  %s\n", line.c_str());
  }

  auto subst = [&](std::size_t i, const fs::path& out) {
    return std::vector<std::pair<std::string, std::string>>{{clips[0].string(), clips[i].string()},
                                                            {disc.string(), out.string()}};
  };

  // ---- 1. probe + capture + thumbnail
  std::vector<fs::path> import_scripts;
  for (std::size_t i = 0; i < n; ++i) {
    fs::path out = work / "bare" / clip_name(i);
    fs::create_directories(out);
    fs::path script = work / "scripts" / ("import-" + clip_name(i) + ".sh");
    write_file(script, script_of(import_calls, subst(i, out)));
    import_scripts.push_back(script);
  }
  std::vector<double> be_times, bare_times;
  std::atomic<int> failures{0}, no_capture_time{0};
  for (int r = 0; r < rounds; ++r) {
    auto through_backend = [&] {
      be_times.push_back(run_parallel(n, workers, [&](std::size_t i) {
        auto p = backend.probe_capture(clips[i]);
        auto t = p ? backend.thumbnail(clips[i], work / "be" / (clip_name(i) + ".jpg"))
                   : zo_contracts::Result<void>(std::unexpected(p.error()));
        if (!p || !t) ++failures;
        if (p && !p->capture_time) ++no_capture_time;
      }));
    };
    if (r % 2 == 0) through_backend();
    bare_times.push_back(run_scripts(import_scripts, workers, work));
    if (r % 2 == 1) through_backend();
    std::printf("  round %d: backend %.3f s, bare %.3f s\n", r + 1, be_times.back(), bare_times.back());
    std::fflush(stdout);
  }
  if (failures) die(std::to_string(failures.load()) + " backend imports failed");
  if (no_capture_time) std::printf("  warning: %d probes read no capture time\n", no_capture_time.load());
  for (std::size_t i = 0; i < n; ++i) {
    if (!fs::exists(work / "bare" / clip_name(i) / "thumb.jpg")) die("a bare thumbnail is missing");
  }

  // ---- 2. frame sampling
  std::vector<zo_contracts::MediaAsset> assets;
  std::vector<fs::path> sample_scripts;
  for (std::size_t i = 0; i < sampled; ++i) {
    zo_contracts::MediaAsset a = asset0;
    a.id = clip_name(i);
    a.source_path = clips[i].string();
    assets.push_back(a);
    fs::path out = work / "bare-sample" / clip_name(i);
    // The filter file the backend writes beside its frames; the bare command reads the same one.
    fs::create_directories(out / "sample");
    fs::copy_file(disc / "sample" / "sampling.filter", out / "sample" / "sampling.filter",
                  fs::copy_options::overwrite_existing);
    fs::path script = work / "scripts" / ("sample-" + clip_name(i) + ".sh");
    write_file(script, script_of(sample_calls, subst(i, out)));
    sample_scripts.push_back(script);
  }
  std::vector<double> be_fps, bare_fps;
  for (int r = 0; r < rounds; ++r) {
    std::atomic<std::size_t> frames{0};
    double t = run_parallel(sampled, workers, [&](std::size_t i) {
      fs::path folder = work / "be-sample" / std::to_string(r) / clip_name(i);
      auto s = backend.sample_frames(assets[i], req, folder);
      if (!s) {
        ++failures;
        return;
      }
      frames += s->size();
    });
    if (failures) die("sample_frames failed");
    be_fps.push_back(static_cast<double>(frames) / t);
    for (std::size_t i = 0; i < sampled; ++i) {
      for (const auto& e : fs::directory_iterator(work / "bare-sample" / clip_name(i) / "sample")) {
        if (e.path().extension() == ".jpg") fs::remove(e.path());
      }
    }
    double bt = run_scripts(sample_scripts, workers, work);
    std::size_t bare_frames = 0;
    for (std::size_t i = 0; i < sampled; ++i)
      bare_frames += count_frames(work / "bare-sample" / clip_name(i) / "sample");
    bare_fps.push_back(static_cast<double>(bare_frames) / bt);
    std::printf("  sampling round %d: backend %zu frames in %.3f s, bare %zu frames in %.3f s\n", r + 1,
                frames.load(), t, bare_frames, bt);
    std::fflush(stdout);
  }

  const double be = *std::min_element(be_times.begin(), be_times.end());
  const double bare = *std::min_element(bare_times.begin(), bare_times.end());
  std::printf("\nprobe + capture + thumbnail, %zu clips, %zu in parallel (best of %d):\n", n, workers, rounds);
  std::printf("  backend %.3f s (%.1f ms per clip), bare commands %.3f s; ratio %.2fx %s\n", be,
              be * 1000 / static_cast<double>(n), bare, be / bare,
              zo_bench::goal(be / bare, zo_bench::Aim::at_most, 1.2).c_str());
  if (rounds > 1)
    std::printf("  medians: backend %.3f s, bare %.3f s; ratio %.2fx\n", median(be_times), median(bare_times),
                median(be_times) / median(bare_times));
  const double bfps = *std::max_element(be_fps.begin(), be_fps.end());
  const double rfps = *std::max_element(bare_fps.begin(), bare_fps.end());
  std::printf("sampling at 1 s, %zu clips, %zu in parallel (best of %d):\n", sampled, workers, rounds);
  std::printf("  backend %.1f frames/s, bare ffmpeg %.1f frames/s; bare / backend %.2fx\n", bfps, rfps,
              rfps / bfps);

  bench_stills(backend, ffmpeg, work, quick);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
