// Scene cuts without a seek per cut, and the local run across the cores.
// - The temporal analysis of a 1080p long-GOP H.264 clip with three cuts (the cut checks take
//   their frames from the pass) against a bare pass of the same decode, normalising chain and
//   scdet (goal: at most 1.5x); the analysis with a seek per check is timed too, for comparison.
// - The scene-cut step as a user runs it: a local analysis run of the temporal tool over a 4 s
//   1080p clip with three cuts, imported in the same process (its shared decode, the run's probes,
//   records and cut checks included; its time as the run's timing line states it) against a bare
//   pass of the same decode, normalising chain and scdet (goal: at most 1.5x); the same step after
//   a restart (nothing of the file read yet), and the whole run, with the quality and shake steps
//   that ride on that decode, beside it.
// - The local run (scene cuts, quality, shake) over eight such clips on the default workers
//   against eight bare decodes of them running in parallel (goal: at most 1.3x).
// Each figure is the best of a few rounds, the anchor and its analysis alternating (the seeking
// analysis runs once); ZO_BENCH_QUICK=1: fewer rounds; ZO_BENCH_ROUNDS=N: N rounds of the clip's
// pair (3 by default, also of the step's); ZO_BENCH_CASE=clip or step: that case's figures alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "local_run_support.hpp"
#include "zo_basics/process.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_temporal/temporal.hpp"
#include "zo_understanding_agent/analysis.hpp"

namespace {
namespace fs = std::filesystem;
using zo_bench::Aim;
using zo_bench::die;
using zo_bench::goal;
using zo_bench::measure;
using zo_bench::must;
using zo_bench::quote;
using zo_bench::sh;
using zo_contracts::analysis::AnalysisTool;

constexpr int kClips = 8;

}  // namespace

