// The decode passes of the footage analyses. This platform has no hardware decoder, so every pass
// decodes in software directly instead of trying VideoToolbox first.

#include <cmath>
#include <cstdlib>

#include "backend_util.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_media::analysis {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace {

// Runs ffmpeg over a footage file and turns the metadata its filters print into time-stamped
// metric points, with the log kept beside them. A single chain prints to standard output; a pair
// shares one decode through a split graph and prints to two text files in a temporary folder,
// which must live until read_pair has read them. The variant with a tap also streams small gray
// frames to a callback while ffmpeg runs. Each of these routes ends in check_decoded_span, which
// turns a decode that stops well before the video's end into an error.
constexpr std::string_view kPairedLabel = "ffmpeg shared video analysis";

// A fresh private folder, removed with everything in it when the value goes.
class TempFolder {
 public:
  static Result<TempFolder> make() {
    std::error_code ec;
    // On failure temp_directory_path gives an empty path and the template becomes relative, so ec
    // is tested before mkdtemp can create a folder under the working directory.
    std::string tmpl = (fs::temp_directory_path(ec) / "zo-analysis-XXXXXX").string();
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
    // mkdtemp writes the chosen name over the six X's in place, so tmpl afterwards holds the real
    // path.
    if (!::mkdtemp(tmpl.data())) return std::unexpected(zo_contracts::io_error_errno());
    TempFolder t;
    t.path_ = tmpl;
    return t;
  }
  // The source is emptied explicitly because a moved-from path has no guaranteed value; otherwise
  // both destructors might remove the same folder.
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
  // Counts path components: "ffmpeg" has one and is returned as it is, while "bin/ffmpeg" and
  // "/ffmpeg" have two and are resolved.
  if (std::distance(p.begin(), p.end()) <= 1) return p;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  return c;
}

// Keeps the folder alive as long as the command that runs inside it; dropping this value deletes
// the chain files.
struct PairedSetup {
  TempFolder dir;
  fs::path source;
  Command cmd;
};

Result<PairedSetup> paired_setup(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset) {
  auto dir = ZO_TRY(TempFolder::make());
  std::error_code ec;
  // Made absolute before the command gets its own working directory, where a relative source path
  // would no longer lead to the file.
  fs::path source = fs::canonical(fs::path(asset.source_path), ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  Command cmd(ZO_TRY(program_path(b.ffmpeg())));
  // The graphs name their outputs plainly, as first.txt and second.txt, so this directory decides
  // where they land.
  cmd.cwd = dir.path();
  cmd.add("-hide_banner", "-nostdin", "-v", "info");
  ZO_TRY(detail::add_input(cmd, source));
  return PairedSetup{std::move(dir), std::move(source), std::move(cmd)};
}

// Call this after ffmpeg has exited and while the folder still exists. A missing or unreadable
// chain file fails the whole pair.
Result<std::pair<VideoMetadata, VideoMetadata>> read_pair(const FfmpegBackend& backend, const fs::path& dir,
                                                          const zo_contracts::MediaAsset& asset, std::string log) {
  auto first = ZO_TRY(zo_basics::read_file(dir / "first.txt"));
  auto second = ZO_TRY(zo_basics::read_file(dir / "second.txt"));
  // Copies the log, since the next line moves it into the second result.
  VideoMetadata a{metric_points(zo_basics::lossy_utf8(first), asset.info.time_base), log};
  VideoMetadata b{metric_points(zo_basics::lossy_utf8(second), asset.info.time_base), std::move(log)};
  // Both chains saw the same decode, so the later of their two ends is used: a chain that printed
  // fewer points does not make the decode look short.
  ZO_TRY(check_decoded_span(backend, asset,
                            std::max(decoded_end_us(asset, a.points), decoded_end_us(asset, b.points))));
  return std::pair{std::move(a), std::move(b)};
}

// The duration the first video stream (not a cover picture) reports of itself, if any.
Result<std::optional<std::int64_t>> video_stream_duration_us(const FfmpegBackend& backend, const fs::path& file) {
  Command cmd(backend.ffprobe(), {"-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams", "V:0",
                                  "-show_entries", "stream=duration", "-of", "json"});
  cmd.arg(ZO_TRY(detail::ff_path(file)));
  auto out = ZO_TRY(backend.run(cmd, "ffprobe"));
  auto root = zo_contracts::json::parse_value(out.stdout_bytes);
  if (!root) return std::unexpected(zo_contracts::json_error(root.error()));
  const zo_contracts::json::Value* streams = root->find("streams");
  // No video stream is an empty optional rather than an error, unlike a failed run or unparsable
  // JSON.
  if (!streams || !streams->is_array() || streams->as_array().empty()) return std::optional<std::int64_t>();
  const zo_contracts::json::Value* duration = streams->as_array().front().find("duration");
  return duration ? seconds_to_us(*duration) : std::optional<std::int64_t>();
}

// The tolerance is the larger of a fixed span and a share of the duration, and a gap exactly equal
// to it still passes.
bool clearly_short(std::int64_t decoded_end_us, std::int64_t duration_us) {
  const double margin =
      std::max(static_cast<double>(kShortDecodeUs), kShortDecodeFraction * static_cast<double>(duration_us));
  return static_cast<double>(duration_us) - static_cast<double>(decoded_end_us) > margin;
}

}  // namespace

