#include "zo_basics/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "test_seams.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/tool_error.hpp"

extern "C" char** environ;

namespace zo_basics {

namespace {

// Secrets stay with the server: the access token and anything named like a credential.
bool secret_variable(std::string_view entry) {
  auto eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  if (name == "ZORVANE_TOKEN") return true;
  for (std::string_view suffix : {"_TOKEN", "_SECRET", "_PASSWORD", "_API_KEY"}) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads a pipe to its end; a read error ends the reading and keeps what was read. Closes the pipe.
// Reads the pipe to its end. Of a long output only the first `head` bytes or (when `tail`) about
// the last `keep` bytes are kept; the rest is read and dropped, so the child never blocks on it.
std::string drain(int fd, std::size_t keep = SIZE_MAX, bool tail = false,
                  const std::function<void(std::string_view)>* heard = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (heard && *heard) (*heard)(std::string_view(buf, got));
      if (tail) {
        out.append(buf, got);
        if (out.size() > 2 * keep) out.erase(0, out.size() - keep);
      } else if (out.size() < keep) {
        out.append(buf, std::min(got, keep - out.size()));
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (tail && out.size() > keep) out.erase(0, out.size() - keep);
  ::close(fd);
  return out;
}

// What is known of a live child: whether it leads a group of its own, and what tells its group
// apart from a later one with the same id (its start time since boot, its session).
struct LiveChild {
  bool group = true;
  unsigned long long start = 0;
  pid_t session = 0;
};

// Every child started here and not reaped yet, so that all of them can be killed at once.
struct LiveChildren {
  std::mutex mutex;
  std::unordered_map<pid_t, LiveChild> pids;
};

// Never freed: the exit paths of the process use it until the very end.
LiveChildren& live_children() {
  static LiveChildren* live = new LiveChildren();
  return *live;
}

// Kills sent while held: a test's stand-in for children in an uninterruptible wait, whose SIGKILL
// takes effect only once the kernel lets them go.
struct HeldKills {
  std::atomic<bool> holding{false};
  std::mutex mutex;
  std::vector<pid_t> pids;
};

HeldKills& held_kills() {
  static HeldKills* held = new HeldKills();
  return *held;
}

// Kills a listed child, with its group when it leads one. The caller holds the live mutex, so the
// child cannot have been reaped and its id cannot be another's.
void kill_listed(pid_t pid, const LiveChild& c) {
  if (auto& held = held_kills(); held.holding.load(std::memory_order_acquire)) {
    std::lock_guard lock(held.mutex);
    if (std::find(held.pids.begin(), held.pids.end(), pid) == held.pids.end()) held.pids.push_back(pid);
    return;
  }
  if (c.group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Kills the child (and its group) when it is still listed.
void kill_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  auto it = live.pids.find(pid);
  if (it != live.pids.end()) kill_listed(pid, it->second);
}

// The file the live groups are kept in; empty while they are not recorded.
struct GroupRecord {
  std::mutex mutex;
  std::filesystem::path file;
  std::string boot;
  bool told = false;  // a failed write was told on stderr
};

GroupRecord& group_record() {
  static GroupRecord* record = new GroupRecord();
  return *record;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Fields of /proc/{pid}/stat: the group, the session and the start time (fields 5, 6 and 22).
struct ProcStat {
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;
  bool zombie = false;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow its last ")".
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state, skip;
  ProcStat st;
  long ppid = 0;
  if (!(rest >> state >> ppid >> st.group >> st.session)) return std::nullopt;
  for (int field = 7; field < 22; ++field) {
    if (!(rest >> skip)) return std::nullopt;
  }
  if (!(rest >> st.start)) return std::nullopt;
  st.zombie = state == "Z";
  return st;
}

// Writes the live groups to the record file, or removes it when there are none.
void rewrite_record() noexcept {
  auto& record = group_record();
  std::lock_guard lock(record.mutex);
  if (record.file.empty()) return;
  // Memory short for the text leaves the file as it was: the record is best effort.
  try {
    std::string text = "boot " + record.boot + "\n";
    bool any = false;
    {
      auto& live = live_children();
      std::lock_guard live_lock(live.mutex);
      for (const auto& [pid, c] : live.pids) {
        if (!c.group) continue;
        text += fmt::format("{} {} {}\n", pid, c.start, c.session);
        any = true;
      }
    }
    if (!any) {
      ::unlink(record.file.c_str());
      return;
    }
    // It has to outlive this process only, not the machine: the boot tells a record of another.
    if (auto written = write_atomic(record.file, text, Sync::none); !written && !record.told) {
      record.told = true;
      std::fprintf(stderr, "cannot record the child process groups: %s\n", written.error().debug().c_str());
    }
  } catch (const std::exception& e) {
    if (!record.told) {
      record.told = true;
      std::fprintf(stderr, "cannot record the child process groups: %s\n", e.what());
    }
  }
}

void forget_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

// Waits for the child to end (with `block` false, only looks whether it has), takes it off the
// live list and reaps it. The end is seen first without reaping, so the pid cannot be taken by
// another process while it is still listed. 1: reaped, `status` set; 0: still running; -1: failed
// (errno).
int reap(pid_t pid, int& status, bool block) {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) forget_child(pid);  // not ours (any more)
    return -1;
  }
  if (info.si_pid == 0) return 0;
  // Whatever the child left running in its group ends with it, while its id is still taken.
  kill_child(pid);
  forget_child(pid);
  rewrite_record();
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 1;
    if (errno != EINTR) return -1;
  }
}

// Children killed here that had not ended within kKillGrace (held by the kernel in an
// uninterruptible wait: a disk retrying a bad sector, a hard mount gone silent), reaped by one
// thread of their own once they end; listed as live until then.
class Reaper {
 public:
  static void leave(pid_t pid) {
    static Reaper* reaper = new Reaper();  // never freed: its thread lives as long as the process
    reaper->add(pid);
  }

 private:
  void add(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      // Memory short for the list leaves the child unreaped, listed as live, and so ended with the
      // process: a zombie, never a wait.
      try {
        pids_.push_back(pid);
      } catch (const std::bad_alloc&) {
        return;
      }
      // A thread that cannot be started now is tried again with the next child left here.
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
        }
      }
    }
    wake_.notify_one();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        return reap(pid, status, false) != 0;
      });
      // Those still held are looked at again in a while.
      if (!pids_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

// Everything the child needs between fork and exec, prepared beforehand: there it may only make
// system calls.
struct ExecPlan {
  std::vector<std::string> candidates;  // the program's paths to try, in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdio[3] = {-1, -1, -1};  // the child's pipe end per standard stream; -1: /dev/null
  const char* cwd = nullptr;
  int report = -1;  // write end of the pipe that carries a failed start's errno (close-on-exec)
  pid_t parent = -1;
  int max_fd = 1024;  // for closing descriptors where close_range is missing
  bool own_group = true;
  // The child's score for the kernel's OOM killer, as text ("500"); empty: left as it is.
  char oom_score_adj[8] = {};
  std::size_t oom_score_adj_length = 0;
};

// How far above the server's own score for the OOM killer its children stand (the most is 1000):
// a system out of memory ends a child, whose work fails named, before the server.
constexpr int kChildOomLead = 500;

// The server's own score, read once (it is set from outside when at all, before the server starts).
int own_oom_score_adj() {
  static const int score = [] {
    int fd = ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::atoi(text) : 0;
  }();
  return score;
}

// The child's score for the OOM killer, kChildOomLead above the server's, written out before the
// fork: the child only copies it into /proc.
void plan_oom_score(ExecPlan& plan) {
  const int child_score = std::min(1000, own_oom_score_adj() + kChildOomLead);
  const int n = std::snprintf(plan.oom_score_adj, sizeof plan.oom_score_adj, "%d", child_score);
  if (n > 0 && std::size_t(n) < sizeof plan.oom_score_adj) plan.oom_score_adj_length = std::size_t(n);
}

[[noreturn]] void fail_child(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// In the child, between fork and exec.
[[noreturn]] void exec_child(const ExecPlan& p) {
  // Handlers back to their defaults (SIGPIPE and SIGXFSZ too, which the server ignores), nothing
  // blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || sig == SIGXFSZ || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Killed when the thread that made it ends: the spawner thread lives as long as the process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(p.report, errno);
  if (::getppid() != p.parent) ::_exit(127);  // the server went before the signal was set
  // Raising one's own score needs no privilege; where it cannot be written the child keeps the server's.
  if (p.oom_score_adj_length > 0) {
    const int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (oom >= 0) {
      (void)!::write(oom, p.oom_score_adj, p.oom_score_adj_length);
      ::close(oom);
    }
  }
  // A group of its own, so that its own children can be ended with it. Its standard streams are
  // pipes or /dev/null, never the terminal, so leaving the terminal's foreground group stops nothing.
  if (p.own_group && ::setpgid(0, 0) != 0) fail_child(p.report, errno);

  for (int i = 0; i < 3; ++i) {
    int fd = p.stdio[i];
    if (fd < 0) fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) fail_child(p.report, errno);
    if (fd == i) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail_child(p.report, errno);
    } else if (::dup2(fd, i) < 0) {
      fail_child(p.report, errno);
    }
  }
  if (p.cwd && ::chdir(p.cwd) != 0) fail_child(p.report, errno);
  // Whatever else the server has open (sockets, files of other runs) closes at exec, and so does
  // the report pipe, which tells the parent that the program started.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  int err = ENOENT;
  for (const auto& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), p.envp.data());
    if (errno == EACCES) {
      err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  fail_child(p.report, err);
}

