#pragma once
// Running a program as a child process: no shell, every descriptor but the three standard ones
// closed in the child, secrets kept out of its environment. run_watched gives it standard input
// from /dev/null and captures both outputs on reader threads of its own; the child lives inside
// one call and is killed and reaped on every way out of it. `Process` is the lower level: an owned
// child whose pipe ends go to the caller.
//
// Every child ends with this process: all are forked by one thread that lives as long as the
// process and carry a parent-death signal (SIGKILL), and kill_live_children ends those still
// running on the exit paths that run code.
//
// Each child leads a process group of its own, and whatever kills it (a stop, a time limit, its
// owner going, the server's end) kills the whole group; when it ends by itself, the rest of its
// group is killed before it is reaped. With record_child_groups the live groups are also kept in a
// file, so that the next run of the server can end those that a killed one left behind
// (end_recorded_groups).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zo_basics {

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
  // The child's own children may outlive it (the file manager a reveal opens): it then stays in the
  // server's process group, and only the child itself is killed.
  bool keeps_descendants = false;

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

// What a finished child left: its captured outputs and how it ended.
struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;      // valid when !signaled
  bool signaled = false;  // ended by a signal
  int signal = 0;         // the signal's number when signaled
  bool success() const { return !signaled && exit_code == 0; }
};

// The name of a signal ("SIGXFSZ"), "signal {n}" for one without a name here.
std::string signal_name(int signal);

// The last `chars` characters (scalar values) of a child's output, decoded with invalid sequences
// replaced: what an error keeps of a failed child's own words.
std::string output_tail(std::string_view bytes, std::size_t chars);

// Makes `value` (a key given to the model worker, a service token, a URL's password) one of the
// secrets `without_secrets` leaves out, for the rest of the process. Values under 4 bytes are not
// held; past 256 values the oldest is let go.
void hold_secret(std::string_view value);

// `text` with every secret replaced by "[redacted]": the value of each secret variable of the
// server's environment (those kept out of children: ZORVANE_TOKEN and names ending in _TOKEN,
// _SECRET, _PASSWORD, _API_KEY), each value given to `hold_secret`, and the password of any URL in
// the text ("scheme://user:[redacted]@host"). The one redaction for a child's words, a URL or a
// service's text that goes to the log, a record or a client.
std::string without_secrets(std::string text);

// How a watched run is watched and what it keeps of its outputs.
struct RunWatch {
  const std::atomic<bool>* stop = nullptr;             // looked at every 100 ms, acquire ordering
  std::optional<std::chrono::milliseconds> time_limit;  // the child is killed once it has run this long
  std::size_t stdout_keep = SIZE_MAX;                   // the last bytes of standard output kept
  std::size_t stderr_keep = SIZE_MAX;                   // the first bytes of standard error kept
  bool stderr_tail = false;                             // the last stderr_keep bytes kept instead
  // Called on the standard-output reader thread with each piece of output as it arrives, before
  // the keep rule; the pipe is not read while it runs.
  std::function<void(std::string_view)> on_stdout{};
  // Called on the waiting thread about every 100 ms while the child runs.
  std::function<void()> on_tick{};
};

struct WatchedOutput : ToolOutput {
  bool timed_out = false;  // killed at the time limit (then signaled)
};

// Why a watched run or a streaming child gave no output: a stop flag ended it, its program could
// not be started, a wait or a read failed (io), or a reader thread could not be started or had no
// memory for what it keeps (resource: ENOMEM or EAGAIN); `error` says why, except for `stopped`.
struct RunFailure {
  enum class Kind { stopped, not_started, io, resource };
  Kind kind = Kind::io;
  std::error_code error;
};

// How long a child that was killed is waited for before its owner goes on without it. SIGKILL
// takes effect once the child leaves the kernel, which holds it for as long as an uninterruptible
// wait lasts (a disk retrying a bad sector, a hard mount gone silent): such a child is then reaped
// by a thread of this process when it ends, listed as live until then, and reads as ended by
// SIGKILL. Pipes that a descendant outside its group keeps open are left the same way.
inline constexpr std::chrono::milliseconds kKillGrace{2000};

// Runs the command to its end under `watch` without judging its exit: a set stop flag kills the
// child and gives `stopped` (a flag set before the call starts nothing); the time limit kills it
// and comes back `timed_out`. Either is answered within kKillGrace of the kill, also when the
// kernel holds the child or a descendant that left its group holds its pipes; so is a stop or the
// time limit met while such a descendant keeps the outputs of a child that ended by itself (then
// `timed_out` with no outputs, as for a child left at its time limit).
std::expected<WatchedOutput, RunFailure> run_watched(const Command& cmd, const RunWatch& watch);

// A running child with its standard output left to the caller (a pipe read end) and its standard
// error drained on a thread of its own. Killed, reaped and joined by the destructor when the caller
// did not finish it, within kKillGrace.
class StreamingChild {
 public:
  // not_started when the program cannot be started, io when the reader thread cannot.
  static std::expected<StreamingChild, RunFailure> start(const Command& cmd);
  StreamingChild(StreamingChild&&) noexcept;
  StreamingChild& operator=(StreamingChild&&) = delete;
  StreamingChild(const StreamingChild&) = delete;
  ~StreamingChild();

