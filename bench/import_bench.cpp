// The import (zo_workflows::import_media: probe with capture, thumbnail and the project's records per
// file) against a bare pass of what each file needs, one ffprobe and one ffmpeg thumbnail each,
// serially, in three cases:
//   - "one mp4": one 10 s 1080p H.264 + AAC MP4;
//   - "20 clips": a folder of 20 clips of 3 s, 1080p;
//   - "photos": a folder of 300 JPEG photos of 12 MP (4000x3000);
//   - "p3 photos": the same photos with a Display P3 profile, as phones write them (each thumbnail
//     converted to sRGB);
//   - "small" and "small p3": 100 JPEG photos of 640x480, without and with the profile;
//   - "heic" and "heic p3": those 100 photos as HEIC (heif-enc at its default quality, keeping the
//     profile), against a bare pass of what this platform does for each: heif-info, heif-convert
//     to the Y4M file that ffmpeg reads, and one ffmpeg thumbnail of it.
// Goal: each import within 1.3x its bare pass, in wall time (best of the rounds, import and bare
// pass back to back in each round); a folder of P3 photos within 1.1x the import of the same photos
// without the profile.
// Then the cost of a wait at rest: a `sleep 5` child waited for the way the backend waits for its
// children (with a stop flag and a time limit), and the CPU time this process spends meanwhile
// (getrusage, the child's own left out). Goal: no measurable CPU (well under 1 % of a core).
// Then the pairing of Live Photos: the scan of one folder of N pairs (IMG_nnnn.HEIC beside
// IMG_nnnn.MOV, empty files) for N from 500 to 5,000, best of the rounds. Goal: the time per file
// flat over N (5,000 pairs cost ten times 500); and how soon a stop sent 0.05 s into the scan of
// 5,000 pairs ends it.
//
// The media are made once with lavfi (testsrc2 + sine) and kept in /tmp between runs; the data root
// is made and removed per run. ZO_BENCH_PHOTOS=N: N photos instead of 300 (the figure per photo
// scales); ZO_BENCH_QUICK=1: 30 photos and one round. ZO_BENCH_ROUNDS: rounds (3 by default).
// ZO_BENCH_CASE=mp4, clips, photos, small, heic, rest or pairs: that case alone (photos, small and
// heic with their P3 photos).
#include <lcms2.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_store.hpp"
#include "bench_support.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/import.hpp"

namespace {
namespace fs = std::filesystem;
using zo_bench::die;
using zo_bench::must;
using zo_bench::quote;
using zo_bench::sh;

const fs::path kCache = "/tmp/zo-bench-import-v1";

bool quick() { return std::getenv("ZO_BENCH_QUICK") != nullptr; }
int rounds() {
  if (const char* r = std::getenv("ZO_BENCH_ROUNDS")) return std::max(1, std::atoi(r));
  return quick() ? 1 : 3;
}
int photo_count() {
  if (const char* n = std::getenv("ZO_BENCH_PHOTOS")) return std::clamp(std::atoi(n), 1, 300);
  return quick() ? 30 : 300;
}

void make_video(const fs::path& out, int seconds, int frequency) {
  if (fs::exists(out)) return;
  fs::create_directories(out.parent_path());
  const fs::path tmp = out.string() + ".part.mp4";
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration={0} "
                 "-f lavfi -i sine=frequency={1}:sample_rate=48000:duration={0} -c:v libx264 -preset veryfast "
                 "-pix_fmt yuv420p -c:a aac -shortest {2} && mv {2} {3}",
                 seconds, frequency, quote(tmp.string()), quote(out.string())));
}

fs::path one_mp4() { return kCache / "one" / "clip.mp4"; }
fs::path clips_folder() { return kCache / "clips"; }
fs::path photos_store() { return kCache / "photos-all"; }

void make_media() {
  make_video(one_mp4(), 10, 440);
  for (int i = 0; i < 20; ++i) make_video(clips_folder() / fmt::format("c{:02}.mp4", i), 3, 300 + 20 * i);
  if (!fs::exists(photos_store() / "p300.jpg")) {
    fs::create_directories(photos_store());
    std::printf("making 300 photos (once) ...\n");
    std::fflush(stdout);
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=4000x3000:rate=30 -frames:v 300 "
                   "-q:v 3 -start_number 1 {}",
                   quote((photos_store() / "p%03d.jpg").string())));
  }
}

