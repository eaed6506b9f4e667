#pragma once
// Running a tool as a child process: no shell, every descriptor but the three standard ones closed
// in the child, secrets kept out of its environment. The run functions give it standard input from
// /dev/null and capture both outputs on reader threads of their own; the child lives inside one
// call and is killed and reaped on every way out of it. `Process` is the lower level: an owned
// child whose pipe ends go to the caller.
//
// Every child ends with this process: all are forked by one thread that lives as long as the
// process and carry a parent-death signal (SIGKILL), and kill_live_children ends those still
// running on the exit paths that run code.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// A prepared command: the program (a bare name is looked up on the search path) and its arguments,
// each passed to the program as one argument.
struct Command {
  Command() = default;
  explicit Command(std::filesystem::path program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  std::filesystem::path program;
  std::vector<std::string> args;
  // Working directory of the child; the server's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Variables set in the child's environment on top of the server's own (secrets still left out),
  // each replacing an inherited one of the same name.
  std::vector<std::pair<std::string, std::string>> env;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  template <class... A>
  Command& add(A&&... a) {
    (args.emplace_back(std::forward<A>(a)), ...);
    return *this;
  }
};

// What a finished tool left: its captured outputs and how it ended.
struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;      // valid when !signaled
  bool signaled = false;  // ended by a signal
  bool success() const { return !signaled && exit_code == 0; }
};

// Characters of standard error kept in a failure's details.
inline constexpr std::size_t kStderrTail = 8000;

// media_error "{label} 执行失败" with the last 8000 characters (scalar values) of the standard error,
// decoded with invalid sequences replaced, as details.
zo_contracts::ToolError tool_failure(std::string_view label, std::string_view stderr_bytes);

// tool_unavailable "无法启动 {label}" with the system's error text as details.
zo_contracts::ToolError tool_unavailable(std::string_view label, int errnum);

// cancelled "已停止", no details.
zo_contracts::ToolError cancelled();

// Runs the command to its end. Non-zero exit or a signal: tool_failure.
zo_contracts::Result<ToolOutput> run_tool(const Command& cmd, std::string_view label);

// Runs the command while watching `stop` (polled every 100 ms, acquire ordering): a set flag kills
// the child and gives `cancelled`; a flag set before the call starts nothing. A failing wait kills
// and reaps the child too and gives io_error.
zo_contracts::Result<ToolOutput> run_tool_stoppable(const Command& cmd, std::string_view label,
                                                    const std::atomic<bool>& stop);

// How a watched run is watched and what it keeps of its outputs.
struct RunWatch {
  const std::atomic<bool>* stop = nullptr;             // polled every 100 ms, acquire ordering
  std::optional<std::chrono::milliseconds> time_limit;  // the child is killed once it has run this long
  std::size_t stdout_keep = SIZE_MAX;                   // the last bytes of standard output kept
  std::size_t stderr_keep = SIZE_MAX;                   // the first bytes of standard error kept
};

struct WatchedOutput : ToolOutput {
  bool timed_out = false;  // killed at the time limit (then signaled)
};

// Runs the command to its end under `watch` without judging its exit: a set stop flag kills the
// child and gives `cancelled` (a flag set before the call starts nothing); the time limit kills it
// and comes back `timed_out`. tool_unavailable when it cannot start, io_error when a wait fails.
zo_contracts::Result<WatchedOutput> run_watched(const Command& cmd, std::string_view label, const RunWatch& watch);

// A running child with its standard output left to the caller (a pipe read end) and its standard
// error drained on a thread of its own. Killed, reaped and joined by the destructor when the caller
// did not finish it.
class StreamingChild {
 public:
  static zo_contracts::Result<StreamingChild> start(const Command& cmd, std::string_view label);
  StreamingChild(StreamingChild&&) noexcept;
  StreamingChild& operator=(StreamingChild&&) = delete;
  StreamingChild(const StreamingChild&) = delete;
  ~StreamingChild();

  // Reads exactly `n` bytes of standard output into `buf`: true when all arrived, false at the end
  // of the stream (a partial tail is dropped); io_error on a read failure.
  zo_contracts::Result<bool> read_exact(char* buf, std::size_t n);
  // Kills the child (failures ignored).
  void kill();
  // Closes standard output, waits for the child and joins the standard-error reader.
  zo_contracts::Result<ToolOutput> finish();

 private:
  struct State;
  explicit StreamingChild(State* s) : s_(s) {}
  State* s_;
};

// The absolute path of an executable regular file named `program`: the program itself when it
// names a path, else the first match in the folders of PATH, the way a child's program is found.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);

// Writes all of `data` to a pipe (a child's standard input). A reader that is gone comes back as
// EPIPE (broken_pipe), never as a signal, also where SIGPIPE is not ignored.
std::optional<std::error_code> write_to_pipe(int fd, std::span<const std::uint8_t> data);

// Sends SIGKILL to every child started here that has not been reaped yet (the drain watchdog and
// the other exit paths call it before the process goes).
void kill_live_children();

// ---------------------------------------------------------------------------------------------
// Lower level: a child whose pipes are handed to the caller.

// How one standard stream of a child is connected: to /dev/null or to a fresh pipe whose other end
// the parent keeps.
enum class Stdio { null, pipe };

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a waited-for child ended.
struct ExitStatus {
  int code = 0;           // valid when !signaled
  bool signaled = false;  // ended by a signal
  bool success() const { return !signaled && code == 0; }
};

// An owned, running child together with the pipe ends its owner has not taken. Started like every
// other child here (no shell, descriptors from 3 up closed, secrets kept out of the environment,
// SIGPIPE back to its default). Dropping it kills the child unless it was waited for, reaps it,
// and closes the remaining pipe ends. Not shared between threads.
class Process {
 public:
  // The errno of a failed start as a system error code.
  static std::expected<Process, std::error_code> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err);

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // The parent's pipe ends (write end for standard input); empty when not a pipe or already taken.
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Blocks until the child ends; once reaped, the same status again.
  std::expected<ExitStatus, std::error_code> wait();
  // Forced termination, unless the child was already waited for; failures ignored.
  void kill();

 private:
  Process() = default;
  void release_child();

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  Fd in_, out_, err_;
};

}  // namespace zo_media
