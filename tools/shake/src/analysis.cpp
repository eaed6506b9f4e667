// The collector of gray frames, its own ffmpeg frame pipe and the result document.

#include "zo_shake/analysis.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/ffmpeg_progress.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/temp_folder.hpp"
#include "zo_shake/result.hpp"

namespace zo_shake::analysis {

using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::ShakeOptions;
using zo_contracts::analysis::ShakeResult;

namespace {

constexpr std::uint64_t kMinSide = 16;
constexpr int kPipeBytes = 1 << 20;
constexpr int kStopPollMs = 100;

ToolError media_error(std::string message) { return ToolError("media_error", std::move(message)); }

std::uint64_t scaled_side(std::uint32_t side, double scale) {
  const double half = static_cast<double>(side) * scale / 2.0;
  return std::max<std::uint64_t>(2 * zo_contracts::saturating_round<std::uint64_t>(half), kMinSide);
}

ShakeResult photo_result(const ShakeOptions& options) {
  ShakeResult r;
  r.applicable = false;
  r.algorithm = std::string(kAlgorithm);
  r.sample_fps = options.fps;
  return r;
}

// Standard error as it arrives, keeping only its last kMaxStderrBytes.
class StderrTail {
 public:
  void append(const char* p, std::size_t n) {
    text_.append(p, n);
    if (text_.size() > 2 * kMaxStderrBytes) {
      text_.erase(0, text_.size() - kMaxStderrBytes);
      cut_ = true;
    }
  }
  // The trimmed text; empty when it is not valid UTF-8.
  std::string message() {
    std::string_view v = text_;
    if (v.size() > kMaxStderrBytes) {
      v.remove_prefix(v.size() - kMaxStderrBytes);
      cut_ = true;
    }
    // A cut may fall inside a character: drop its continuation bytes.
    if (cut_)
      while (!v.empty() && (static_cast<unsigned char>(v.front()) & 0xC0) == 0x80) v.remove_prefix(1);
    if (!zo_contracts::text::valid_utf8(v)) return {};
    return std::string(zo_contracts::text::trim_white_space(v));
  }

