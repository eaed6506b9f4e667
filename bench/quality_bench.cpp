// Analysed seconds of 1080p video per wall-clock second, on a 30 s lavfi clip (moving pattern,
// a black second, a three-second freeze, a cut to colour bars) made at bench time in a temp folder:
//   - zo_quality::analyze (its metadata pass, the thumbnail check of the frozen span, the
//     document) against the same ffmpeg filter graph run bare (goal: within 1.3x);
//   - zo_temporal::analyze (its pass, the checks of its clusters, the document) against the same
//     graph run bare (goal: within 1.3x) and against ffmpeg's scdet alone on the full picture.
// Each figure is the best of a few rounds; the bare runs write the metadata to /dev/null.
// ZO_BENCH_QUICK=1: one round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_quality/quality.hpp"
#include "zo_temporal/temporal.hpp"

namespace {
namespace fs = std::filesystem;
using zo_bench::best_of;
using zo_bench::die;
using zo_bench::quote;
using zo_bench::sh;
using Clock = std::chrono::steady_clock;

constexpr double kClipSeconds = 30.0;

// The backend's own pass, run bare: the same arguments, the metadata and log thrown away.
std::string bare_pass(const std::string& ffmpeg, const zo_contracts::MediaAsset& asset, const std::string& filter) {
  const fs::path clip(asset.source_path);
  std::string graph = zo_media::analysis::normalising_chain(asset.info) + "," + filter + ",metadata=mode=print:file=-";
  return quote(ffmpeg) + " -hide_banner -nostdin -v info -i " + quote("file:" + clip.string()) + " -an -vf " +
         quote(graph) + " -f null - >/dev/null 2>&1";
}

// With a `bound`, the figure's goal beside it: at most that many times its limit.
void report(const char* name, double wall, double limit, double bound = 0) {
  std::printf("%-34s %7.2f s  %7.1f video s/s  %5.2fx of its limit", name, wall, kClipSeconds / wall, wall / limit);
  if (bound > 0) std::printf("  %s", zo_bench::goal(wall / limit, zo_bench::Aim::at_most, bound).c_str());
  std::printf("\n");
}

}  // namespace

int main() {
  const bool quick = std::getenv("ZO_BENCH_QUICK") != nullptr;
  const int rounds = quick ? 1 : 3;
  std::random_device rd;
  const fs::path work = fs::temp_directory_path() / ("zo-bench-quality-" + std::to_string(rd()));
  fs::create_directories(work);
  const fs::path clip = work / "clip.mp4";
  zo_media::FfmpegBackend backend;
  const std::string ffmpeg = backend.ffmpeg().string();

  std::printf("making a %.0f s 1080p clip ...\n", kClipSeconds);
  std::fflush(stdout);
  sh(quote(ffmpeg) +
     " -hide_banner -nostdin -v error -y"
     " -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=12"
     " -f lavfi -i color=black:size=1920x1080:rate=30:duration=1"
     " -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=8,tpad=stop_mode=clone:stop_duration=3"
     " -f lavfi -i smptebars=size=1920x1080:rate=30:duration=6"
     " -filter_complex '[0][1][2][3]concat=n=4[v]' -map '[v]' -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p " +
     quote(clip.string()));

  zo_contracts::MediaAsset asset;
  asset.id = "bench";
  asset.source_path = clip.string();
  auto info = backend.probe(clip);
  if (!info) die(info.error().to_string());
  asset.info = *info;

  const zo_contracts::analysis::QualityOptions qopt;
  const zo_contracts::analysis::TemporalOptions topt;
  const std::string qfilter = *zo_quality::filter(asset, qopt);
  const std::string tfilter = *zo_temporal::filter(topt);

  std::size_t issues = 0, shots = 0;
  const double q_bare = best_of(rounds, [&] { sh(bare_pass(ffmpeg, asset, qfilter)); });
  const double q_pass = best_of(rounds, [&] {
    if (!zo_media::analysis::video_metadata(backend, asset, qfilter)) die("quality pass failed");
  });
  const double q_run = best_of(rounds, [&] {
    auto doc = zo_quality::analyze(asset, backend, qopt, "bench", work / "quality");
    if (!doc) die(doc.error().to_string());
    issues = doc->data.get<zo_contracts::analysis::QualityResult>()->issues.size();
  });
  const double t_bare = best_of(rounds, [&] { sh(bare_pass(ffmpeg, asset, tfilter)); });
  const double t_scdet = best_of(rounds, [&] {
    sh(quote(ffmpeg) + " -hide_banner -nostdin -v info -i " + quote("file:" + clip.string()) +
       " -an -vf scdet=threshold=10 -f null - >/dev/null 2>&1");
  });
  const double t_run = best_of(rounds, [&] {
    auto doc = zo_temporal::analyze(asset, backend, topt, "bench", work / "temporal");
    if (!doc) die(doc.error().to_string());
    shots = doc->data.get<zo_contracts::analysis::TemporalResult>()->shots.size();
  });

  std::printf("best of %d rounds; %zu quality issues, %zu shots\n", rounds, issues, shots);
  report("quality: bare filter graph", q_bare, q_bare);
  report("quality: the backend's pass only", q_pass, q_bare);
  report("quality: zo_quality::analyze", q_run, q_bare, 1.3);
  report("cuts: bare filter graph", t_bare, t_bare);
  report("cuts: scdet alone (full picture)", t_scdet, t_scdet);
  report("cuts: zo_temporal::analyze", t_run, t_bare, 1.3);
  std::printf("%-34s %5.2fx of scdet alone\n", "cuts: zo_temporal::analyze", t_run / t_scdet);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
