#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace zo_studio::process {

namespace {

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("ZORVANE_TOKEN=")) continue;
    env.emplace_back(kv);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

struct Attr {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  Attr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE is ignored here, not in the child
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Every descriptor above the three standard ones is closed in the child, whoever opened it.
  void close_others() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
  ~Attr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, Attr& a) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment();
  auto argp = pointers(args);
  auto envp = pointers(env);
  a.close_others();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &a.actions, &a.attr, argp.data(), envp.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

}  // namespace

std::expected<Output, std::error_code> run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (pipe2(err, O_CLOEXEC) != 0) {
    auto ec = last_error();
    close(out[0]);
    close(out[1]);
    return std::unexpected(ec);
  }
  Attr a;
  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&a.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&a.actions, err[1], 2);
  auto pid = spawn(argv, a);
  close(out[1]);
  close(err[1]);
  if (!pid) {
    close(out[0]);
    close(err[0]);
    return std::unexpected(pid.error());
  }
  Output o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  while (waitpid(*pid, &st, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  o.status = decode_status(st);
  return o;
}

std::expected<Held, std::error_code> spawn_held(const std::vector<std::string>& argv) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(last_error());
  Attr a;
  posix_spawn_file_actions_adddup2(&a.actions, in[0], 0);
  posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(argv, a);
  close(in[0]);
  if (!pid) {
    close(in[1]);
    return std::unexpected(pid.error());
  }
  return Held{*pid, in[1]};
}

void release_held(Held h) {
  if (h.stdin_fd >= 0) close(h.stdin_fd);
  if (h.pid > 0) {
    std::thread([pid = h.pid] {
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    std::string dir(piece.empty() ? std::string_view(".") : piece);
    std::string full = dir + "/" + program;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace zo_studio::process