 private:
  std::string text_;
  bool cut_ = false;
};

std::string os_text(int errnum) { return zo_contracts::io_error_text(std::error_code(errnum, std::system_category())); }

// The chain of the frame pipe: the frames on the axis of the shared pass's grey branch (the file's
// own times, the stream's start taken off once, the frames as they are on screen, so both roads
// sample the same frames), at the analysis' rate and size.
Result<std::string> frame_pipe_chain(const Collector& c, const zo_media::FfmpegBackend& backend,
                                     const MediaAsset& asset) {
  const zo_media::analysis::ShownFrames shown = ZO_TRY(zo_media::analysis::frames_on_screen(backend, asset));
  return fmt::format("{}{}setpts={},{}{}", zo_media::held_size(asset.info),
                     ZO_TRY(zo_media::leading_filters_for(backend, asset)).filter, zo_media::start_shift(asset.info),
                     shown.filters, frame_filter(c.options.fps, c.width, c.height, shown.until));
}

// Reads the frames of ffmpeg's standard output into the collector while draining its standard
// error, in one poll loop on the calling thread, then waits for ffmpeg. Stops ffmpeg once the
// collector is full: frames past the cap are not needed; a pipe that ends clearly before the
// probed duration fails (zo_media::analysis::check_decoded_span). The backend's stop flag, looked at between
// reads and at least every kStopPollMs, kills ffmpeg and gives cancelled.
Result<void> run_frame_pipe(Collector& c, const zo_media::FfmpegBackend& backend, const MediaAsset& asset,
                            const zo_contracts::ProgressSink& progress) {
  ZO_TRY(backend.check_stopped());
  const std::atomic<bool>& stop = *backend.stop();
  auto setup = ZO_TRY(zo_media::analysis::pass_setup(backend, asset, "error"));
  zo_basics::Command& cmd = setup.cmd;
  cmd.add("-an", "-vf", ZO_TRY(frame_pipe_chain(c, backend, asset)), "-f", "rawvideo", "-pix_fmt", "gray", "-");
  // Standard output carries the frames, so the report goes to a file read between them.
  std::optional<zo_media::TempFolder> report_dir;
  std::optional<zo_media::FfmpegProgressFile> report;
  if (progress) {
    report_dir.emplace(ZO_TRY(zo_media::TempFolder::make("zo-shake")));
    const std::filesystem::path report_file = report_dir->path() / "progress.txt";
    zo_media::report_progress_to(cmd, ZO_TRY(zo_media::detail::ff_path(report_file)));
    report.emplace(report_file, asset.info.duration_us, progress);
  }
  auto next_poll = std::chrono::steady_clock::now();

  auto child = zo_basics::Process::spawn(cmd, zo_basics::Stdio::null, zo_basics::Stdio::pipe, zo_basics::Stdio::pipe);
  if (!child && zo_contracts::resource_shortage(child.error()))
    return std::unexpected(zo_contracts::resource_error("starting ffmpeg", child.error()));
  if (!child) return std::unexpected(media_error(fmt::format("无法运行 ffmpeg：{}", child.error().message())));
  zo_basics::Fd out = child->take_stdout();
  if (!out) return std::unexpected(media_error("没有取得 ffmpeg 输出"));
  zo_basics::Fd err = child->take_stderr();
  // Room for a few dozen frames in the pipe, so ffmpeg keeps decoding while a frame pair is
  // estimated; the system's limit for unprivileged pipes is 1 MiB, and a refusal only costs speed.
  (void)::fcntl(out.get(), F_SETPIPE_SZ, kPipeBytes);

  std::vector<std::uint8_t> block(c.width * c.height);
  std::size_t filled = 0;
  StderrTail tail;
  char err_buf[4096];
  bool capped = false;
  // A read of either pipe that failed: ffmpeg is reaped, and how it ended and its last words name
  // the failure, the read's own error only when it did not fail.
  auto broken = [&](int errnum) -> ToolError {
    out.reset();
    err.reset();
    auto end = child->reap_after_pipe_failure();
    if (!end) return media_error(zo_contracts::io_error_text(end.error()));
    const ToolError e = zo_media::pipe_failure(nullptr, *end, tail.message(), media_error(""), os_text(errnum));
    return media_error(fmt::format("ffmpeg 失败：{}", e.details.value_or("")));
  };
  while (out || err) {
    if (stop.load(std::memory_order_acquire)) {
      child->kill_and_leave();
      return std::unexpected(zo_media::cancelled());
    }
    if (report && std::chrono::steady_clock::now() >= next_poll) {
      report->poll();
      next_poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    pollfd fds[2];
    nfds_t n = 0;
    int out_at = -1, err_at = -1;
    if (out) {
      out_at = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      err_at = static_cast<int>(n);
      fds[n++] = {err.get(), POLLIN, 0};
    }
    if (::poll(fds, n, kStopPollMs) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(media_error(os_text(errno)));
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      const ssize_t r = ::read(out.get(), block.data() + filled, block.size() - filled);
      if (r < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(broken(errno));
      if (r == 0) {
        out.reset();  // the end of the stream; a partial last frame is dropped
      } else if (r > 0) {
        filled += static_cast<std::size_t>(r);
        if (filled == block.size()) {
          c.push(block);
          filled = 0;
          if (c.full()) {
            // Its last words are not needed: ended here on purpose.
            capped = true;
            out.reset();
            err.reset();
            child->kill_and_leave();
          }
        }
      }
    }
    if (err && err_at >= 0 && fds[err_at].revents != 0) {
      const ssize_t r = ::read(err.get(), err_buf, sizeof err_buf);
      if (r < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(broken(errno));
      if (r == 0) err.reset();
      if (r > 0) tail.append(err_buf, static_cast<std::size_t>(r));
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(media_error(zo_contracts::io_error_text(status.error())));
  // Ended here on purpose: the frames read so far are the analysis.
  if (capped) return {};
  if (!status->success())
    return std::unexpected(
        media_error(fmt::format("ffmpeg 失败：{}", zo_media::with_end(status->signal, tail.message()))));
  if (report) report->poll();
  // The frames the decoder gave, not those held after them, tell how far it got.
  return zo_media::analysis::check_decoded_span(
      backend, asset, ZO_TRY(zo_media::analysis::decoded_end_by_marks_us(asset, setup.dir.path())));
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> analysis_size(const zo_contracts::MediaInfo& info, std::uint32_t long_side) {
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(info);
  const double scale =
      static_cast<double>(long_side) / static_cast<double>(std::max<std::uint32_t>({shown.width, shown.height, 1}));
  return {scaled_side(shown.width, scale), scaled_side(shown.height, scale)};
}

std::string frame_filter(double fps, std::uint64_t width, std::uint64_t height, std::string_view until) {
  // The rate as a 32-bit float in its shortest form (20 for 20.0, 29.97 for 29.97).
  return fmt::format("fps={},{}scale={}:{}:flags=area,format=gray", static_cast<float>(fps), until, width, height);
}

Result<Collector> Collector::make(const MediaAsset& asset, const ShakeOptions& options) {
  ZO_TRY(options.validate());
  Collector c;
  c.options = options;
  std::tie(c.width, c.height) = analysis_size(asset.info, options.long_side);
  // fps ≤ 60 after the check, so this is at most 432,001 frames.
  c.max_frames_ = zo_contracts::saturating_cast<std::uint64_t>(std::ceil(options.fps * kMaxAnalysedSeconds)) + 1;
  return c;
}

void Collector::push(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != width * height || full()) return;
  frame::Gray g = std::move(spare_);
  g.width = width;
  g.height = height;
  g.data.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) g.data[i] = static_cast<float>(bytes[i]);
  push_gray(std::move(g));
}

void Collector::push_gray(frame::Gray g) {
  if (g.width != width || g.height != height || g.data.size() != width * height || full()) return;
  ++frames_;
  if (previous) {
    motions.push_back(estimator.estimate(*previous, g));
    spare_ = std::move(*previous);
  }
  previous = std::move(g);
}

zo_media::analysis::FrameTap Collector::frame_tap() {
  zo_media::analysis::FrameTap tap;
  tap.sink = [this](std::span<const std::uint8_t> f) { push(f); };
  tap.width = width;
  tap.height = height;
  tap.fps = static_cast<float>(options.fps);
  return tap;
}

Result<AnalysisDocument> Collector::finish(const MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                           std::string_view run_id, const std::filesystem::path& out_dir) && {
  ShakeResult result = asset.info.kind == MediaKind::image ? photo_result(options)
                                                            : build_result(asset, options, width, height, motions);
  auto parameters = ZO_TRY(zo_contracts::to_json_value(options));
  AnalysisDocument doc = zo_basics::make_analysis_document(zo_contracts::analysis::AnalysisTool::shake, &asset,
                                                           run_id, std::move(parameters), std::move(result));
  doc.versions["ffmpeg"] = ZO_TRY(backend.version());
  ZO_TRY(zo_basics::write_analysis_document(out_dir, doc));
  return doc;
}

Result<AnalysisDocument> analyze(const MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                 const ShakeOptions& options, std::string_view run_id,
                                 const std::filesystem::path& out_dir, const zo_contracts::ProgressSink& progress) {
  Collector c = ZO_TRY(Collector::make(asset, options));
  if (asset.info.kind != MediaKind::image) ZO_TRY(run_frame_pipe(c, backend, asset, progress));
  return std::move(c).finish(asset, backend, run_id, out_dir);
}

}  // namespace zo_shake::analysis