// The one thread that forks every child. A parent-death signal fires when the thread that made
// the child ends, not the process; the threads of the blocking pool come and go, this one stays.
class Spawner {
 public:
  // Forks a child for the plan, registered as live; closes the plan's child-side descriptors.
  // The errno of a failure.
  static std::expected<pid_t, int> fork_child(ExecPlan& plan) {
    Spawner* s = instance();
    if (!s) return std::unexpected(EAGAIN);
    // Shared with the spawner, which may still be inside set_value when the answer is taken.
    auto req = std::make_shared<Request>();
    req->plan = &plan;
    auto done = req->done.get_future();
    {
      std::lock_guard lock(s->mutex_);
      s->queue_.push_back(req);
    }
    s->wake_.notify_one();
    return done.get();
  }

 private:
  struct Request {
    ExecPlan* plan = nullptr;
    std::promise<std::expected<pid_t, int>> done;
  };

  // Never freed, and its thread never ends. Made on first use; a thread that cannot be started
  // fails this spawn and is tried again at the next.
  static Spawner* instance() {
    static std::mutex mutex;
    static Spawner* spawner = nullptr;
    std::lock_guard lock(mutex);
    if (!spawner) {
      auto* s = new Spawner();
      try {
        std::thread([s] { s->loop(); }).detach();
        spawner = s;
      } catch (const std::system_error&) {
        delete s;
      }
    }
    return spawner;
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Request> req;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        req = queue_.front();
        queue_.pop_front();
      }
      // Memory short for the bookkeeping fails this spawn, never the thread (which would end the
      // process) nor the spawns after it.
      std::expected<pid_t, int> forked = std::unexpected(ENOMEM);
      try {
        forked = fork_now(*req->plan);
      } catch (...) {
      }
      req->done.set_value(forked);
    }
  }

  static std::expected<pid_t, int> fork_now(ExecPlan& p) {
    // No handler of the server may run in the child before its own are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid;
    int err = 0;
    {
      // Listed before anyone can ask to kill the live children.
      auto& live = live_children();
      std::lock_guard lock(live.mutex);
      pid = ::fork();
      if (pid == 0) exec_child(p);
      if (pid > 0) {
        // Also set here, so that the group exists before anyone can kill it (which fails, harmlessly,
        // once the child has done it itself and run its program).
        if (p.own_group) ::setpgid(pid, pid);
        LiveChild c;
        c.group = p.own_group;
        c.session = ::getsid(0);
        try {
          if (auto st = proc_stat(pid)) c.start = st->start;
          live.pids.emplace(pid, c);
        } catch (...) {
          // A child that cannot be listed cannot be ended with this process: it is ended now.
          ::kill(p.own_group ? -pid : pid, SIGKILL);
          ::kill(pid, SIGKILL);
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
          pid = -1;
          err = ENOMEM;
        }
      } else {
        err = errno;
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (int& fd : p.stdio) close_fd(fd);
    close_fd(p.report);
    if (pid < 0) return std::unexpected(err);
    if (p.own_group) rewrite_record();
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Request>> queue_;
};

// A descriptor moved above the standard three (close-on-exec), so that setting up the child's
// standard streams cannot overwrite it.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The paths tried for the program: itself when it names a path, else each folder of PATH.
std::vector<std::string> candidates_of(const std::filesystem::path& program) {
  std::string name = program.string();
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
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
  // Index 0 is the child's end, 1 the parent's; all of them close-on-exec.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int report[2] = {-1, -1};
  const Stdio modes[3] = {in, out, err};
  auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(report[0]);
    close_fd(report[1]);
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(e);
    }
    // pipe2 gives {read, write}: the child reads its standard input and writes the others.
    pipes[i][0] = i == 0 ? fds[0] : fds[1];
    pipes[i][1] = i == 0 ? fds[1] : fds[0];
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return std::unexpected(e);
  }

  ExecPlan plan;
  plan.candidates = candidates_of(cmd.program);
  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(cmd.program.string());
  for (const auto& a : cmd.args) argv_store.push_back(a);
  for (auto& a : argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  std::vector<std::string> env_store;
  env_store.reserve(cmd.env.size());
  for (const auto& [name, value] : cmd.env) env_store.push_back(name + "=" + value);
  auto replaced = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [set, value] : cmd.env)
      if (set == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!secret_variable(*e) && !replaced(*e)) plan.envp.push_back(*e);
  }
  for (auto& e : env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (cmd.cwd) plan.cwd = cmd.cwd->c_str();
  plan.parent = ::getpid();
  plan.own_group = !cmd.keeps_descendants;
  plan_oom_score(plan);
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
    plan.max_fd = static_cast<int>(rl.rlim_cur);
  for (int i = 0; i < 3; ++i) {
    if (pipes[i][0] < 0) continue;
    pipes[i][0] = above_stdio(pipes[i][0]);
    if (pipes[i][0] < 0) {
      int e = errno;
      close_all();
      return std::unexpected(e);
    }
  }
  report[1] = above_stdio(report[1]);
  if (report[1] < 0) {
    int e = errno;
    close_all();
    return std::unexpected(e);
  }
  // The child-side ends go to the spawner, which closes them once the child has them.
  for (int i = 0; i < 3; ++i) plan.stdio[i] = std::exchange(pipes[i][0], -1);
  plan.report = std::exchange(report[1], -1);

  auto pid = Spawner::fork_child(plan);
  if (!pid) {
    close_all();
    return std::unexpected(pid.error());
  }
  // EOF: the program runs. An errno: it could not be started, and the child is gone.
  int start_error = 0;
  std::size_t got = 0;
  while (got < sizeof start_error) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&start_error) + got, sizeof start_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_fd(report[0]);
  if (got == sizeof start_error) {
    int status = 0;
    reap(*pid, status, true);
    close_all();
    return std::unexpected(start_error);
  }
  return Spawned{*pid, pipes[0][1], pipes[1][1], pipes[2][1]};
}