// A Display P3 profile (the P3 primaries, D65, the sRGB curve), as Little CMS writes it.
std::string display_p3_profile() {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &p3, curves);
  cmsFreeToneCurve(curve);
  if (!profile) die("cannot make a P3 profile");
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(profile, nullptr, &n);
  std::string out(n, '\0');
  cmsSaveProfileToMem(profile, out.data(), &n);
  cmsCloseProfile(profile);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of the JPEG `from` with `icc` in an APP2 segment right after its start, as cameras write it.
void with_profile(const fs::path& from, const fs::path& to, const std::string& icc) {
  const std::string plain = read_all(from);
  const std::size_t seg = 2 + 12 + 2 + icc.size();
  if (plain.size() < 2 || seg > 0xFFFF) die("cannot tag " + from.string());
  const std::string app2 = std::string("\xFF\xE2", 2) + char(seg >> 8) + char(seg & 0xFF) +
                           std::string("ICC_PROFILE\0", 12) + char(1) + char(1) + icc;
  const fs::path tmp = to.string() + ".part";
  std::ofstream(tmp, std::ios::binary) << plain.substr(0, 2) << app2 << plain.substr(2);
  fs::rename(tmp, to);
}

// A folder of `n` small photos (640x480), made once.
fs::path small_folder(int n) {
  const fs::path dir = kCache / fmt::format("small-{}", n);
  if (fs::exists(dir / fmt::format("s{:03}.jpg", n))) return dir;
  fs::create_directories(dir);
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v {} "
                 "-q:v 3 -start_number 1 {}",
                 n, quote((dir / "s%03d.jpg").string())));
  return dir;
}

// The photos of `plain` with a Display P3 profile, in a folder of their own, made once.
fs::path p3_folder(const fs::path& plain) {
  const fs::path dir = plain.parent_path() / (plain.filename().string() + "-p3");
  const auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(plain)) out.push_back(e.path());
    return out;
  }();
  const std::string icc = display_p3_profile();
  fs::create_directories(dir);
  for (const auto& f : files)
    if (!fs::exists(dir / f.filename())) with_profile(f, dir / f.filename(), icc);
  return dir;
}

// The JPEGs of `jpegs` as HEIC photos (with the profile a JPEG states), in a folder of their own,
// made once.
fs::path heic_folder(const fs::path& jpegs) {
  const fs::path dir = jpegs.parent_path() / (jpegs.filename().string() + "-heic");
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(jpegs)) {
    const fs::path out = dir / e.path().filename().replace_extension(".heic");
    if (fs::exists(out)) continue;
    const fs::path tmp = out.string() + ".part.heic";
    sh(fmt::format("heif-enc -o {} {} > /dev/null && mv {} {}", quote(tmp.string()), quote(e.path().string()),
                   quote(tmp.string()), quote(out.string())));
  }
  return dir;
}

// A folder holding the first `n` photos (hard links to the made ones).
fs::path photos_folder(int n) {
  const fs::path dir = kCache / fmt::format("photos-{}", n);
  if (fs::exists(dir / fmt::format("p{:03}.jpg", n))) return dir;
  fs::create_directories(dir);
  for (int i = 1; i <= n; ++i) {
    const fs::path link = dir / fmt::format("p{:03}.jpg", i);
    if (!fs::exists(link)) fs::create_hard_link(photos_store() / link.filename(), link);
  }
  return dir;
}

