#pragma once
// Held children of the server core (the idle inhibitor), started as every child of the system is
// (zo_basics::Process: no shell, other descriptors closed, default signal handling, secrets kept
// out of the environment). A child run to its end goes through zo_basics::run_watched.

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "zo_basics/process.hpp"

namespace zo_studio::process {

// A child whose standard input and output are pipes held here; standard error goes to /dev/null.
struct Held {
  zo_basics::Process child;
  zo_basics::Fd stdin_fd;
  zo_basics::Fd stdout_fd;
};
std::expected<Held, std::error_code> spawn_held(const std::vector<std::string>& argv);
// What a child that should echo its input did with one byte.
enum class Echo {
  echoed,  // it came back
  ended,   // a pipe of the child broke or ended: the child is ending
  silent,  // nothing came back in time
};
// For a child that echoes its input (cat, also when started by a wrapper that runs it): writes one
// byte and waits up to `timeout_ms` for it to come back. The standard output is closed afterwards.
Echo echoes(Held& h, int timeout_ms);
// How a child whose pipe broke or ended (Echo::ended) ended: its standard input is closed and it is
// reaped (zo_basics::Process::reap_after_pipe_failure).
std::string ended(Held& h);
// Closes the child's standard input and reaps it on a thread of its own; without a thread for
// that, it is killed and reaped at once.
void release_held(Held h);

}  // namespace zo_studio::process
