#pragma once
// ffmpeg's own progress report ("-progress pipe:1"): blocks of "key=value" lines, each block ended
// by "progress=continue", the last one by "progress=end". Every ffmpeg pass of the backend whose
// length is known reads it here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zo_basics/process.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// Reads the report in the pieces it arrives in and tells the sink the share of `duration_us` that
// ffmpeg has written: "out_time_us=" (and "out_time_ms=", which ffmpeg also writes in microseconds)
// give the position, "progress=end" the whole. Only a share greater than the last one told is
// passed on; "N/A", other keys and lines longer than a report line can be are ignored.
class FfmpegProgress {
 public:
  FfmpegProgress(std::int64_t duration_us, zo_contracts::ProgressSink sink)
      : duration_us_(duration_us), sink_(std::move(sink)) {}

  void feed(std::string_view bytes);

 private:
  void line(std::string_view text);
  void tell(double share);

  std::int64_t duration_us_;
  zo_contracts::ProgressSink sink_;
  std::string partial_;
  bool overlong_ = false;
  double told_ = 0.0;
};

// Follows a report that ffmpeg writes into a file ("-progress file:…") for a pass whose standard
// output carries its own data: each poll hands what was added since the last one to an
// FfmpegProgress. A file not there yet (ffmpeg has not opened it) tells nothing.
class FfmpegProgressFile {
 public:
  FfmpegProgressFile(std::filesystem::path file, std::int64_t duration_us, zo_contracts::ProgressSink sink)
      : file_(std::move(file)), reader_(duration_us, std::move(sink)) {}

  void poll();

 private:
  std::filesystem::path file_;
  zo_basics::Fd fd_;
  FfmpegProgress reader_;
};

// Puts ffmpeg's progress report, four times a second, to `target` ("pipe:1" or a "file:" path):
// global options, placed first.
void report_progress_to(zo_basics::Command& cmd, std::string target);

// Runs an ffmpeg command to its end, as run_tool or (with `stop`) run_tool_stoppable do, with its
// progress report going to `progress` as shares of `duration_us`. Without a sink the command runs
// as it is. With `time_limit` the child is killed once it has run that long; with `stderr_tail`,
// only that many bytes of the end of its standard error are kept.
zo_contracts::Result<zo_basics::ToolOutput> run_ffmpeg_reporting(const zo_basics::Command& cmd, std::string_view label,
                                                                 std::int64_t duration_us,
                                                                 const zo_contracts::ProgressSink& progress,
                                                                 const std::atomic<bool>* stop,
                                                                 std::optional<std::chrono::milliseconds> time_limit = {},
                                                                 std::optional<std::size_t> stderr_tail = {});

// As run_ffmpeg_reporting, for a command whose standard output carries its own data: the report
// goes to `report_file`, read while the command runs and once at its end.
zo_contracts::Result<zo_basics::ToolOutput> run_ffmpeg_reporting_to_file(const zo_basics::Command& cmd,
                                                                         std::string_view label,
                                                                         std::int64_t duration_us,
                                                                         const zo_contracts::ProgressSink& progress,
                                                                         const std::atomic<bool>* stop,
                                                                         const std::filesystem::path& report_file,
                                                                         std::optional<std::chrono::milliseconds> time_limit = {});

}  // namespace zo_media