// Standard input from /dev/null, both outputs on pipes.
std::expected<Spawned, int> spawn(const Command& cmd) { return spawn_with(cmd, Stdio::null, Stdio::pipe, Stdio::pipe); }

// Waits up to kKillGrace for a child that was just killed to end, then reaps it; one still there
// is left to the reaper. True when it was reaped here, `status` then set.
bool settle_killed(pid_t pid, int& status) {
  auto seen = ChildEnd(pid).wait(nullptr, std::chrono::steady_clock::now() + kKillGrace);
  if (seen && *seen == ChildEnd::Outcome::ended && reap(pid, status, true) == 1) return true;
  Reaper::leave(pid);
  return false;
}

// The status of a child killed here and left unreaped: SIGKILL, the signal it was sent.
constexpr int kLeftKilled = SIGKILL;

// Owns a started child: kills and reaps it unless it was reaped.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  // Blocking wait; true when the child was reaped.
  bool wait() {
    if (reap(pid, status, true) != 1) return false;
    reaped = true;
    return true;
  }
  // Kills it and reaps it if it ends within kKillGrace, else leaves it to the reaper (`status`
  // then says SIGKILL). True when it was reaped here or earlier.
  bool end() {
    if (reaped || pid <= 0) return true;
    kill_child(pid);
    return settle();
  }
  // The same for a child already killed.
  bool settle() {
    if (reaped || pid <= 0) return true;
    reaped = true;  // either way no longer ours to wait for
    if (settle_killed(pid, status)) return true;
    status = kLeftKilled;
    return false;
  }
  ~ChildGuard() { end(); }
};

