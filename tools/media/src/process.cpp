/*
 * Starts external programs through posix_spawnp and collects their output and exit state. Every
 * start goes through spawn_with, which sets up the pipes, a filtered environment and clean signal
 * state. On top of it, run_impl runs a child to its end with one reader thread per output,
 * StreamingChild lets the caller read standard output while a thread gathers standard error, and
 * Process hands the chosen pipe ends to the caller. Each owner kills and reaps a child it still
 * holds when destroyed, and a child marked reaped is not signalled again, since its pid may by
 * then belong to another process.
 */
#include "zo_media/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "zo_basics/data_path.hpp"

extern "C" char** environ;

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// Secrets stay with the server: the access token and anything named like a credential.
bool secret_variable(std::string_view entry) {
  // An entry without '=' gives npos, and substr then takes the whole entry as the name. Suffixes
  // match only at the end and by case: DB_PASSWORD=x is withheld, PASSWORD_FILE=x is passed on.
  auto eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  if (name == "ZORVANE_TOKEN") return true;
  for (std::string_view suffix : {"_TOKEN", "_SECRET", "_PASSWORD", "_API_KEY"}) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

// Setting -1 makes a second call harmless, which the error paths of spawn_with rely on when they
// close everything again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads a pipe to its end; a read error ends the reading and keeps what was read. Closes the pipe.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // write end of standard input's pipe
  int out = -1;
  int err = -1;
};

// Starts the child with each standard stream on /dev/null or on a fresh pipe. Returns the errno of
// a failed start.
std::expected<Spawned, int> spawn_with(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  // Index 0 is the child's end, 1 the parent's; the parent's ends stay close-on-exec.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {in, out, err};
  auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::pipe) continue;
    int fds[2];
    // A failure here can come after earlier streams got their pipes; close_all closes those and
    // skips the entries still at -1.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(e);
    }
    // pipe2 gives {read, write}: the child reads its standard input and writes the others.
    pipes[i][0] = i == 0 ? fds[0] : fds[1];
    pipes[i][1] = i == 0 ? fds[1] : fds[0];
  }

  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(cmd.program.string());
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only after the last push_back, as a reallocation would move the strings.
  // argv_store must stay unchanged until posix_spawnp returns.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The entries point straight into this process's environment; only the array of pointers is new.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    if (!secret_variable(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added, so the pipe ends are duplicated onto 0 to 2 before
  // everything from 3 up is closed. The duplicate does not inherit close-on-exec, so it survives
  // into the program.
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      posix_spawn_file_actions_adddup2(&fa, pipes[i][0], i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Whatever else the server has open (sockets, files of other runs) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Changes the directory of the child alone. It runs before the program is executed, so a
  // relative program path containing a slash is resolved from cwd.
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored SIGPIPE and a blocked signal mask both carry over an exec. Resetting them lets the
  // child end when it writes to a pipe whose reader has gone.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  int rc = ::posix_spawnp(&pid, argv_store[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends: while it held a write end, drain would
  // never see the end of the pipe. close_fd leaves -1 behind, so close_all below does not close
  // them twice.
  for (auto& p : pipes) close_fd(p[0]);
  if (rc != 0) {
    close_all();
    return std::unexpected(rc);
  }
  // A stream that is not on a pipe yields -1 here.
  return Spawned{pid, pipes[0][1], pipes[1][1], pipes[2][1]};
}

// Standard input from /dev/null, both outputs on pipes.
std::expected<Spawned, int> spawn(const Command& cmd) { return spawn_with(cmd, Stdio::null, Stdio::pipe, Stdio::pipe); }

// Owns a started child: kills and reaps it unless it was reaped.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  // Blocking wait; true when the child was reaped.
  bool wait() {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, 0);
      if (r == pid) {
        reaped = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
  void kill_and_reap() {
    // The pid check matters because kill with 0 or -1 addresses a whole group of processes instead
    // of one child.
    if (reaped || pid <= 0) return;
    ::kill(pid, SIGKILL);
    wait();
    reaped = true;  // a child that cannot be waited for is not ours to wait for again
  }
  ~ChildGuard() { kill_and_reap(); }
};