// Adds one nominal frame to the latest point, because a point marks a frame's start. At 30000/1001
// fps a frame is 33366 us after truncation, so a last point at 1000000 gives 1033366. Without a
// usable rate the last start itself is returned, and with no points the result is 0.
std::int64_t decoded_end_us(const zo_contracts::MediaAsset& asset,
                            const std::vector<zo_contracts::analysis::MetricPoint>& points) {
  if (points.empty()) return 0;
  std::int64_t last = 0;
  for (const auto& p : points) last = std::max(last, p.source_time_us);
  std::int64_t frame_us = 0;
  if (const auto& rate = asset.info.frame_rate; rate && rate->num > 0 && rate->den > 0)
    frame_us = static_cast<std::int64_t>(1e6 * static_cast<double>(rate->den) / static_cast<double>(rate->num));
  return zo_contracts::saturating_add(last, frame_us);
}

Result<void> check_decoded_span(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                std::int64_t decoded_end_us) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return {};
  // The cheap test against the file's stated duration comes first, so ffprobe runs just for a
  // decode that looks short. A file whose sound outlasts its picture can fail here and still pass
  // against the video stream's own duration.
  if (!clearly_short(decoded_end_us, asset.info.duration_us)) return {};
  // A stream that cannot say its own duration (nor be probed again) leaves the decode complete.
  const auto own = video_stream_duration_us(backend, fs::path(asset.source_path));
  if (!own || !*own || !clearly_short(decoded_end_us, **own)) return {};
  return std::unexpected(ToolError("media_error", "视频没有完整解码，文件可能不完整")
                             .with_details(fmt::format("decoded 0–{} s of {} s", detail::secs6(decoded_end_us),
                                                       detail::secs6(**own))));
}

Result<ToolOutput> run_video_analysis(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                      std::string_view chain, bool hardware) {
  Command cmd(backend.ffmpeg());
  cmd.add("-hide_banner", "-nostdin", "-v", "info");
  if (hardware) cmd.add("-hwaccel", "videotoolbox");
  ZO_TRY(detail::add_input(cmd, fs::path(asset.source_path)));
  // The null output discards the pictures and writes nothing to standard output, leaving it to
  // metadata printed with file=-.
  cmd.add("-an", "-vf", std::string(chain), "-f", "null", "-");
  return backend.run_stoppable(cmd, kAnalysisLabel);
}

Result<ToolOutput> analysis_with_fallback(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                          std::string_view chain) {
  // Software decoding is the sole attempt, so its error goes straight to the caller.
  return run_video_analysis(backend, asset, chain, false);
}

Result<VideoMetadata> video_metadata(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                     std::string_view filter) {
  std::string chain = fmt::format("{},{},metadata=mode=print:file=-", kNormalisingChain, filter);
  auto out = ZO_TRY(analysis_with_fallback(backend, asset, chain));
  VideoMetadata metadata{metric_points(zo_basics::lossy_utf8(out.stdout_bytes), asset.info.time_base),
                         zo_basics::lossy_utf8(out.stderr_bytes)};
  ZO_TRY(check_decoded_span(backend, asset, decoded_end_us(asset, metadata.points)));
  return metadata;
}

Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata(const FfmpegBackend& backend,
                                                                      const zo_contracts::MediaAsset& asset,
                                                                      std::string_view first, std::string_view second) {
  auto setup = ZO_TRY(paired_setup(backend, asset));
  // The normalising chain runs once ahead of the split, so both filters receive the same frames
  // from one decode.
  std::string graph = fmt::format(
      "[0:v:0]{},split[a][b];[a]{},metadata=mode=print:file=first.txt[first];[b]{},metadata=mode=print:file=second.txt[second]",
      kNormalisingChain, first, second);
  setup.cmd.add("-an", "-filter_complex", graph, "-map", "[first]", "-map", "[second]", "-f", "null", "-");
  auto out = ZO_TRY(backend.run_stoppable(setup.cmd, kPairedLabel));
  return read_pair(backend, setup.dir.path(), asset, zo_basics::lossy_utf8(out.stderr_bytes));
}

Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata_with_frames(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first,
    std::string_view second, const FrameTap& tap) {
  // Tested before the folder is made or ffmpeg started, so an already cancelled job costs nothing.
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
  // Standard output carries raw gray frames here, which is why both chains print to files instead.
  setup.cmd.add("-an", "-filter_complex", graph, "-map", "[first]", "-map", "[second]", "-f", "null", "-", "-map",
                "[tap]", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1");
  auto child = ZO_TRY(StreamingChild::start(setup.cmd, kPairedLabel));

  // One byte per pixel without padding, so a 320x180 tap reads 57600 bytes at a time. The 16384
  // limits above cap the product at 268435456, which fits in 32 bits.
  std::vector<std::uint8_t> frame(tap.width * tap.height, 0);
  bool read_failed = false;
  for (;;) {
    // The stop flag is looked at once per frame, before the next read; the child is killed before
    // finish collects it.
    if (backend.stop()->load(std::memory_order_acquire)) {
      child.kill();
      (void)child.finish();
      return std::unexpected(cancelled());
    }
    auto got = child.read_exact(reinterpret_cast<char*>(frame.data()), frame.size());
    if (!got) {
      // A read error leaves the loop instead of returning, so finish can still collect ffmpeg's
      // error output for the failure message.
      read_failed = true;
      break;
    }
    // The end of the stream is no proof of success; the exit status below decides that.
    if (!*got) break;
    // The span views a buffer that the next read overwrites, so a sink that keeps a frame must
    // copy it.
    tap.sink(std::span<const std::uint8_t>(frame.data(), frame.size()));
  }
  auto out = ZO_TRY(child.finish());
  if (read_failed || !out.success()) return std::unexpected(tool_failure(kPairedLabel, out.stderr_bytes));
  return read_pair(backend, setup.dir.path(), asset, zo_basics::lossy_utf8(out.stderr_bytes));
}

}  // namespace zo_media::analysis