// A reader thread over one pipe. Memory short for what it keeps (or a listener that throws) ends
// the keeping, not the reading: the pipe is still read to its end, so the child never blocks on it,
// and `failure` says why the bytes are gone. Its state is shared with the thread, so that a reader
// whose pipe stays open (a descendant that left the child's group, a child the kernel holds) can
// be left to finish on its own: its listener is then no longer called.
struct Reader {
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string bytes;
    bool ok = false;
    std::optional<std::error_code> failure;
    std::mutex heard_mutex;  // held while the listener runs
    const std::function<void(std::string_view)>* heard = nullptr;
  };
  std::shared_ptr<State> state;
  std::thread thread;

  std::optional<std::error_code> start(int fd, std::size_t keep = SIZE_MAX, bool tail = false,
                                       const std::function<void(std::string_view)>* heard = nullptr) {
    try {
      state = std::make_shared<State>();
      state->heard = heard && *heard ? heard : nullptr;
      thread = std::thread([s = state, fd, keep, tail] {
        std::string bytes;
        bool ok = false;
        std::optional<std::error_code> failure;
        try {
          std::function<void(std::string_view)> relay;
          if (s->heard) {
            relay = [&s](std::string_view piece) {
              std::lock_guard lock(s->heard_mutex);
              if (s->heard) (*s->heard)(piece);
            };
          }
          bytes = drain(fd, keep, tail, &relay);
          ok = true;
        } catch (const std::system_error& e) {
          failure = e.code();
        } catch (...) {
          failure = std::make_error_code(std::errc::not_enough_memory);
        }
        if (!ok) {
          bytes = std::string();
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;)
            if (n < 0 && errno != EINTR) break;
          ::close(fd);
        }
        std::lock_guard lock(s->mutex);
        s->bytes = std::move(bytes);
        s->ok = ok;
        s->failure = failure;
        s->done = true;
        s->done_cv.notify_all();
      });
    } catch (const std::system_error& e) {
      ::close(fd);
      state.reset();
      return e.code();
    } catch (const std::bad_alloc&) {
      ::close(fd);
      state.reset();
      return std::make_error_code(std::errc::not_enough_memory);
    }
    return std::nullopt;
  }
  std::string take() {
    join();
    return state && state->ok ? std::move(state->bytes) : std::string();
  }
  std::optional<std::error_code> failure() const { return state ? state->failure : std::nullopt; }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // Waits for the pipe's end until `stop` is set or `until` passes (looked at every 100 ms); true
  // when it came (the thread then joined).
  bool join_unless(const std::atomic<bool>* stop, std::optional<std::chrono::steady_clock::time_point> until) {
    if (!thread.joinable()) return true;
    {
      std::unique_lock lock(state->mutex);
      while (!state->done) {
        const auto now = std::chrono::steady_clock::now();
        if ((stop && stop->load(std::memory_order_acquire)) || (until && now >= *until)) return false;
        auto wait = std::chrono::steady_clock::duration(std::chrono::milliseconds(100));
        if (until) wait = std::min(wait, *until - now);
        state->done_cv.wait_for(lock, wait);
      }
    }
    join();
    return true;
  }
  // The reader of a child that was killed: its pipe's end within the kill's grace, else left. True
  // when it came.
  bool settle() {
    if (join_unless(nullptr, std::chrono::steady_clock::now() + kKillGrace)) return true;
    leave();
    return false;
  }
  // Lets the thread read on by itself, its bytes dropped and its listener no longer called.
  void leave() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(state->heard_mutex);
      state->heard = nullptr;
    }
    thread.detach();
  }
  ~Reader() { join(); }
};