// A reader thread over one pipe; joined on destruction.
struct Reader {
  // Written by the thread and read only after join, so no lock is needed.
  std::string bytes;
  std::thread thread;
  bool ok = false;

  // Takes over fd whatever the outcome: drain closes it at the end, or the catch block does when
  // no thread could be started. Callers must not close it again.
  std::optional<std::error_code> start(int fd) {
    try {
      thread = std::thread([this, fd] {
        bytes = drain(fd);
        ok = true;
      });
    } catch (const std::system_error& e) {
      ::close(fd);
      return e.code();
    }
    return std::nullopt;
  }
  // Blocks until the pipe ends, and moves the bytes out, so it is meant to be called once.
  std::string take() {
    join();
    return ok ? std::move(bytes) : std::string();
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Reader() { join(); }
};

// Decodes the raw waitpid status: on Linux 256 means exit code 1, while a child killed by SIGKILL
// gives signaled with code -1.
ExitStatus exit_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else {
    s.signaled = true;
    s.code = -1;
  }
  return s;
}

ToolOutput output_of(int status, std::string out, std::string err) {
  ToolOutput o;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  ExitStatus s = exit_status(status);
  o.exit_code = s.code;
  o.signaled = s.signaled;
  return o;
}

Result<ToolOutput> run_impl(const Command& cmd, std::string_view label, const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_acquire)) return std::unexpected(cancelled());
  // Readers first, child second: on every way out the child is killed before the readers join.
  Reader out_reader, err_reader;
  auto sp = spawn(cmd);
  if (!sp) return std::unexpected(tool_unavailable(label, sp.error()));
  ChildGuard child{sp->pid};
  // A failed start has already closed sp->out, which leaves only sp->err to close here; the guard
  // then kills the child.
  if (auto ec = out_reader.start(sp->out)) {
    ::close(sp->err);
    return std::unexpected(zo_contracts::io_error(*ec));
  }
  if (auto ec = err_reader.start(sp->err)) return std::unexpected(zo_contracts::io_error(*ec));

  if (!stop) {
    if (!child.wait()) {
      // The error is taken before kill_and_reap, whose system calls can overwrite errno.
      auto e = zo_contracts::io_error_errno();
      child.kill_and_reap();
      return std::unexpected(e);
    }
  } else {
    // Polls so that the stop flag is seen while the child runs. waitpid comes first in each round,
    // so a child that has already ended is reported by its own result even if a stop has just been
    // requested.
    for (;;) {
      pid_t r = ::waitpid(child.pid, &child.status, WNOHANG);
      if (r == child.pid) {
        child.reaped = true;
        break;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        auto e = zo_contracts::io_error_errno();
        child.kill_and_reap();
        return std::unexpected(e);
      }
      if (stop->load(std::memory_order_acquire)) {
        child.kill_and_reap();
        out_reader.join();
        err_reader.join();
        return std::unexpected(cancelled());
      }
      // Bounds the polling: a stop or an exit is noticed after roughly 100 ms at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Both pipes were drained while the child ran, so it could not block on a full one; what remains
  // is to join the threads.
  std::string out = out_reader.take();
  std::string err = err_reader.take();
  ToolOutput o = output_of(child.status, std::move(out), std::move(err));
  if (!o.success()) return std::unexpected(tool_failure(label, o.stderr_bytes));
  return o;
}

}  // namespace

ToolError tool_failure(std::string_view label, std::string_view stderr_bytes) {
  std::string text = zo_basics::lossy_utf8(stderr_bytes);
  // Walk back over kStderrTail scalar values: each starts at a byte that is not a continuation byte.
  std::size_t count = 0;
  std::size_t pos = text.size();
  // With a limit of 2 and the text "aé中" (1, 2 and 3 bytes), pos goes from 6 to 3 to 1, and "é中"
  // is kept. A shorter text stops at 0 and is kept whole.
  while (pos > 0 && count < kStderrTail) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++count;
  }
  return ToolError("media_error", fmt::format("{} 执行失败", label)).with_details(std::string_view(text).substr(pos));
}