std::vector<fs::path> files_of(const fs::path& path) {
  if (fs::is_regular_file(path)) return {path};
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void run_bare(const zo_basics::Command& cmd, const fs::path& f) {
  auto out = zo_basics::run_watched(cmd, {});
  if (!out || !out->success()) die("bare " + cmd.program.string() + " " + f.string());
}

// The bare pass: per file one ffprobe of its streams and format and one thumbnail, serially; for a
// HEIC, whose pictures this ffmpeg cannot read, heif-info in place of the probe and heif-convert to
// a Y4M file, whose thumbnail ffmpeg makes.
void bare(const std::vector<fs::path>& files, const fs::path& work) {
  fs::create_directories(work);
  int i = 0;
  for (const auto& f : files) {
    const std::string source = fs::canonical(f).string();
    std::string input = "file:" + source;
    if (f.extension() == ".heic") {
      const fs::path y4m = work / "picture.y4m";
      run_bare(zo_basics::Command("heif-info", {source}), f);
      run_bare(zo_basics::Command("heif-convert", {source, y4m.string()}), f);
      input = "file:" + y4m.string();
    } else {
      run_bare(zo_basics::Command("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", input}), f);
    }
    run_bare(zo_basics::Command("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", input, "-vf",
                                           "scale=480:480:force_original_aspect_ratio=decrease", "-frames:v", "1",
                                           "-update", "1", "file:" + (work / fmt::format("t{}.jpg", i++)).string()}),
             f);
  }
}

// A data root with a project per import, each import into a fresh project.
struct Root {
  fs::path path = fs::canonical(fs::temp_directory_path()) / ("zo-import-bench-" + zo_basics::new_id());
  zo_editor::project::Editor editor;
  zo_media::FfmpegBackend media;
  int runs = 0;

  Root() : editor(make_editor(path)) {}
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static zo_editor::project::Editor make_editor(const fs::path& root) {
    return zo_bench::open_store(
        root, R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "inbox": "data/inbox", "runs": "data/runs"})");
  }

  void import_once(const fs::path& what, std::size_t expected) {
    auto project = must(editor.create(zo_contracts::CreateProject{"bench", {1920, 1080, {30, 1}}}), "create project");
    const std::string run_id = fmt::format("run-{}", runs++);
    auto files = zo_bench::saved_running_run(path, run_id, project.id, "import");
    const zo_observability::RunLog log(files, run_id);
    auto result = must(zo_workflows::import_media(editor, media, project.id, {{what.string()}}, log), "import");
    if (!result.failures.empty()) die("import failed: " + result.failures.front().error.to_string());
    if (result.imported.size() != expected) die("import took a wrong count of files");
  }
};

// The import's wall time of the case.
double report(const char* name, const fs::path& what, Root& root) {
  const auto files = files_of(what);
  const fs::path work = root.path / "bare";
  const auto [t_bare, t_import] = zo_bench::measure_against(
      rounds(), [&] { bare(files, work); }, [&] { root.import_once(what, files.size()); });
  const double ratio = t_import.wall / t_bare.wall;
  std::printf("  %-10s %4zu files  import %8.2f s (CPU %7.2f s)  bare %8.2f s (CPU %7.2f s)  wall ratio %5.2fx %s\n",
              name, files.size(), t_import.wall, t_import.cores * t_import.wall, t_bare.wall,
              t_bare.cores * t_bare.wall, ratio, zo_bench::goal(ratio, zo_bench::Aim::at_most, 1.3).c_str());
  if (files.size() != 1 && std::string_view(name) == "photos" && files.size() != 300)
    std::printf("  %-10s  scaled to 300 photos: import %.1f s, bare %.1f s\n", "", t_import.wall * 300 / files.size(),
                t_bare.wall * 300 / files.size());
  std::fflush(stdout);
  return t_import.wall;
}

// The photos of `plain` and the same photos with a P3 profile in `p3`, and the import of the P3
// ones against that of the plain ones.
void report_with_p3(const char* name, const char* p3_name, const fs::path& plain, const fs::path& p3, Root& root) {
  const double without = report(name, plain, root);
  const double with = report(p3_name, p3, root);
  std::printf("  %-10s import of the P3 photos against the plain ones: %5.2fx %s\n", "", with / without,
              zo_bench::goal(with / without, zo_bench::Aim::at_most, 1.1).c_str());
  std::fflush(stdout);
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(r.ru_utime) + secs(r.ru_stime);
}