// Both readers joined within `stop` and `until`, or both left. True when both ended.
bool join_readers(Reader& a, Reader& b, const std::atomic<bool>* stop,
                  std::optional<std::chrono::steady_clock::time_point> until) {
  if (a.join_unless(stop, until) && b.join_unless(stop, until)) return true;
  a.leave();
  b.leave();
  return false;
}

// The readers of a child that was killed (and perhaps left to the reaper): its pipes end with it,
// unless a descendant outside its group holds them, so they are given the kill's grace.
void settle_readers(Reader& a, Reader& b) {
  (void)join_readers(a, b, nullptr, std::chrono::steady_clock::now() + kKillGrace);
}

ExitStatus exit_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else {
    s.signaled = true;
    s.code = -1;
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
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
  o.signal = s.signal;
  return o;
}

RunFailure not_started(int errnum) {
  return RunFailure{RunFailure::Kind::not_started, std::error_code(errnum, std::system_category())};
}

// A reader thread that could not be started (or a reader that ran out of memory).
RunFailure reader_failure(const std::error_code& ec) {
  return RunFailure{zo_contracts::resource_shortage(ec) ? RunFailure::Kind::resource : RunFailure::Kind::io, ec};
}

}  // namespace

std::expected<WatchedOutput, RunFailure> run_watched(const Command& cmd, const RunWatch& watch) {
  using Clock = std::chrono::steady_clock;
  using Kind = RunFailure::Kind;
  const std::atomic<bool>* stop = watch.stop;
  if (stop && stop->load(std::memory_order_acquire)) return std::unexpected(RunFailure{Kind::stopped, {}});
  const std::optional<Clock::time_point> deadline =
      watch.time_limit ? std::optional<Clock::time_point>(Clock::now() + *watch.time_limit) : std::nullopt;
  // Readers first, child second: on every way out the child is killed before the readers join. A
  // child the kernel holds past its kill, or pipes a descendant outside its group keeps open, are
  // left to end by themselves once the kill's grace has passed, so that a stop or a time limit is
  // answered within it.
  Reader out_reader, err_reader;
  auto sp = spawn(cmd);
  if (!sp) return std::unexpected(not_started(sp.error()));
  ChildGuard child{sp->pid};
  auto killed = [&] {
    child.end();
    settle_readers(out_reader, err_reader);
  };
  if (auto ec = out_reader.start(sp->out, watch.stdout_keep, true, &watch.on_stdout)) {
    ::close(sp->err);
    child.end();
    return std::unexpected(reader_failure(*ec));
  }
  if (auto ec = err_reader.start(sp->err, watch.stderr_keep, watch.stderr_tail)) {
    killed();
    return std::unexpected(reader_failure(*ec));
  }

  WatchedOutput o;
  bool outputs = true;  // the readers reached their pipes' ends
  if (!stop && !deadline && !watch.on_tick) {
    if (!child.wait()) {
      auto e = std::error_code(errno, std::system_category());
      killed();
      return std::unexpected(RunFailure{Kind::io, e});
    }
  } else {
    auto ended = ChildEnd(child.pid).wait(stop, deadline, watch.on_tick);
    if (!ended) {
      killed();
      return std::unexpected(RunFailure{Kind::io, ended.error()});
    }
    if (*ended == ChildEnd::Outcome::stopped) {
      killed();
      return std::unexpected(RunFailure{Kind::stopped, {}});
    }
    if (*ended == ChildEnd::Outcome::deadline) {
      child.end();
      o.timed_out = true;
      outputs = join_readers(out_reader, err_reader, nullptr, Clock::now() + kKillGrace);
    } else if (!child.wait()) {
      auto e = std::error_code(errno, std::system_category());
      killed();
      return std::unexpected(RunFailure{Kind::io, e});
    } else if (!join_readers(out_reader, err_reader, stop, deadline)) {
      // Ended by itself, its pipes held by a descendant that left its group.
      if (stop && stop->load(std::memory_order_acquire)) return std::unexpected(RunFailure{Kind::stopped, {}});
      o.timed_out = true;
      outputs = false;
    }
  }
  std::string out = outputs ? out_reader.take() : std::string();
  std::string err = outputs ? err_reader.take() : std::string();
  if (auto lost = outputs ? (out_reader.failure() ? out_reader.failure() : err_reader.failure()) : std::nullopt)
    return std::unexpected(reader_failure(*lost));
  static_cast<ToolOutput&>(o) = output_of(child.status, std::move(out), std::move(err));
  return o;
}

