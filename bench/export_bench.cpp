// The video export through zo_editor::export_::export_video against an anchor, in three cases:
// - "1080p": a 60 s 1080p timeline of 20 clips of 3 s of 1920x1080 sources, against a bare
//   per-clip transcode (-ss … -t … -i …) with the export's encoder arguments, then the export's
//   joining re-encode. Goal: the export's CPU time within 1.3x the anchor's.
// - "4:3": the same with 4:3 sources (every frame has side bands of blurred fill), against per clip
//   one filter graph (split, scale to cover + blur + darken, scale to fit, overlay) with the same
//   encoder settings, then the same join.
// - "photos": 100 photo clips of 0.5 s (15 frames each) against the export of one 50 s clip at the
//   same output: the fixed cost per clip. Goal: within 1.5x the time of the single clip.
// - "1080i": the "1080p" timeline of interlaced sources (1920x1080 at 30 frames a second, top field
//   first, flagged interlaced), which the export deinterlaces, against the same bare per-clip
//   transcode through the same deinterlacer (bwdif, one frame per frame), then the same join. Goal:
//   the export's CPU time within 1.3x the anchor's.
// Each case is measured in one child of this program per core count, pinned with taskset to 2, 4
// and 8 cores; each gives the wall time, the CPU time of the child and its children (user + sys),
// the cores used (CPU over wall) and the ratios. The export's wall time on 2 cores should stay
// within 1.3x that on 8.
//
// The sources are made once with lavfi (testsrc2 + sine) and kept in /tmp between runs; the data
// root is made and removed per run. ZO_BENCH_QUICK=1: 5 clips, 20 photos against a 10 s clip.
// ZO_BENCH_CASE=1080p, 4:3, photos or 1080i: that case alone. ZO_BENCH_ROUNDS: rounds per measurement
// (best of; 1 by default).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_store.hpp"
#include "bench_support.hpp"
#include "pinned_child.hpp"
#include "zo_basics/ids.hpp"
#include "zo_editor/export.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"

namespace {
namespace fs = std::filesystem;
using zo_bench::die;
using zo_bench::must;
using zo_bench::quote;
using zo_bench::sh;
using zo_bench::Timing;

constexpr int kSeconds = 3;

// One case: the sources' folder and size, and what the export is measured against.
enum class Anchor { transcode, graph, one_clip, deinterlaced };
struct Case {
  const char* name;
  fs::path cache;
  const char* size;
  Anchor anchor;
};

const Case kCases[] = {
    {"1080p", "/tmp/zo-bench-export-sources-1080p-v1", "1920x1080", Anchor::transcode},
    {"4:3", "/tmp/zo-bench-export-sources-v1", "1440x1080", Anchor::graph},
    {"photos", "/tmp/zo-bench-export-photos-v1", "1440x1080", Anchor::one_clip},
    {"1080i", "/tmp/zo-bench-export-sources-1080i-v1", "1920x1080", Anchor::deinterlaced},
};

// The deinterlacer of the export, as a bare ffmpeg runs it.
constexpr const char* kDeinterlacer = "bwdif=mode=send_frame:parity=auto:deint=interlaced";

bool quick() { return std::getenv("ZO_BENCH_QUICK") != nullptr; }
int clip_count() { return quick() ? 5 : 20; }
int photo_count() { return quick() ? 20 : 100; }
// The single clip the photos are measured against, in seconds: as long as the photos together.
int long_seconds() { return photo_count() / 2; }

fs::path source(const Case& c, int i) { return c.cache / fmt::format("s{:02}.mp4", i); }
fs::path photo(const Case& c, int i) { return c.cache / fmt::format("p{:03}.jpg", i); }
fs::path long_source(const Case& c) { return c.cache / fmt::format("long-{}.mp4", long_seconds()); }

// Progressive at 30 frames a second, or `interlaced`: 60 pictures a second woven into 30 frames,
// top field first.
void make_video(const fs::path& out, const char* size, int seconds, int frequency, bool interlaced = false) {
  if (fs::exists(out)) return;
  fs::path tmp = out.string() + ".part.mp4";
  const std::string weave =
      interlaced ? " -vf interlace=scan=tff,setfield=tff -flags +ilme+ildct -x264-params tff=1" : "";
  sh(
      fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size={4}:rate={5}:duration={0} "
                  "-f lavfi -i sine=frequency={1}:sample_rate=48000:duration={0}{6} -c:v libx264 -preset veryfast "
                  "-pix_fmt yuv420p -c:a aac -shortest {2} && mv {2} {3}",
                  seconds, frequency, quote(tmp.string()), quote(out.string()), size, interlaced ? 60 : 30, weave));
}

