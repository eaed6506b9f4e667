/*
 * Starts a child with its standard input and output held as pipes, tests it with one byte, and
 * ends it in one of two ways. Held carries the process and both pipe ends from call to call.
 * echoes closes the output whatever it finds, so it can test a child only once.
 */
#include "process.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace zo_studio::process {

namespace {

zo_basics::Command command_of(const std::vector<std::string>& argv) {
  return zo_basics::Command(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

}  // namespace

std::expected<Held, std::error_code> spawn_held(const std::vector<std::string>& argv) {
  auto child = zo_basics::Process::spawn(command_of(argv), zo_basics::Stdio::pipe, zo_basics::Stdio::pipe,
                                         zo_basics::Stdio::null);
  if (!child) return std::unexpected(child.error());
  zo_basics::Fd in = child->take_stdin();
  zo_basics::Fd out = child->take_stdout();
  return Held{std::move(*child), std::move(in), std::move(out)};
}

Echo echoes(Held& h, int timeout_ms) {
  Echo echo = Echo::ended;
  static constexpr std::uint8_t kByte[1] = {'\n'};
  // A false result of write_to_pipe means the byte went out; a failed write leaves the answer at
  // ended.
  if (h.stdin_fd && h.stdout_fd && !zo_basics::write_to_pipe(h.stdin_fd.get(), kByte)) {
    pollfd p{h.stdout_fd.get(), POLLIN, 0};
    int r;
    // A signal only interrupts the wait: poll starts again with the full timeout_ms.
    while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    char c;
    // Zero is the timeout. A hang-up also wakes poll, but the read then gets no byte and the
    // answer stays ended.
    if (r == 0) {
      echo = Echo::silent;
    } else if (r == 1 && ::read(h.stdout_fd.get(), &c, 1) == 1) {
      echo = Echo::echoed;
    }
  }
  h.stdout_fd.reset();
  return echo;
}

std::string ended(Held& h) {
  // Both pipes close before the reap, so a child still reading sees the end of its input.
  h.stdin_fd.reset();
  h.stdout_fd.reset();
  auto end = h.child.reap_after_pipe_failure();
  return end ? zo_basics::end_text(*end) : end.error().message();
}

void release_held(Held h) {
  // Closing its input ends the child; it is reaped on a thread of its own.
  h.stdin_fd.reset();
  try {
    std::thread([child = std::move(h.child)]() mutable { (void)child.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the handle, dropped with the thread's function, kills and reaps it.
  }
}

}  // namespace zo_studio::process
