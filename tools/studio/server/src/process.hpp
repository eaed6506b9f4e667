#pragma once
// Child processes of the server core (pickers, the idle inhibitor, the reveal program): started
// without a shell, with every other descriptor closed, default signal handling restored and the
// access token removed from their environment.

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace zo_studio::process {

struct Output {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with standard input empty, reads both outputs to their end
// and waits for it.
std::expected<Output, std::error_code> run(const std::vector<std::string>& argv);

// A child whose standard input is a pipe held here; standard output and error go to /dev/null.
struct Held {
  pid_t pid = -1;
  int stdin_fd = -1;
};
std::expected<Held, std::error_code> spawn_held(const std::vector<std::string>& argv);
// Closes the child's standard input and reaps it on a thread of its own.
void release_held(Held h);

// Whether a program of that name is found on PATH (or exists, for a path with "/").
bool on_path(const std::string& program);

}  // namespace zo_studio::process
