/*
 * Turns ffmpeg's key=value progress report into rising shares of a known duration and hands them
 * to a progress sink. The report reaches the same line parser either through stdout while the tool
 * runs, or through a file read on each tick of the run. Bytes may arrive cut anywhere: they are
 * joined into lines, lines become shares, and a share is passed on only when it exceeds the last
 * one told. Without a sink both runners start the command unchanged.
 */
#include "zo_media/ffmpeg_progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "text_num.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media {

namespace {

// A report line is a key and a number or a short text; anything longer is not one.
constexpr std::size_t kMaxReportLine = 1024;

}  // namespace

// Keeps an unfinished line in partial_ between calls, so "out_time_us=25" then "00000\n" parse as
// one line.
void FfmpegProgress::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!overlong_) {
      // With 1000 bytes held, a piece of 30 passes 1024: the line is dropped, and the flag skips
      // its remaining pieces until a newline clears it.
      if (partial_.size() + piece.size() > kMaxReportLine) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!overlong_) line(partial_);
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void FfmpegProgress::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  if (key == "progress") {
    // Told before the duration is looked at, so a run of unknown length still reaches 1.0.
    if (value == "end") tell(1.0);
    return;
  }
  // Both keys are taken as microseconds, despite the "ms" in the second: 2500000 of a 10000000
  // duration tells 0.25.
  if (key != "out_time_us" && key != "out_time_ms") return;
  const auto at = detail::parse_signed(value);
  if (!at || duration_us_ <= 0) return;
  tell(static_cast<double>(*at) / static_cast<double>(duration_us_));
}

void FfmpegProgress::tell(double share) {
  if (share > 1.0) share = 1.0;
  // Written as a negation so that a NaN share is dropped too, along with repeats and steps back.
  if (!(share > told_)) return;
  told_ = share;
  sink_(told_);
}

// The descriptor stays open between polls, so each one reads on from where the last stopped. A
// file that cannot be opened yet is tried again at the next poll.
void FfmpegProgressFile::poll() {
  if (!fd_) {
    fd_.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void report_progress_to(zo_basics::Command& cmd, std::string target) {
  cmd.args.insert(cmd.args.begin(), {"-progress", std::move(target), "-stats_period", "0.25"});
}

zo_contracts::Result<zo_basics::ToolOutput> run_ffmpeg_reporting(const zo_basics::Command& cmd, std::string_view label,
                                                                 std::int64_t duration_us,
                                                                 const zo_contracts::ProgressSink& progress,
                                                                 const std::atomic<bool>* stop,
                                                                 std::optional<std::chrono::milliseconds> time_limit,
                                                                 std::optional<std::size_t> stderr_tail) {
  zo_basics::RunWatch watch;
  watch.stop = stop;
  watch.time_limit = time_limit;
  if (stderr_tail) {
    watch.stderr_keep = *stderr_tail;
    watch.stderr_tail = true;
  }
  if (!progress) return run_tool_watched(cmd, label, watch);
  // Global options, read wherever they stand: first, before any input or output.
  zo_basics::Command reporting = cmd;
  report_progress_to(reporting, "pipe:1");
  FfmpegProgress reader(duration_us, progress);
  // Stdout carries the report here and the reader consumes it piece by piece, so none of it is
  // kept for the returned output.
  watch.stdout_keep = 0;
  watch.on_stdout = [&reader](std::string_view piece) { reader.feed(piece); };
  return run_tool_watched(reporting, label, watch);
}

zo_contracts::Result<zo_basics::ToolOutput> run_ffmpeg_reporting_to_file(const zo_basics::Command& cmd,
                                                                         std::string_view label,
                                                                         std::int64_t duration_us,
                                                                         const zo_contracts::ProgressSink& progress,
                                                                         const std::atomic<bool>* stop,
                                                                         const std::filesystem::path& report_file,
                                                                         std::optional<std::chrono::milliseconds> time_limit) {
  zo_basics::RunWatch watch;
  watch.stop = stop;
  watch.time_limit = time_limit;
  if (!progress) return run_tool_watched(cmd, label, watch);
  zo_basics::Command reporting = cmd;
  report_progress_to(reporting, ZO_TRY(detail::ff_path(report_file)));
  FfmpegProgressFile report(report_file, duration_us, progress);
  watch.on_tick = [&report] { report.poll(); };
  auto out = ZO_TRY(run_tool_watched(reporting, label, watch));
  // Reads what was written after the last tick, which can include the closing "progress=end"; a
  // failed run returns before this.
  report.poll();
  return out;
}

}  // namespace zo_media