// The wait at rest: the CPU of this process while one long child is waited for.
void at_rest() {
  std::atomic<bool> stop{false};
  zo_basics::RunWatch watch;
  watch.stop = &stop;
  watch.time_limit = std::chrono::minutes(1);
  const double cpu0 = self_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = zo_basics::run_watched(zo_basics::Command("sleep", {"5"}), watch);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = self_cpu() - cpu0;
  if (!out || !out->success()) die("sleep 5 failed");
  std::printf("  at rest: a `sleep 5` child waited for with a stop and a time limit: %.2f s wall, %.2f ms CPU of the "
              "waiting process (%.4f %% of a core)\n",
              wall, cpu * 1e3, 100 * cpu / wall);
}

// A folder of `n` Live Photo pairs, made once.
fs::path pairs_folder(int n) {
  const fs::path dir = kCache / fmt::format("pairs-{}", n);
  if (fs::exists(dir / "done")) return dir;
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    for (const char* ext : {"HEIC", "MOV"}) std::ofstream(dir / fmt::format("IMG_{:04}.{}", i, ext)) << 'x';
  }
  std::ofstream(dir / "done") << 'x';
  return dir;
}

// The scan of folders of pairs: its time per file, which the pairing must keep flat.
void pairing() {
  std::printf("Live Photo pairing: the scan of one folder of N pairs (best of %d)\n", rounds());
  double first_per_file = 0;
  for (const int n : {500, 1000, 2500, 5000}) {
    const fs::path dir = pairs_folder(n);
    std::size_t found = 0;
    const double wall = zo_bench::best_of(rounds(), [&] {
      found = must(zo_media::scan({dir.string()}), "scan").files.size();
    });
    if (found != static_cast<std::size_t>(n)) die("the scan paired a wrong count of files");
    const double per_file = wall * 1e6 / (2 * n);
    if (first_per_file == 0) first_per_file = per_file;
    // Flat: the time per file within 1.5x of that of the smallest folder.
    std::printf("  %5d pairs (%5d files)  scan %8.3f s  %7.2f us per file, %4.2fx the first %s\n", n, 2 * n, wall,
                per_file, per_file / first_per_file,
                zo_bench::goal(per_file / first_per_file, zo_bench::Aim::at_most, 1.5).c_str());
    std::fflush(stdout);
  }
  // A stop sent while the scan of 5,000 pairs runs: how long after it the scan ends.
  std::atomic<bool> stop{false};
  const fs::path dir = pairs_folder(5000);
  std::chrono::steady_clock::time_point sent;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = std::chrono::steady_clock::now();
    stop.store(true, std::memory_order_release);
  });
  auto stopped = zo_media::scan({dir.string()}, {.stop = &stop});
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  std::printf("  a stop sent 0.05 s into the scan of 5000 pairs: it ended %.3f s after the stop (%s)\n",
              std::chrono::duration<double>(ended - sent).count(),
              stopped ? "not stopped: the scan was done" : stopped.error().code.c_str());
}

}  // namespace

int main() {
  const char* only = std::getenv("ZO_BENCH_CASE");
  auto wanted = [&](std::string_view c) { return !only || c == only; };
  if (wanted("mp4") || wanted("clips") || wanted("photos") || wanted("small") || wanted("heic")) {
    make_media();
    std::printf("import against a bare ffprobe + thumbnail per file, serially (best of %d)\n", rounds());
    {
      Root root;
      if (wanted("mp4")) report("one mp4", one_mp4(), root);
      if (wanted("clips")) report("20 clips", clips_folder(), root);
      if (wanted("photos")) {
        const fs::path plain = photos_folder(photo_count());
        report_with_p3("photos", "p3 photos", plain, p3_folder(plain), root);
      }
      if (wanted("small")) report_with_p3("small", "small p3", small_folder(100), p3_folder(small_folder(100)), root);
      if (wanted("heic"))
        report_with_p3("heic", "heic p3", heic_folder(small_folder(100)), heic_folder(p3_folder(small_folder(100))), root);
    }
  }
  if (wanted("rest")) at_rest();
  if (wanted("pairs")) pairing();
  return 0;
}