// ---------------------------------------------------------------------------------------------

struct StreamingChild::State {
  Reader err_reader;
  ChildGuard child;
  int out = -1;
  bool killed = false;
  ~State() {
    close_fd(out);
    if (child.end()) {
      err_reader.settle();
    } else {
      err_reader.leave();
    }
  }
};

std::expected<StreamingChild, RunFailure> StreamingChild::start(const Command& cmd) {
  auto sp = spawn(cmd);
  if (!sp) return std::unexpected(not_started(sp.error()));
  auto* s = new State();
  s->child.pid = sp->pid;
  s->out = sp->out;
  if (auto ec = s->err_reader.start(sp->err)) {
    delete s;
    return std::unexpected(reader_failure(*ec));
  }
  return StreamingChild(s);
}

StreamingChild::StreamingChild(StreamingChild&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
StreamingChild::~StreamingChild() { delete s_; }

std::expected<bool, std::error_code> StreamingChild::read_exact(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(s_->out, buf + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return true;
}

void StreamingChild::kill() {
  if (s_->child.reaped) return;
  kill_child(s_->child.pid);
  s_->killed = true;
}

std::expected<ToolOutput, std::error_code> StreamingChild::finish() {
  close_fd(s_->out);
  if (s_->killed) {
    // Its owner went on without it: the child and its standard error are given the kill's grace.
    if (!s_->child.settle()) {
      s_->err_reader.leave();
      return output_of(s_->child.status, {}, {});
    }
    if (!s_->err_reader.settle()) return output_of(s_->child.status, {}, {});
  } else if (!s_->child.wait()) {
    auto e = std::error_code(errno, std::system_category());
    s_->child.end();
    return std::unexpected(e);
  }
  std::string err = s_->err_reader.take();
  if (auto lost = s_->err_reader.failure()) return std::unexpected(*lost);
  return output_of(s_->child.status, {}, std::move(err));
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds kLookEvery{100};  // the stop and the tick

// Milliseconds for poll until `until` (rounded up, so that a wake is never early), at most `cap`.
int poll_ms(ChildEnd::Clock::time_point until, std::chrono::milliseconds cap) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - ChildEnd::Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Whether the child has ended, without reaping it; an id that is no child of ours (any more: reaped
// by the holder of its handle) has ended too. -1: the look failed (errno).
int has_ended(pid_t pid, bool block) {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
      return info.si_pid != 0 ? 1 : 0;
    if (errno == EINTR) continue;
    return errno == ECHILD ? 1 : -1;
  }
}

}  // namespace

ChildEnd::ChildEnd(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by itself. No pidfd (ENOSYS, a shortage of descriptors or memory) leaves the
  // wait without one.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
#endif
}

std::expected<ChildEnd::Outcome, std::error_code> ChildEnd::wait(const std::atomic<bool>* stop,
                                                                 std::optional<Clock::time_point> deadline,
                                                                 const std::function<void()>& tick) {
  if (!pidfd_) return wait_without_pidfd(stop, deadline, tick);
  const bool looks = stop || tick;
  auto next_look = Clock::now() + kLookEvery;
  for (;;) {
    int timeout = -1;
    if (looks) timeout = poll_ms(next_look, kLookEvery);
    if (deadline) {
      const int to_deadline = poll_ms(*deadline, std::chrono::hours(24));
      timeout = timeout < 0 ? to_deadline : std::min(timeout, to_deadline);
    }
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    if (ready > 0) return Outcome::ended;
    if (stop && stop->load(std::memory_order_acquire)) return Outcome::stopped;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return Outcome::deadline;
    if (now >= next_look) {
      next_look = now + kLookEvery;
      if (tick) tick();
    }
  }
}

std::expected<ChildEnd::Outcome, std::error_code> ChildEnd::wait_without_pidfd(const std::atomic<bool>* stop,
                                                                               std::optional<Clock::time_point> deadline,
                                                                               const std::function<void()>& tick) {
  auto failed = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  if (!stop && !deadline && !tick) {
    if (has_ended(pid_, true) < 0) return failed();
    return Outcome::ended;
  }
  // Short waits first, so that a short child is seen soon; longer ones up to the stop's interval.
  auto pause = std::chrono::milliseconds(1);
  auto next_look = Clock::now() + kLookEvery;
  for (;;) {
    const int r = has_ended(pid_, false);
    if (r < 0) return failed();
    if (r == 1) return Outcome::ended;
    if (stop && stop->load(std::memory_order_acquire)) return Outcome::stopped;
    auto now = Clock::now();
    if (deadline && now >= *deadline) return Outcome::deadline;
    if (now >= next_look) {
      next_look = now + kLookEvery;
      if (tick) tick();
    }
    auto until = now + pause;
    if (deadline) until = std::min(until, *deadline);
    ::poll(nullptr, 0, poll_ms(until, kLookEvery));
    pause = std::min(pause * 2, kLookEvery);
  }
}

// ---------------------------------------------------------------------------------------------

void Fd::reset(int fd) {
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

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      killed_(o.killed_),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release_child();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    killed_ = o.killed_;
    status_ = o.status_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Process::~Process() { release_child(); }

void Process::release_child() {
  if (pid_ > 0) (void)kill_and_leave();
  pid_ = -1;
  in_.reset();
  out_.reset();
  err_.reset();
}

std::expected<ExitStatus, std::error_code> Process::wait() {
  if (reaped_) return status_;
  int status = 0;
  if (reap(pid_, status, true) != 1) return std::unexpected(std::error_code(errno, std::system_category()));
  reaped_ = true;
  status_ = exit_status(status);
  return status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Process::try_wait() {
  if (reaped_) return status_;
  int status = 0;
  int got = reap(pid_, status, false);
  if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (got == 0) return std::nullopt;
  reaped_ = true;
  status_ = exit_status(status);
  return status_;
}

void Process::kill() {
  if (reaped_ || pid_ <= 0) return;
  kill_child(pid_);
  killed_ = true;
}

bool Process::kill_and_leave() {
  if (reaped_ || pid_ <= 0) return true;
  kill();
  int status = 0;
  const bool here = settle_killed(pid_, status);
  reaped_ = true;
  status_ = exit_status(here ? status : kLeftKilled);
  return here;
}

std::expected<PipeEnd, std::error_code> Process::reap_after_pipe_failure(std::chrono::milliseconds grace) {
  // A SIGKILL that this handle sent is not the child's own end.
  auto ended = [&] { return PipeEnd{status_, killed_ && status_.signaled && status_.signal == SIGKILL}; };
  if (reaped_) return ended();
  auto seen = end_watch().wait(nullptr, std::chrono::steady_clock::now() + grace);
  if (!seen) return std::unexpected(seen.error());
  if (*seen != ChildEnd::Outcome::ended) {
    const bool reaped_here = kill_and_leave();
    PipeEnd end = ended();
    end.left = !reaped_here;
    return end;
  }
  if (auto status = wait(); !status) return std::unexpected(status.error());
  return ended();
}

std::string end_text(const ExitStatus& status) { return end_text(status, false); }

std::string child_limit_note() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return "";
  return fmt::format("; it ran under an address-space limit of {} MiB (RLIMIT_AS): it may have run out of memory",
                     lim.rlim_cur >> 20);
}

std::string end_text(const ExitStatus& status, bool ended_by_owner) {
  if (!status.signaled) {
    std::string text = fmt::format("exited with code {}", status.code);
    return status.code == 0 ? text : text + child_limit_note();
  }
  std::string text = "ended by " + signal_name(status.signal);
  if (ended_by_owner) return text;
  if (status.signal == SIGKILL) return text + ": the system may have run out of memory" + child_limit_note();
  if (status.signal == SIGXFSZ) return text + ": a file grew past the file size limit";
  return text + child_limit_note();
}

std::string end_text(const PipeEnd& end) {
  if (end.killed_here) return "killed here, not ended by itself";
  return end_text(end.status);
}

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program) {
  for (const auto& c : candidates_of(program)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(c.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(c, ec);
    if (!ec) return absolute.lexically_normal();
  }
  return std::nullopt;
}

// SIGPIPE is blocked on this thread for the write, and one raised by it is taken off again.
std::optional<std::error_code> write_to_pipe(int fd, std::span<const std::uint8_t> data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::optional<std::error_code> failure;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failure = std::error_code(n < 0 ? errno : EIO, std::system_category());
      break;
    }
  }
  if (failure && *failure == std::errc::broken_pipe && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return failure;
}

void hold_child_kills(bool hold) {
  auto& held = held_kills();
  held.holding.store(hold, std::memory_order_release);
  if (hold) return;
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(held.mutex);
    pids.swap(held.pids);
  }
  for (pid_t pid : pids) kill_child(pid);
}

void kill_live_children() {
  {
    auto& live = live_children();
    std::lock_guard lock(live.mutex);
    for (const auto& [pid, c] : live.pids) kill_listed(pid, c);
  }
  // Every group recorded is gone now.
  auto& record = group_record();
  std::lock_guard lock(record.mutex);
  if (!record.file.empty()) ::unlink(record.file.c_str());
}

std::string output_tail(std::string_view bytes, std::size_t chars) {
  std::string text = zo_contracts::text::lossy_utf8(bytes);
  // Walk back over `chars` scalar values: each starts at a byte that is not a continuation byte.
  std::size_t count = 0;
  std::size_t pos = text.size();
  while (pos > 0 && count < chars) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++count;
  }
  return text.substr(pos);
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kHeldSecrets = 256;

struct HeldSecrets {
  std::mutex mutex;
  std::deque<std::string> values;
};

HeldSecrets& held_secrets() {
  static HeldSecrets held;
  return held;
}

void redact(std::string& text, std::string_view value) {
  if (value.size() < 4) return;  // too short to tell apart from ordinary words
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kRedacted.size()))
    text.replace(at, value.size(), kRedacted);
}