void make_sources(const Case& c) {
  fs::create_directories(c.cache);
  if (c.anchor != Anchor::one_clip) {
    for (int i = 0; i < clip_count(); ++i)
      make_video(source(c, i), c.size, kSeconds + 1, 300 + 20 * i, c.anchor == Anchor::deinterlaced);
    return;
  }
  // 1080p for the single clip; the photos 4:3, each another picture.
  make_video(long_source(c), "1920x1080", long_seconds() + 1, 440);
  for (int i = 0; i < photo_count(); ++i) {
    if (fs::exists(photo(c, i))) continue;
    fs::path tmp = photo(c, i).string() + ".part.jpg";
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size={}:rate=30 -ss {:.3f} "
                   "-frames:v 1 -q:v 3 {} && mv {} {}",
                   c.size, i / 30.0, quote(tmp.string()), quote(tmp.string()), quote(photo(c, i).string())));
  }
}

const char* kEncode =
    "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2 -video_track_timescale 90000 "
    "-movflags +faststart -r 30/1";

// The bare per-clip work (a plain transcode, or the graph with side bands), then the join, in a
// work folder.
void bare(const Case& c, const fs::path& work) {
  const int n = clip_count();
  fs::create_directories(work);
  std::string inputs, graph, labels;
  for (int i = 0; i < n; ++i) {
    fs::path out = work / fmt::format("clip-{:04}.mp4", i + 1);
    if (c.anchor == Anchor::transcode)
      sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -ss 0.5 -t {0} -i {1} -map 0:v:0 -map 0:a:0 {2} {3}",
                     kSeconds, quote(source(c, i).string()), kEncode, quote(out.string())));
    else if (c.anchor == Anchor::deinterlaced)
      sh(fmt::format(
          "ffmpeg -hide_banner -nostdin -y -v error -ss 0.5 -t {0} -i {1} -map 0:v:0 -map 0:a:0 -vf {4} {2} {3}",
          kSeconds, quote(source(c, i).string()), kEncode, quote(out.string()), kDeinterlacer));
    else
      sh(fmt::format(
          "ffmpeg -hide_banner -nostdin -y -v error -ss 0.5 -t {0} -i {1} -filter_complex "
          "'[0:v]split[a][b];[a]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,"
          "gblur=sigma=12,colorlevels=romax=0.55:gomax=0.55:bomax=0.55[bg];"
          "[b]scale=1920:1080:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2,format=yuv420p[v]' "
          "-map '[v]' -map 0:a {2} {3}",
          kSeconds, quote(source(c, i).string()), kEncode, quote(out.string())));
    inputs += " -i " + quote(out.string());
    graph += fmt::format("[{0}:v:0]setpts=PTS-STARTPTS[v{0}];[{0}:a:0]atrim=duration={1},asetpts=PTS-STARTPTS[a{0}];", i,
                         kSeconds);
    labels += fmt::format("[v{0}][a{0}]", i);
  }
  graph += labels + fmt::format("concat=n={}:v=1:a=1[v][a]", n);
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error{} -filter_complex '{}' -map '[v]' -map '[a]' {} {}", inputs,
                 graph, kEncode, quote((work / "video.mp4").string())));
}

// One clip of a timeline: its source, and for a photo its display time.
struct Shot {
  fs::path file;
  std::int64_t in_us = 0;
  std::int64_t out_us = 0;
  std::optional<std::int64_t> image_us;
};

// A data root with one project holding the shots' sources and a timeline of them at 1080p, 30/1.
struct Root {
  fs::path path = fs::canonical(fs::temp_directory_path()) / ("zo-export-bench-" + zo_basics::new_id());
  zo_editor::project::Editor editor;
  std::string project_id;

  explicit Root(const std::vector<Shot>& shots) : editor(make_editor(path)) {
    zo_media::FfmpegBackend media;
    auto project = must(editor.create(zo_contracts::CreateProject{"bench", {1920, 1080, {30, 1}}}), "create project");
    project_id = project.id;
    must(zo_editor::project::update_project(editor, project_id,
                                            [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
                                              std::int64_t at = 0;
                                              for (std::size_t i = 0; i < shots.size(); ++i) {
                                                zo_contracts::MediaAsset a;
                                                a.id = fmt::format("a{}", i);
                                                a.name = shots[i].file.filename().string();
                                                a.source_path = shots[i].file.string();
                                                // The size and time the import records.
                                                const auto signed_as =
                                                    ZO_TRY(zo_media::files::source_signature(shots[i].file));
                                                a.source_size = signed_as.size;
                                                a.source_modified_ms = signed_as.modified_ms;
                                                a.info = ZO_TRY(media.probe(shots[i].file));
                                                p.assets.push_back(a);
                                                zo_contracts::Clip c;
                                                c.id = fmt::format("c{}", i);
                                                c.asset_id = a.id;
                                                c.source_in_us = shots[i].in_us;
                                                c.source_out_us = shots[i].out_us;
                                                c.image_duration_us = shots[i].image_us;
                                                c.timeline_start_us = at;
                                                at += shots[i].image_us.value_or(shots[i].out_us - shots[i].in_us);
                                                p.timeline.clips.push_back(c);
                                              }
                                              return {};
                                            }),
         "store timeline");
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }

