#pragma once
// Running a media tool (ffmpeg, ffprobe and the like) as a child process of zo_basics, with the
// errors the media backend gives for it: media_error when it fails, tool_unavailable when it cannot
// start, cancelled when it is stopped, io_error when its output could not be written for want of
// space or for the file size limit.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_basics/process.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// Characters of standard error kept in a failure's details.
inline constexpr std::size_t kStderrTail = 8000;

// media_error "{label} 执行失败" with the last 8000 characters (scalar values) of the standard error,
// decoded with invalid sequences replaced, as details.
zo_contracts::ToolError tool_failure(std::string_view label, std::string_view stderr_bytes);

// The last kStderrTail characters (scalar values) of a child's standard error, decoded with invalid
// sequences replaced, secrets left out (zo_basics::without_secrets).
std::string stderr_tail(std::string_view stderr_bytes);

// Whether a child's standard error reports a failed write of its output ("Error writing trailer of
// …", "Error closing file …", "av_interleaved_write_frame(): …", a line ending in ": No space left on
// device" or ": File too large"). ffmpeg exits 0 when its last write fails (an MP4's index, a WAV's
// header) and says so only there.
bool names_write_error(std::string_view stderr_bytes);

// A file a child's standard error says it failed to read, and the system's words for why.
struct FailedRead {
  std::string file;   // without its "file:" prefix
  std::string words;  // "Input/output error", "Connection timed out", "No such device or address" …
};

// The read a child's standard error says failed: a line in which it names one of the command's
// inputs (its "-i" files, or ffprobe's file) with the system's text for an error, whatever the
// error: "file:{file}: Input/output error" for a failing card, "…: Connection timed out" for a
// share that timed out, "…: No such device or address" for a reader gone. Not those texts ffmpeg
// also gives for the data itself ("Invalid argument" …), nor "No such file or directory" (the
// file's own answer). ffmpeg takes such a read as its input's end and exits 0, so a run cut short
// by a failing source says so only there. None when no line says it; a line naming the output is
// its write's, not a read.
std::optional<FailedRead> read_error_file(const zo_basics::Command& cmd, std::string_view stderr_bytes);

// io_error "文件读取或写入失败" for a child whose standard error names a failed read
// (read_error_file): "{words} reading {file}", then the tail of that standard error.
std::optional<zo_contracts::ToolError> read_failure(const zo_basics::Command& cmd, std::string_view stderr_bytes);

// What a child's end by `signal` says in an error's details ("ended by SIGKILL: the system may have
// run out of memory"); empty for 0. A child killed here at its time limit says so instead.
std::string ended_by(int signal, bool timed_out = false);

// `details` after the line ended_by gives, when there is one; with an address-space limit set, led
// by the limit the child ran under (once), whatever the child said.
std::string with_end(int signal, std::string details, bool timed_out = false);

// The error of a child that failed: resource_exhausted when its standard error names a shortage of
// its own (descriptors, memory or a process: the system's text, or its loader's "Error N"), naming
// the program and what it read; io_error "文件读取或写入失败" when its standard error names a
// full disk (the output's folder and its free space, then the tail of the standard error) or a file
// over the size limit, or it was ended by SIGXFSZ (the output file, then the tail), or a failed read
// (read_error_file: "{words} reading {file}", then the tail), or a write of its output the system
// refused in its own words (a line "file:{output}: {words}": "{words} writing {output}", then the
// tail); `otherwise` for
// any other cause, its details led by what ended_by says of `signal` (the signal that ended the
// child, 0 when none). The output is the command's last "file:" argument.
zo_contracts::ToolError judged_failure(const zo_basics::Command& cmd, std::string_view stderr_bytes,
                                       zo_contracts::ToolError otherwise, int signal = 0);

// The error of a write to or a read from a child's pipe that failed with `pipe_error`, once the
// child is reaped (zo_basics::Process::reap_after_pipe_failure): how the child ended (its exit code
// or signal) and the tail of its error output `log` are `otherwise`'s details, then the pipe's own
// error when the child did not fail. With `writer` (the child's command, when it writes a file),
// judged_failure as for a finished child, so that a full disk or a file past the size limit is
// io_error naming the file.
zo_contracts::ToolError pipe_failure(const zo_basics::Command* writer, const zo_basics::PipeEnd& end,
                                     std::string_view log, zo_contracts::ToolError otherwise,
                                     std::string_view pipe_error);

// The error of a finished child, none when it succeeded: it exited 0 and its standard error names
// no write error and no failed read. Otherwise judged_failure with tool_failure(label, …) as the other cause and the
// signal that ended it; one killed at its time limit is media_error "读取文件 {name} 用时过长", the
// name of the file it read (its first "-i" input, else its last "file:" argument), or
// tool_failure's message when it names none; a tool that said nothing on its standard error is
// named by its exit code ("exited with code 1"). One ended by a signal or at its time limit, or that
// could not run (exit status 126 or 127), is marked of_attempt.
std::optional<zo_contracts::ToolError> child_failure(const zo_basics::Command& cmd, std::string_view label,
                                                     const zo_basics::ToolOutput& out, bool timed_out = false);