// The password of every "scheme://user:password@" in `text`.
void redact_url_passwords(std::string& text) {
  for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = text.find_first_of("/?#@ \t\r\n\"'<>", start);
    if (end == std::string::npos || text[end] != '@') continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > end) continue;
    if (std::string_view(text).substr(colon + 1, end - colon - 1) == kRedacted) continue;
    text.replace(colon + 1, end - colon - 1, kRedacted);
  }
}

}  // namespace

void hold_secret(std::string_view value) {
  if (value.size() < 4) return;
  auto& held = held_secrets();
  std::lock_guard lock(held.mutex);
  if (std::find(held.values.begin(), held.values.end(), value) != held.values.end()) return;
  if (held.values.size() >= kHeldSecrets) held.values.pop_front();
  held.values.emplace_back(value);
}

std::string without_secrets(std::string text) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!secret_variable(entry)) continue;
    redact(text, entry.substr(entry.find('=') + 1));
  }
  {
    auto& held = held_secrets();
    std::lock_guard lock(held.mutex);
    for (const auto& value : held.values) redact(text, value);
  }
  redact_url_passwords(text);
  return text;
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (!abbrev) return fmt::format("signal {}", signal);
  return std::string("SIG") + abbrev;
}

void record_child_groups(const std::filesystem::path& file) {
  {
    auto& record = group_record();
    std::lock_guard lock(record.mutex);
    record.file = file;
    record.boot = boot_id();
    record.told = false;
  }
  rewrite_record();
}

