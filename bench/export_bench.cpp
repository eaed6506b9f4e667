// The video export of a 60 s 1080p timeline of 20 clips of 3 s through
// zo_editor::export_::export_video, against the same work run bare in ffmpeg, in two cases:
// - 1920x1080 sources, against a bare per-clip transcode (-ss … -t … -i …) with the export's
//   encoder arguments, then the export's joining re-encode. Goal: within 1.3x.
// - 4:3 sources (every frame has side bands of blurred fill), against per clip one filter graph
//   (split, scale to cover + blur + darken, scale to fit, overlay) with the same encoder
//   settings, then the same join. Goal: within 1.3x.
// Each line also gives the cores used: the CPU time of this process and its children (user + sys)
// over the wall time.
//
// The sources are made once with lavfi (testsrc2 + sine) and kept in /tmp between runs; the data
// root is made and removed per run. ZO_BENCH_QUICK=1: 5 clips. ZO_BENCH_CASE=1080p or 4:3: that
// case alone. ZO_BENCH_ROUNDS: rounds per measurement (best of; 1 by default).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zo_basics/ids.hpp"
#include "zo_editor/export.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"

namespace {
namespace fs = std::filesystem;
using zo_bench::measure;
using zo_bench::must;
using zo_bench::quote;
using zo_bench::sh;
using zo_bench::Timing;

constexpr int kSeconds = 3;

// One case: the sources' folder and size.
struct Case {
  const char* name;
  fs::path cache;
  const char* size;
  bool bands;
};

const Case kCases[] = {
    {"1080p", "/tmp/zo-bench-export-sources-1080p-v1", "1920x1080", false},
    {"4:3", "/tmp/zo-bench-export-sources-v1", "1440x1080", true},
};

const Case* g_case = &kCases[0];

fs::path source(int i) { return g_case->cache / fmt::format("s{:02}.mp4", i); }

void make_sources(int n) {
  fs::create_directories(g_case->cache);
  for (int i = 0; i < n; ++i) {
    if (fs::exists(source(i))) continue;
    fs::path tmp = source(i).string() + ".part.mp4";
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size={4}:rate=30:duration={0} "
                   "-f lavfi -i sine=frequency={1}:sample_rate=48000:duration={0} -c:v libx264 -preset veryfast "
                   "-pix_fmt yuv420p -c:a aac -shortest {2} && mv {2} {3}",
                   kSeconds + 1, 300 + 20 * i, quote(tmp.string()), quote(source(i).string()), g_case->size));
  }
}

const char* kEncode =
    "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2 -video_track_timescale 90000 "
    "-movflags +faststart -r 30/1";

// The bare per-clip work (a plain transcode, or the graph with side bands), then the join, in a
// work folder.
void bare(int n, const fs::path& work) {
  fs::create_directories(work);
  std::string inputs, graph, labels;
  for (int i = 0; i < n; ++i) {
    fs::path out = work / fmt::format("clip-{:04}.mp4", i + 1);
    if (!g_case->bands)
      sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -ss 0.5 -t {0} -i {1} -map 0:v:0 -map 0:a:0 {2} {3}",
                     kSeconds, quote(source(i).string()), kEncode, quote(out.string())));
    else
      sh(fmt::format(
        "ffmpeg -hide_banner -nostdin -y -v error -ss 0.5 -t {0} -i {1} -filter_complex "
        "'[0:v]split[a][b];[a]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,"
        "gblur=sigma=12,colorlevels=romax=0.55:gomax=0.55:bomax=0.55[bg];"
        "[b]scale=1920:1080:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2,format=yuv420p[v]' "
        "-map '[v]' -map 0:a {2} {3}",
        kSeconds, quote(source(i).string()), kEncode, quote(out.string())));
    inputs += " -i " + quote(out.string());
    graph += fmt::format("[{0}:v:0]setpts=PTS-STARTPTS[v{0}];[{0}:a:0]atrim=duration={1},asetpts=PTS-STARTPTS[a{0}];", i,
                         kSeconds);
    labels += fmt::format("[v{0}][a{0}]", i);
  }
  graph += labels + fmt::format("concat=n={}:v=1:a=1[v][a]", n);
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error{} -filter_complex '{}' -map '[v]' -map '[a]' {} {}", inputs,
                 graph, kEncode, quote((work / "video.mp4").string())));
}

// A data root with one project holding the sources and a timeline of n clips at 1080p, 30/1.
struct Root {
  fs::path path = fs::canonical(fs::temp_directory_path()) / ("zo-export-bench-" + zo_basics::new_id());
  zo_editor::project::Editor editor;
  std::string project_id;

  explicit Root(int n) : editor(make_editor(path)) {
    zo_media::FfmpegBackend media;
    auto project = must(editor.create(zo_contracts::CreateProject{"bench", {1920, 1080, {30, 1}}}), "create project");
    project_id = project.id;
    must(zo_editor::project::update_project(editor, project_id,
                                            [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
                                              for (int i = 0; i < n; ++i) {
                                                zo_contracts::MediaAsset a;
                                                a.id = fmt::format("a{}", i);
                                                a.name = source(i).filename().string();
                                                a.source_path = source(i).string();
                                                a.info = ZO_TRY(media.probe(source(i)));
                                                p.assets.push_back(a);
                                                zo_contracts::Clip c;
                                                c.id = fmt::format("c{}", i);
                                                c.asset_id = a.id;
                                                c.source_in_us = 500000;
                                                c.source_out_us = 500000 + kSeconds * 1000000LL;
                                                c.timeline_start_us = i * kSeconds * 1000000LL;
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
    fs::create_directories(root / "config");
    std::ofstream(root / "config" / "paths.json")
        << R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "runs": "data/runs"})";
    return must(zo_editor::project::Editor::make(root), "open store");
  }

  void export_once(const std::string& run_id) const {
    auto files = must(zo_observability::files::RunFiles::open(path), "run files");
    zo_contracts::RunRecord record;
    record.id = run_id;
    record.task_id = project_id;
    record.operation = "export_video";
    record.status = zo_contracts::RunStatus::running;
    must(files.save_run(record), "save run");
    zo_media::FfmpegBackend media;
    zo_media::files::LocalMediaLocator locator;
    auto project = must(editor.load(project_id), "load project");
    must(zo_editor::export_::export_video(editor, media, locator, project, zo_observability::RunLog(files, run_id)),
         "export");
  }
};

}  // namespace

int main() {
  const bool quick = std::getenv("ZO_BENCH_QUICK") != nullptr;
  const int n = quick ? 5 : 20;
  const char* rounds_text = std::getenv("ZO_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 1;
  const char* only = std::getenv("ZO_BENCH_CASE");
  for (const Case& c : kCases) {
    if (only && std::string(only) != c.name) continue;
    g_case = &c;
    make_sources(n);
    Root root(n);
    fs::path work = root.path / "bare";
    int run = 0;
    const Timing t_export = measure(rounds, [&] { root.export_once(fmt::format("run-{}", run++)); });
    const Timing t_bare = measure(rounds, [&] { bare(n, work); });
    std::printf("export of %d clips x %d s of %s sources at 1920x1080 30/1\n", n, kSeconds, c.size);
    std::printf("  export_video (renderer): %6.2f s  %.2f cores\n", t_export.wall, t_export.cores);
    std::printf("  bare ffmpeg %-12s %6.2f s  %.2f cores\n", c.bands ? "graph:" : "transcode:", t_bare.wall,
                t_bare.cores);
    std::printf("  ratio %.2fx (goal <= 1.3x)\n", t_export.wall / t_bare.wall);
    std::fflush(stdout);
  }
  return 0;
}