  // Reads exactly `n` bytes of standard output into `buf`: true when all arrived, false at the end
  // of the stream (a partial tail is dropped).
  std::expected<bool, std::error_code> read_exact(char* buf, std::size_t n);
  // Kills the child (failures ignored).
  void kill();
  // Closes standard output, waits for the child and joins the standard-error reader. A reader that
  // had no memory for the child's standard error is the error (ENOMEM). After kill() the wait is
  // bounded by kKillGrace: a child still held then reads as ended by SIGKILL, without its words.
  std::expected<ToolOutput, std::error_code> finish();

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

// From now on, the live children's groups are kept in `file` (rewritten whenever one starts or
// ends, removed by kill_live_children), each with enough to know it again after this process was
// killed: the boot, the leader's start time and session.
void record_child_groups(const std::filesystem::path& file);

// Kills the groups recorded in `file` by an earlier process that still run: those whose leader is
// still the recorded process (same boot and start time), or, with the leader gone, whose members
// are still of the recorded session and started after it. An id that was given to another process
// since is left alone. The file is removed. The number of groups killed.
std::size_t end_recorded_groups(const std::filesystem::path& file);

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
  int signal = 0;         // the signal's number when signaled
  bool success() const { return !signaled && code == 0; }
};

// How a child ended after a write to or a read from one of its pipes failed.
struct PipeEnd {
  ExitStatus status;
  bool killed_here = false;  // killed here: still running after the grace, or killed by its owner
  bool left = false;         // killed and still held by the kernel after kKillGrace: left to be reaped
};

// How a child ended, for an error's details: "exited with code 1"; "ended by SIGKILL: the system
// may have run out of memory"; "ended by SIGXFSZ: a file grew past the file size limit"; "ended by
// SIGTERM". A child that failed by itself under an address-space limit, which it inherits from the
// server, has child_limit_note after it.
std::string end_text(const ExitStatus& status);

// "; it ran under an address-space limit of 1300 MiB (RLIMIT_AS): it may have run out of memory"
// when such a limit is in force for the children started now, else "". What every failed child's
// error adds, since a tool short of memory rarely says so ("Error while opening encoder").
std::string child_limit_note();
// As end_text, for a child that its owner may have ended itself: with `ended_by_owner`, a signal is
// named alone ("ended by SIGKILL"), since the owner, not the system, sent it.
std::string end_text(const ExitStatus& status, bool ended_by_owner);
// end_text of its status, or, for a child killed here, "killed here, not ended by itself".
std::string end_text(const PipeEnd& end);

// How long a child whose pipe failed is given to end by itself before it is killed.
inline constexpr std::chrono::milliseconds kPipeFailureGrace{5000};

// A watch on one child's end, apart from the child's handle, so that one thread can wait for the
// end while another holds the handle (and may kill or reap the child meanwhile). Made while the
// child is unreaped. The end is seen when it happens: the watch holds a pidfd and the wait polls it
// together with the deadline and the stop. Where the system gives no pidfd (an old kernel, no
// descriptor left), the wait still works: it blocks on the child's end when nothing else is to be
// looked at, and otherwise looks for the end in waits of 1 ms growing to 100 ms.
class ChildEnd {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { ended, stopped, deadline };

  explicit ChildEnd(pid_t pid);

  // Waits until the child has ended (it is not reaped here), `stop` is set (looked at every
  // 100 ms, acquire ordering) or `deadline` has passed, in that order of precedence when several
  // hold; `tick`, when given, is called about every 100 ms meanwhile. The error of a failed wait.
  std::expected<Outcome, std::error_code> wait(const std::atomic<bool>* stop,
                                               std::optional<Clock::time_point> deadline,
                                               const std::function<void()>& tick = {});

 private:
  std::expected<Outcome, std::error_code> wait_without_pidfd(const std::atomic<bool>* stop,
                                                             std::optional<Clock::time_point> deadline,
                                                             const std::function<void()>& tick);
  pid_t pid_;
  Fd pidfd_;  // empty where the system gave none
};

// An owned, running child together with the pipe ends its owner has not taken. Started like every
// other child here (no shell, descriptors from 3 up closed, secrets kept out of the environment,
// SIGPIPE and SIGXFSZ back to their defaults). Dropping it kills the child unless it was waited
// for, reaps it, and closes the remaining pipe ends. Not shared between threads.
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
  // The status when the child has ended (it is then reaped), none while it runs; never blocks.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Forced termination, unless the child was already waited for; failures ignored.
  void kill();
  // Kills the child for an owner that goes on without it: reaped within kKillGrace, or left to be
  // reaped when it ends (see kKillGrace); wait() then gives SIGKILL. True when it was reaped here.
  // The destructor ends a child that was not waited for so.
  bool kill_and_leave();
  // A watch on this child's end (see ChildEnd); the child must not have been reaped.
  ChildEnd end_watch() const { return ChildEnd(pid_); }
  // After a write to or a read from one of its pipes failed, with the owner's end of that pipe
  // closed: a child whose pipe broke is ending (or has ended), so it is waited for up to `grace`,
  // killed past it (kill_and_leave), and reaped. How it ended, which is what the failure names.
  std::expected<PipeEnd, std::error_code> reap_after_pipe_failure(std::chrono::milliseconds grace = kPipeFailureGrace);

 private:
  Process() = default;
  void release_child();

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;  // kill() signalled it before it was reaped
  ExitStatus status_;
  Fd in_, out_, err_;
};

}  // namespace zo_basics
