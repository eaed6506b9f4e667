// The decode passes of the footage analyses. This platform has no hardware decoder, so every pass
// decodes in software directly instead of trying VideoToolbox first.

#include <cmath>
#include <cstdlib>

#include "backend_util.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_media::analysis {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPairedLabel = "ffmpeg shared video analysis";

// A fresh private folder, removed with everything in it when the value goes.
class TempFolder {
 public:
  static Result<TempFolder> make() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "zo-analysis-XXXXXX").string();
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
    if (!::mkdtemp(tmpl.data())) return std::unexpected(zo_contracts::io_error_errno());
    TempFolder t;
    t.path_ = tmpl;
    return t;
  }
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  TempFolder() = default;
  fs::path path_;
};

// A bare program name is looked up on the search path; any other path is made canonical because the
// child runs in another working directory.
Result<fs::path> program_path(const fs::path& p) {
  if (std::distance(p.begin(), p.end()) <= 1) return p;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  return c;
}

struct PairedSetup {
  TempFolder dir;
  fs::path source;
  Command cmd;
};

Result<PairedSetup> paired_setup(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset) {
  auto dir = ZO_TRY(TempFolder::make());
  std::error_code ec;
  fs::path source = fs::canonical(fs::path(asset.source_path), ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  Command cmd(ZO_TRY(program_path(b.ffmpeg())));
  cmd.cwd = dir.path();
  cmd.add("-hide_banner", "-nostdin", "-v", "info");
  ZO_TRY(detail::add_input(cmd, source));
  return PairedSetup{std::move(dir), std::move(source), std::move(cmd)};
}

Result<std::pair<VideoMetadata, VideoMetadata>> read_pair(const fs::path& dir, const zo_contracts::MediaAsset& asset,
                                                          std::string log) {
  auto first = ZO_TRY(zo_basics::read_file(dir / "first.txt"));
  auto second = ZO_TRY(zo_basics::read_file(dir / "second.txt"));
  VideoMetadata a{metric_points(zo_basics::lossy_utf8(first), asset.info.time_base), log};
  VideoMetadata b{metric_points(zo_basics::lossy_utf8(second), asset.info.time_base), std::move(log)};
  return std::pair{std::move(a), std::move(b)};
}

}  // namespace

Result<ToolOutput> run_video_analysis(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                      std::string_view chain, bool hardware) {
  Command cmd(backend.ffmpeg());
  cmd.add("-hide_banner", "-nostdin", "-v", "info");
  if (hardware) cmd.add("-hwaccel", "videotoolbox");
  ZO_TRY(detail::add_input(cmd, fs::path(asset.source_path)));
  cmd.add("-an", "-vf", std::string(chain), "-f", "null", "-");
  return backend.run_stoppable(cmd, kAnalysisLabel);
}

Result<ToolOutput> analysis_with_fallback(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                          std::string_view chain) {
  return run_video_analysis(backend, asset, chain, false);
}

Result<VideoMetadata> video_metadata(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                     std::string_view filter) {
  std::string chain = fmt::format("{},{},metadata=mode=print:file=-", kNormalisingChain, filter);
  auto out = ZO_TRY(analysis_with_fallback(backend, asset, chain));
  return VideoMetadata{metric_points(zo_basics::lossy_utf8(out.stdout_bytes), asset.info.time_base),
                       zo_basics::lossy_utf8(out.stderr_bytes)};
}

Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata(const FfmpegBackend& backend,
                                                                      const zo_contracts::MediaAsset& asset,
                                                                      std::string_view first, std::string_view second) {
  auto setup = ZO_TRY(paired_setup(backend, asset));
  std::string graph = fmt::format(
      "[0:v:0]{},split[a][b];[a]{},metadata=mode=print:file=first.txt[first];[b]{},metadata=mode=print:file=second.txt[second]",
      kNormalisingChain, first, second);
  setup.cmd.add("-an", "-filter_complex", graph, "-map", "[first]", "-map", "[second]", "-f", "null", "-");
  auto out = ZO_TRY(backend.run_stoppable(setup.cmd, kPairedLabel));
  return read_pair(setup.dir.path(), asset, zo_basics::lossy_utf8(out.stderr_bytes));
}

Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata_with_frames(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first,
    std::string_view second, const FrameTap& tap) {
  ZO_TRY(backend.check_stopped());
  // The branch's numbers go into the graph: only sizes and a rate that make sense.
  if (tap.width == 0 || tap.height == 0 || tap.width > 16384 || tap.height > 16384 || !std::isfinite(tap.fps) ||
      tap.fps <= 0 || tap.fps > 1000 || !tap.sink) {
    return std::unexpected(ToolError("invalid_sampling", "抽帧间隔和缩放尺寸必须为正"));
  }
  auto setup = ZO_TRY(paired_setup(backend, asset));
  std::string graph = fmt::format(
      "[0:v:0]{},split=3[a][b][c];[a]{},metadata=mode=print:file=first.txt[first];[b]{},metadata=mode=print:file="
      "second.txt[second];[c]fps={},scale={}:{}:flags=area,format=gray[tap]",
      kNormalisingChain, first, second, tap.fps, tap.width, tap.height);
  setup.cmd.add("-an", "-filter_complex", graph, "-map", "[first]", "-map", "[second]", "-f", "null", "-", "-map",
                "[tap]", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1");
  auto child = ZO_TRY(StreamingChild::start(setup.cmd, kPairedLabel));

  std::vector<std::uint8_t> frame(tap.width * tap.height, 0);
  bool read_failed = false;
  for (;;) {
    if (backend.stop()->load(std::memory_order_acquire)) {
      child.kill();
      (void)child.finish();
      return std::unexpected(cancelled());
    }
    auto got = child.read_exact(reinterpret_cast<char*>(frame.data()), frame.size());
    if (!got) {
      read_failed = true;
      break;
    }
    if (!*got) break;
    tap.sink(std::span<const std::uint8_t>(frame.data(), frame.size()));
  }
  auto out = ZO_TRY(child.finish());
  if (read_failed || !out.success()) return std::unexpected(tool_failure(kPairedLabel, out.stderr_bytes));
  return read_pair(setup.dir.path(), asset, zo_basics::lossy_utf8(out.stderr_bytes));
}

}  // namespace zo_media::analysis