  static zo_editor::project::Editor make_editor(const fs::path& root) {
    return zo_bench::open_store(root, R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "runs": "data/runs"})");
  }

  void export_once(const std::string& run_id) const {
    auto files = zo_bench::saved_running_run(path, run_id, project_id, "export_video");
    zo_media::FfmpegBackend media;
    zo_media::files::LocalMediaLocator locator;
    auto project = must(editor.load(project_id), "load project");
    must(zo_editor::export_::export_video(editor, media, locator, project, zo_observability::RunLog(files, run_id)),
         "export");
  }
};

std::vector<Shot> timeline_shots(const Case& c) {
  std::vector<Shot> shots;
  if (c.anchor != Anchor::one_clip) {
    for (int i = 0; i < clip_count(); ++i) shots.push_back({source(c, i), 500000, 500000 + kSeconds * 1000000LL, {}});
  } else {
    for (int i = 0; i < photo_count(); ++i) shots.push_back({photo(c, i), 0, 0, 500000});
  }
  return shots;
}

int rounds() {
  const char* text = std::getenv("ZO_BENCH_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 1;
}

// The measuring child: the case's export against its anchor, back to back, on the cores it was
// given; the figures go on the last line.
int measure(const Case& c) {
  Root root(timeline_shots(c));
  int run = 0;
  std::function<void()> anchor;
  std::optional<Root> single;
  const fs::path work = root.path / "bare";
  if (c.anchor == Anchor::one_clip) {
    single.emplace(std::vector<Shot>{{long_source(c), 500000, 500000 + long_seconds() * 1000000LL, {}}});
    anchor = [&] { single->export_once(fmt::format("run-{}", run++)); };
  } else {
    anchor = [&] { bare(c, work); };
  }
  const auto [t_anchor, t_export] =
      zo_bench::measure_against(rounds(), anchor, [&] { root.export_once(fmt::format("run-{}", run++)); });
  std::printf("FIGURES %.4f %.4f %.4f %.4f\n", t_export.wall, t_export.cores * t_export.wall, t_anchor.wall,
              t_anchor.cores * t_anchor.wall);
  return 0;
}

struct Figures {
  double export_wall = 0, export_cpu = 0, anchor_wall = 0, anchor_cpu = 0;
};

Figures measured_on(const Case& c, int cores) {
  const std::string line = zo_bench::pinned_child(cores, {"--measure", c.name});
  Figures f;
  if (std::sscanf(line.c_str(), "FIGURES %lf %lf %lf %lf", &f.export_wall, &f.export_cpu, &f.anchor_wall,
                  &f.anchor_cpu) != 4)
    die("unreadable figures");
  return f;
}

void report(const Case& c) {
  const int counts[] = {2, 4, 8};
  Figures figures[3];
  for (int k = 0; k < 3; ++k) figures[k] = measured_on(c, counts[k]);
  if (c.anchor == Anchor::one_clip)
    std::printf("export of %d photo clips of 0.5 s (%s) against one clip of %d s (1920x1080), at 1920x1080 30/1\n",
                photo_count(), c.size, long_seconds());
  else
    std::printf("export of %d clips x %d s of %s sources at 1920x1080 30/1, against a bare ffmpeg %s\n", clip_count(),
                kSeconds, c.size,
                c.anchor == Anchor::graph          ? "graph"
                : c.anchor == Anchor::deinterlaced ? "transcode through the same deinterlacer (interlaced sources)"
                                                   : "transcode");
  const char* anchor = c.anchor == Anchor::one_clip ? "one clip" : "anchor";
  std::printf("  cores  export wall    CPU  cores used   %-8s wall    CPU  cores used   CPU ratio  wall ratio\n", anchor);
  for (int k = 0; k < 3; ++k) {
    const Figures& f = figures[k];
    // Photo clips are held to their wall ratio at every core count, the others to their CPU ratio.
    const std::string met = c.anchor == Anchor::one_clip
                                ? zo_bench::goal(f.export_wall / f.anchor_wall, zo_bench::Aim::at_most, 1.5, "x wall")
                                : zo_bench::goal(f.export_cpu / f.anchor_cpu, zo_bench::Aim::at_most, 1.3, "x CPU");
    std::printf("  %5d  %9.2f s %6.2f s %8.2f   %13.2f s %6.2f s %8.2f   %8.2fx  %9.2fx  %s\n", counts[k],
                f.export_wall, f.export_cpu, f.export_cpu / f.export_wall, f.anchor_wall, f.anchor_cpu,
                f.anchor_cpu / f.anchor_wall, f.export_cpu / f.anchor_cpu, f.export_wall / f.anchor_wall, met.c_str());
  }
  const double spread = figures[0].export_wall / figures[2].export_wall;
  std::printf("  export wall on 2 cores / on 8 cores: %.2fx %s\n", spread,
              zo_bench::goal(spread, zo_bench::Aim::at_most, 1.3).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--measure") {
    for (const Case& c : kCases)
      if (c.name == std::string_view(argv[2])) return measure(c);
    die("no such case");
  }
  const char* only = std::getenv("ZO_BENCH_CASE");
  for (const Case& c : kCases) {
    if (only && std::string_view(only) != c.name) continue;
    make_sources(c);
    report(c);
  }
  return 0;
}