// tool_unavailable "无法启动 {label}" with the system's error text as details; memory, a process or
// a descriptor (for its pipes) the system did not give is resource_exhausted about "starting {label}".
zo_contracts::ToolError tool_unavailable(std::string_view label, int errnum);

// A child that could not be started: resource_error "starting {label}" when descriptors were short
// (its pipes), io_error with the system's error otherwise.
zo_contracts::ToolError start_error(std::string_view label, const std::error_code& ec);

// cancelled "已停止", no details.
zo_contracts::ToolError cancelled();

// The error of a run that gave no output: cancelled when stopped, tool_unavailable when its
// program could not be started (resource_error when for want of memory, a process or descriptors),
// resource_exhausted when a reader of its output could not be had, io_error with the system's error
// otherwise.
zo_contracts::ToolError run_failure(std::string_view label, const zo_basics::RunFailure& failure);

// What runs ffprobe for a reading of a file: the program, and a run of a command that its owner
// bounds and stops (FfmpegBackend: the read limit and the stop flag of its run).
class ProbeRunner {
 public:
  virtual const std::filesystem::path& ffprobe() const = 0;
  virtual zo_contracts::Result<zo_basics::ToolOutput> run(const zo_basics::Command& cmd,
                                                          std::string_view label) const = 0;
  // The watch that run keeps: the owner's stop flag and read limit.
  virtual zo_basics::RunWatch read_watch() const = 0;

 protected:
  ~ProbeRunner() = default;
};

// A side reading: a run of a tool (a probe, a first-frames look, a listing of packets, a look for a
// frame) that tells the work how to read a file, not the work itself. Runs `cmd` under the runner's
// read watch and gives its output when the tool succeeded. The file says no (none) only when the
// tool ran to its end and said so: it exited by itself with its own error, naming no shortage of
// the system's. Anything else fails the work that needed the reading, and nothing is to be
// remembered of it: cancelled at a stop, tool_unavailable for a program that cannot be started or
// run (exit status 127: its loader failed), resource_exhausted for memory, a process or descriptors
// short (also where the tool's own error output or its loader's names them), media_error "读取文件
// … 用时过长" at its time limit or tool_failure's for a signal that ended it, io_error for a read of
// the file that failed (read_error_file, whatever the tool's exit) and for a run that failed here
// otherwise. `refusal`, when given, takes the tool's own error output where it said no.
zo_contracts::Result<std::optional<zo_basics::ToolOutput>> side_reading(const ProbeRunner& runner,
                                                                        const zo_basics::Command& cmd,
                                                                        std::string_view label,
                                                                        std::string* refusal = nullptr);

// A tool's answer about `file` that is no JSON (cut short, say): invalid_json "JSON 数据无效" naming
// the tool (its label) and the file before the parse error.
zo_contracts::ToolError answer_error(std::string_view label, const std::filesystem::path& file,
                                     const zo_contracts::json::Error& e);

// Whether a failed reading of a file tells anything of the file itself, so that it may be remembered
// of it: not a stop, a program that could not start or run (exit status 126 or 127), a tool ended
// by a signal or at its time limit (the error marked of_attempt), a shortage of the system's
// (resource_exhausted), a read or an open of the file that failed (io_error) or a source that went
// or changed while it was read (source_*). Every reader
// of a file (side_reading, the probe's callers, the readers of headers and profiles, the stored
// files read back) judges its failures by it; one that tells nothing fails the work that needed it.
bool tells_of_file(const zo_contracts::ToolError& e);
// The same for an open of a file that failed with `ec`: only a file that is not there (ENOENT) is
// told; any other failure (descriptors short, an I/O error, a refused link) tells nothing.
bool tells_of_file(const std::error_code& ec);

// Runs the command to its end and judges it as child_failure does.
zo_contracts::Result<zo_basics::ToolOutput> run_tool(const zo_basics::Command& cmd, std::string_view label);

// Runs the command while watching `stop` (polled every 100 ms, acquire ordering): a set flag kills
// the child and gives `cancelled`; a flag set before the call starts nothing. A failing wait kills
// and reaps the child too and gives io_error.
zo_contracts::Result<zo_basics::ToolOutput> run_tool_stoppable(const zo_basics::Command& cmd, std::string_view label,
                                                               const std::atomic<bool>& stop);

// Runs the command to its end under `watch` and judges it as child_failure does.
zo_contracts::Result<zo_basics::ToolOutput> run_tool_watched(const zo_basics::Command& cmd, std::string_view label,
                                                             const zo_basics::RunWatch& watch);

// zo_basics::run_watched with its failures as run_failure gives them: the exit is not judged.
zo_contracts::Result<zo_basics::WatchedOutput> run_watched(const zo_basics::Command& cmd, std::string_view label,
                                                           const zo_basics::RunWatch& watch);

}  // namespace zo_media