int main() {
  const int rounds = std::getenv("ZO_BENCH_QUICK") ? 1 : 2;
  const char* clip_rounds_env = std::getenv("ZO_BENCH_ROUNDS");
  const int clip_rounds = clip_rounds_env ? std::max(1, std::atoi(clip_rounds_env)) : rounds + 1;
  const char* only = std::getenv("ZO_BENCH_CASE");
  const bool clip_alone = only && std::string_view(only) == "clip";
  const bool step_alone = only && std::string_view(only) == "step";
  std::random_device rd;
  const fs::path base = fs::temp_directory_path() / ("zo-cuts-bench-" + std::to_string(rd()));
  const zo_bench::RemovedFolder cleanup{base};
  const fs::path root = base / "root";
  zo_bench::write_file(root / "config" / "paths.json",
                       R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "inbox": "data/inbox", "runs": "data/runs"})");

  // Four 2 s sources at 1080p, 30 fps, one GOP of 250 frames with B-frames: three cuts.
  const fs::path clip = base / "media" / "cuts.mp4";
  fs::create_directories(clip.parent_path());
  sh("ffmpeg -hide_banner -nostdin -y -v error"
     " -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 -f lavfi -i smptebars=size=1920x1080:rate=30:duration=2"
     " -f lavfi -i testsrc=size=1920x1080:rate=30:duration=2 -f lavfi -i rgbtestsrc=size=1920x1080:rate=30:duration=2"
     " -filter_complex '[0][1][2][3]concat=n=4[v]' -map '[v]' -c:v libx264 -preset veryfast -g 250 -keyint_min 250"
     " -sc_threshold 0 -bf 3 -pix_fmt yuv420p " +
     quote(clip.string()));

  zo_media::FfmpegBackend backend;
  zo_contracts::MediaAsset asset;
  asset.id = "clip-0";
  asset.name = clip.filename().string();
  asset.source_path = clip.string();
  asset.info = must(backend.probe(clip), "probe");

  const zo_contracts::analysis::TemporalOptions options;
  const std::string scdet = must(zo_temporal::filter(options), "filter");
  int no = 0;
  std::size_t shots = 0;
  auto analysis = [&] {
    const fs::path dir = base / "temporal" / std::to_string(++no);
    auto doc = must(zo_temporal::analyze(asset, backend, options, "bench", dir), "temporal");
    shots = doc.data.get<zo_contracts::analysis::TemporalResult>()->shots.size();
  };
  auto seeking = [&] {
    const fs::path dir = base / "temporal" / std::to_string(++no);
    auto points = must(zo_media::analysis::video_metadata(backend, asset, scdet), "pass").points;
    must(zo_temporal::analyze_metadata(asset, backend, options, "bench", dir, std::move(points), nullptr), "temporal");
  };
  // Run without a shell: the chain holds quotes of ffmpeg's own (the fit's expressions).
  const zo_basics::Command bare_scdet("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", clip.string(), "-an",
                                                 "-vf", zo_media::analysis::normalising_chain(asset.info) + "," + scdet,
                                                 "-f", "null", "-"});
  auto run_bare = [&] {
    auto out = zo_basics::run_watched(bare_scdet, {});
    if (!out || !out->success()) die("bare scdet pass failed: " + (out ? out->stderr_bytes : std::string()));
  };
  // A bare scdet pass of `file`, as the analysis of `info` normalises its frames. Run without a
  // shell: the chain holds quotes of ffmpeg's own (the fit's expressions).
  auto bare_pass = [&](const fs::path& file, const zo_contracts::MediaInfo& info) {
    const zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-an", "-vf",
                                            zo_media::analysis::normalising_chain(info) + "," + scdet, "-f", "null",
                                            "-"});
    auto out = zo_basics::run_watched(cmd, {});
    if (!out || !out->success()) die("bare scdet pass failed: " + (out ? out->stderr_bytes : std::string()));
  };

  if (!clip_alone) {
    // Four 1 s sources, 1080p30 H.264 as a phone writes it (a key frame every second, B-frames).
    const fs::path short_clip = base / "media" / "short.mp4";
    sh("ffmpeg -hide_banner -nostdin -y -v error"
       " -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=1 -f lavfi -i smptebars=size=1920x1080:rate=30:duration=1"
       " -f lavfi -i testsrc=size=1920x1080:rate=30:duration=1 -f lavfi -i rgbtestsrc=size=1920x1080:rate=30:duration=1"
       " -filter_complex '[0][1][2][3]concat=n=4[v]' -map '[v]' -c:v libx264 -preset veryfast -g 30 -bf 3"
       " -pix_fmt yuv420p " +
       quote(short_clip.string()));
    const auto step_root = base / "step-root";
    zo_bench::write_file(step_root / "config" / "paths.json",
                         R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "inbox": "data/inbox", "runs": "data/runs"})");
    const auto step_editor = must(zo_editor::project::Editor::make(step_root), "store");
    const auto step_project =
        must(step_editor.create(zo_contracts::CreateProject{"step", {1920, 1080, {30, 1}}}), "project");
    zo_contracts::MediaAsset short_asset = asset;
    short_asset.info = must(backend.probe(short_clip), "probe");
    short_asset = zo_bench::clip_asset(short_asset, short_clip, 0);
    zo_bench::set_assets(step_editor, step_project.id, {short_asset});
    const auto step_runs = must(zo_observability::files::RunFiles::open(step_root), "runs");
    zo_contracts::analysis::AnalysisRequest temporal_only;
    temporal_only.tools = {AnalysisTool::temporal};
    int step_no = 0;
    // The temporal step's own time, as the run's timing line states it (the quality and shake steps
    // that ride on its decode come after it), best of the rounds.
    auto step_of = [&](const zo_media::FfmpegBackend& b, double& best_ms) {
      const std::string id = "step-" + std::to_string(++step_no);
      zo_bench::local_analysis_run(step_editor, b, step_runs, step_project.id, temporal_only, id);
      std::ifstream events(step_root / "data" / "runs" / id / "events.jsonl");
      for (std::string line; std::getline(events, line);) {
        const auto at = line.find("\"elapsed_ms\":");
        if (line.find("\"stage\":\"timing\"") == std::string::npos ||
            line.find("\"tool\":\"temporal\"") == std::string::npos || at == std::string::npos)
          continue;
        best_ms = std::min(best_ms, std::atof(line.c_str() + at + 13));
      }
    };
    double step_ms = 1e300;
    const auto [step_bare, step] = zo_bench::measure_against(
        clip_rounds, [&] { bare_pass(short_clip, short_asset.info); }, [&] { step_of(backend, step_ms); });
    // The same step after a restart, nothing of the file read in this process: each round through
    // an ffprobe path of its own (a script that runs ffprobe), which what was read is remembered by.
    double cold_ms = 1e300;
    int cold_no = 0;
    zo_bench::measure_against(
        clip_rounds, [&] { bare_pass(short_clip, short_asset.info); },
        [&] {
          const fs::path probe = base / "cold" / std::to_string(++cold_no) / "ffprobe";
          zo_bench::write_file(probe, "#!/bin/sh\nexec ffprobe \"$@\"\n");
          fs::permissions(probe, fs::perms::owner_all);
          step_of(zo_media::FfmpegBackend(backend.ffmpeg(), probe), cold_ms);
        });
    if (step_ms == 1e300 || cold_ms == 1e300) die("the run states no time of its temporal step");
    std::printf("4 s 1080p30 H.264 clip, GOP 30, three cuts; %u processors; best of %d (cores: CPU time / wall)\n",
                std::thread::hardware_concurrency(), clip_rounds);
    std::printf("bare scdet pass                                %7.2f s  %.2f cores\n", step_bare.wall, step_bare.cores);
    std::printf("temporal step of a local run (its timing)      %7.2f s              %.2fx  %s\n", step_ms / 1000,
                step_ms / 1000 / step_bare.wall, goal(step_ms / 1000 / step_bare.wall, Aim::at_most, 1.5).c_str());
    std::printf("the same step after a restart                  %7.2f s              %.2fx\n", cold_ms / 1000,
                cold_ms / 1000 / step_bare.wall);
    std::printf("whole local run (temporal, quality, shake)     %7.2f s  %.2f cores  %.2fx\n", step.wall, step.cores,
                step.wall / step_bare.wall);
    std::fflush(stdout);
    if (step_alone) return 0;
  }

  const auto [bare, after] = zo_bench::measure_against(clip_rounds, run_bare, analysis);
  const zo_bench::Timing before = measure(1, seeking);
  if (shots != 4) die("expected three cuts, got " + std::to_string(shots ? shots - 1 : 0));
  const auto print_clip = [&] {
    std::printf("8 s 1080p30 H.264 clip, GOP 250, three cuts; %u processors; best of %d (cores: CPU time / wall)\n",
                std::thread::hardware_concurrency(), clip_rounds);
    std::printf("bare scdet pass                                %7.2f s  %.2f cores\n", bare.wall, bare.cores);
    std::printf("temporal analysis, a seek per check (once)     %7.2f s  %.2f cores  %.2fx\n", before.wall, before.cores,
                before.wall / bare.wall);
    std::printf("temporal analysis, frames from the pass        %7.2f s  %.2f cores  %.2fx  %s\n", after.wall,
                after.cores, after.wall / bare.wall, goal(after.wall / bare.wall, Aim::at_most, 1.5).c_str());
  };
  print_clip();
  if (clip_alone) return 0;

  // Eight assets of the clip for the local run.
  const auto editor = must(zo_editor::project::Editor::make(root), "store");
  const auto project = must(editor.create(zo_contracts::CreateProject{"bench", {1920, 1080, {30, 1}}}), "project");
  std::vector<zo_contracts::MediaAsset> assets;
  std::string decodes;
  for (int i = 0; i < kClips; ++i) {
    const fs::path copy = base / "media" / ("clip" + std::to_string(i) + ".mp4");
    fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
    assets.push_back(zo_bench::clip_asset(asset, copy, i));
    decodes += "ffmpeg -hide_banner -nostdin -v error -i " + quote(copy.string()) + " -an -f null - & ";
  }
  decodes += "wait";
  zo_bench::set_assets(editor, project.id, assets);
  const auto runs = must(zo_observability::files::RunFiles::open(root), "runs");
  zo_contracts::analysis::AnalysisRequest request;
  request.tools = {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::shake};
  int run_no = 0;
  auto local_run = [&] {
    zo_bench::local_analysis_run(editor, backend, runs, project.id, request, "run-" + std::to_string(++run_no));
  };
  const auto [parallel, run] = zo_bench::measure_against(rounds, [&] { sh(decodes); }, local_run);
  const std::size_t workers = zo_understanding_agent::analysis::worker_count(assets.size());

  std::printf("eight clips, best of %d\n", rounds);
  std::printf("eight bare decodes in parallel                 %7.2f s  %.2f cores\n", parallel.wall, parallel.cores);
  std::printf("local run over eight clips, %zu worker(s)        %7.2f s  %.2f cores  %.2fx  %s\n", workers, run.wall,
              run.cores, run.wall / parallel.wall, goal(run.wall / parallel.wall, Aim::at_most, 1.3).c_str());
  return 0;
}
