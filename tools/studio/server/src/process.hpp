#pragma once
// Child processes of the server core (pickers, the idle inhibitor, the reveal program), started as
// every child of the system is (zo_basics::Process: no shell, other descriptors closed, default
// signal handling, secrets kept out of the environment).

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "zo_basics/process.hpp"

namespace zo_studio::process {

struct Output {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with standard input empty, reads both outputs to their end
// and waits for it.
std::expected<Output, std::error_code> run(const std::vector<std::string>& argv);

// A child whose standard input and output are pipes held here; standard error goes to /dev/null.
struct Held {
  zo_basics::Process child;
  zo_basics::Fd stdin_fd;
  zo_basics::Fd stdout_fd;
};
std::expected<Held, std::error_code> spawn_held(const std::vector<std::string>& argv);
// For a child that echoes its input (cat, also when started by a wrapper that runs it): writes one
// byte and waits up to `timeout_ms` for it to come back. False when the child ended or stayed
// silent. The standard output is closed afterwards.
bool echoes(Held& h, int timeout_ms);
// Closes the child's standard input and reaps it on a thread of its own.
void release_held(Held h);

}  // namespace zo_studio::process