std::size_t end_recorded_groups(const std::filesystem::path& file) {
  auto text = read_file(file);
  ::unlink(file.c_str());
  if (!text) return 0;
  std::istringstream in(*text);
  std::string word, boot;
  if (!(in >> word >> boot) || word != "boot" || boot.empty() || boot != boot_id()) return 0;
  struct Recorded {
    pid_t group;
    unsigned long long start;
    pid_t session;
  };
  std::vector<Recorded> groups;
  Recorded r{};
  // Bounded: a record holds the groups of one server's live children.
  while (groups.size() < 100000 && in >> r.group >> r.start >> r.session) {
    if (r.group > 1) groups.push_back(r);
  }
  std::size_t killed = 0;
  for (const Recorded& g : groups) {
    bool ours = false;
    if (auto leader = proc_stat(g.group)) {
      // The leader itself (a zombie not yet reaped counts): its start time tells a reused id.
      ours = leader->start == g.start && leader->group == g.group;
    } else {
      // The leader is gone, and while any member of its group lives no process can be given its
      // id; members of the recorded session that started after it are its group's.
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto st = proc_stat(static_cast<pid_t>(std::stol(name)));
        if (st && st->group == g.group && st->session == g.session && st->start >= g.start) {
          ours = true;
          break;
        }
      }
    }
    if (ours && ::kill(-g.group, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace zo_basics