ToolError tool_unavailable(std::string_view label, int errnum) {
  return ToolError("tool_unavailable", fmt::format("无法启动 {}", label))
      .with_details(zo_contracts::io_error_text(std::error_code(errnum, std::system_category())));
}

ToolError cancelled() { return ToolError("cancelled", "已停止"); }

Result<ToolOutput> run_tool(const Command& cmd, std::string_view label) { return run_impl(cmd, label, nullptr); }

Result<ToolOutput> run_tool_stoppable(const Command& cmd, std::string_view label, const std::atomic<bool>& stop) {
  return run_impl(cmd, label, &stop);
}

// ---------------------------------------------------------------------------------------------

struct StreamingChild::State {
  // Declared before child and so destroyed after it: the join happens once the child has been
  // killed.
  Reader err_reader;
  ChildGuard child;
  int out = -1;
  std::string label;
  ~State() {
    child.kill_and_reap();
    close_fd(out);
  }
};

Result<StreamingChild> StreamingChild::start(const Command& cmd, std::string_view label) {
  auto sp = spawn(cmd);
  if (!sp) return std::unexpected(tool_unavailable(label, sp.error()));
  auto* s = new State();
  s->child.pid = sp->pid;
  s->out = sp->out;
  s->label = std::string(label);
  // The child and its output pipe are already stored in s, so deleting it kills the child and
  // closes the pipe.
  if (auto ec = s->err_reader.start(sp->err)) {
    delete s;
    return std::unexpected(zo_contracts::io_error(*ec));
  }
  return StreamingChild(s);
}

StreamingChild::StreamingChild(StreamingChild&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
StreamingChild::~StreamingChild() { delete s_; }

// Loops because a pipe may deliver less than asked. False means the output ended first, even part
// way: with n = 100 and 60 bytes left, buf holds those 60 and the result is false.
Result<bool> StreamingChild::read_exact(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(s_->out, buf + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno != EINTR) {
      return std::unexpected(zo_contracts::io_error_errno());
    }
  }
  return true;
}

void StreamingChild::kill() {
  // Only sends the signal; finish or the destructor still has to reap the child.
  if (!s_->child.reaped) ::kill(s_->child.pid, SIGKILL);
}

Result<ToolOutput> StreamingChild::finish() {
  // Closed before waiting: a child still writing then gets SIGPIPE instead of blocking on a full
  // pipe that is no longer read.
  close_fd(s_->out);
  if (!s_->child.wait()) {
    auto e = zo_contracts::io_error_errno();
    s_->child.kill_and_reap();
    return std::unexpected(e);
  }
  std::string err = s_->err_reader.take();
  // Unlike run_impl, an unsuccessful exit is returned as a normal ToolOutput, for the caller to
  // check.
  return output_of(s_->child.status, {}, std::move(err));
}

// ---------------------------------------------------------------------------------------------

void Fd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::expected<Process, std::error_code> Process::spawn(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  auto sp = spawn_with(cmd, in, out, err);
  if (!sp) return std::unexpected(std::error_code(sp.error(), std::system_category()));
  Process p;
  p.pid_ = sp->pid;
  p.in_.reset(sp->in);
  p.out_.reset(sp->out);
  p.err_.reset(sp->err);
  return p;
}

// Taking the pid out of the source leaves one object responsible for killing and reaping.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Process& Process::operator=(Process&& o) noexcept {
  // Self-assignment would otherwise kill the child being kept.
  if (this != &o) {
    release_child();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    status_ = o.status_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Process::~Process() { release_child(); }

void Process::release_child() {
  // For a child already reaped, kill does nothing and wait returns the stored status.
  if (pid_ > 0) {
    kill();
    (void)wait();
  }
  pid_ = -1;
  in_.reset();
  out_.reset();
  err_.reset();
}

std::expected<ExitStatus, std::error_code> Process::wait() {
  // A pid can be reaped only once, so later calls answer from the stored status.
  if (reaped_) return status_;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      reaped_ = true;
      status_ = exit_status(status);
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

void Process::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace zo_media
