#pragma once
// Helpers of the studio tests: temporary data roots and a counting power layer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zo_basics/process.hpp"
#include "zo_studio/keep_awake.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/env.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

extern char** environ;

namespace zo_test {

// A power layer that records its calls.
struct PowerLog {
  std::mutex mutex;
  int acquired = 0;
  int released = 0;
};

class CountingPower : public zo_studio::Power {
 public:
  explicit CountingPower(std::shared_ptr<PowerLog> log) : log_(std::move(log)) {}
  std::optional<std::uint32_t> acquire() override {
    std::lock_guard l(log_->mutex);
    return static_cast<std::uint32_t>(++log_->acquired);
  }
  void release(std::uint32_t) override {
    std::lock_guard l(log_->mutex);
    ++log_->released;
  }

 private:
  std::shared_ptr<PowerLog> log_;
};


// Starts the server binary with `argv` (argv[0] the program), standard output and error into
// dir/out and dir/err. The child's environment is this one without ZORVANE_TOKEN, without the
// variables named in `drop` and without those `env_extra` sets, plus `env_extra`. Unless
// `env_extra` names one, its settings folder is dir/user-config, so the user's own cloud
// settings never reach a test server. With `in_dir`, the child works in `dir`. With
// `file_size_limit`, the child runs under that limit of every file's size, with SIGXFSZ at its
// default, as a program started from a shell after `ulimit -f` does. With `descriptor_limit`, the
// child runs under that limit of open descriptors, soft and hard, as after `ulimit -n`: it cannot
// raise it. Returns the pid, or -1 when it could not start.
inline pid_t spawn_studio(const std::filesystem::path& dir, std::vector<std::string> argv,
                          const std::vector<std::string>& env_extra, const std::vector<std::string>& drop = {},
                          bool in_dir = false, std::optional<std::uint64_t> file_size_limit = std::nullopt,
                          std::optional<std::uint64_t> descriptor_limit = std::nullopt) {
  auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = kv.starts_with("ZORVANE_TOKEN=");
    for (const auto& d : drop) replaced = replaced || name_of(kv) == d + "=";
    for (const auto& x : env_extra) replaced = replaced || name_of(kv) == name_of(x);
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& e : env_extra) env.push_back(e);
  if (std::ranges::none_of(env_extra, [](const std::string& e) { return e.starts_with("ZORVANE_CONFIG_DIR="); })) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("ZORVANE_CONFIG_DIR="); });
    env.push_back("ZORVANE_CONFIG_DIR=" + (dir / "user-config").string());
  }
  std::vector<char*> ap, ep;
  for (auto& a : argv) ap.push_back(a.data());
  ap.push_back(nullptr);
  for (auto& e : env) ep.push_back(e.data());
  ep.push_back(nullptr);
  if (file_size_limit || descriptor_limit) {
    // Everything the child needs is made before the fork: there it only makes system calls.
    const std::string out = (dir / "out").string(), err = (dir / "err").string(), cwd = dir.string();
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return -1;
    if (file_size_limit) limit.rlim_cur = static_cast<rlim_t>(*file_size_limit);
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return -1;
    if (descriptor_limit) descriptors.rlim_cur = descriptors.rlim_max = static_cast<rlim_t>(*descriptor_limit);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    if (in_dir && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (::sigaction(SIGXFSZ, &default_action, nullptr) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
      ::_exit(127);
    ::execve(argv[0].c_str(), ap.data(), ep.data());
    ::_exit(127);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in_dir) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, ap.data(), ep.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}


// A connection to 127.0.0.1:port, or -1 when nothing listens there. A `receive_buffer` above 0
// sets SO_RCVBUF before connecting, so a client that stops reading holds the server back soon.
inline int loopback_connect(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view s) {
  std::size_t sent = 0;
  while (sent < s.size()) {
    ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// A client that holds a connection: it sends `request` (a header left unfinished, or a whole
// request) through a small receive buffer and, with `answered`, waits up to 10 seconds for the
// start of a 200 answer, then reads no more.
inline zo_basics::Fd stalled_client(std::uint16_t port, std::string_view request, bool answered) {
  zo_basics::Fd fd(loopback_connect(port, 4096));
  EXPECT_TRUE(fd);
  send_all(fd.get(), request);
  if (answered) {
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char start[12];
    ssize_t n = ::recv(fd.get(), start, sizeof start, MSG_WAITALL);
    EXPECT_EQ(std::string_view(start, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "HTTP/1.1 200");
  }
  return fd;
}

// Reads of `fd` give up after `seconds`, so a test waiting on a peer that never closes cannot hang.
inline void bound_reads(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Everything the peer sends until it closes.
inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One request on a fresh loopback connection; the whole answer as text, or none when nothing
// listens on the port.
inline std::optional<std::string> http_exchange(std::uint16_t port, std::string_view request) {
  int fd = loopback_connect(port);
  if (fd < 0) return std::nullopt;
  send_all(fd, request);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// Whether the process is gone: no longer there, or ended and not yet reaped by its new parent.
inline bool process_gone(pid_t pid) {
  // A process that ends while its stat file is read fails the read (ESRCH): it is gone too.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  auto close_paren = stat.rfind(')');
  return close_paren != std::string_view::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
}

}  // namespace zo_test
