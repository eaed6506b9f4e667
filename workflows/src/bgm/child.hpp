#pragma once
// A child of the music workflows run to its end under a stop flag and a time limit, both outputs
// captured within bounds (the end of standard output, the start of standard error).

#include <filesystem>
#include <string>
#include <string_view>

#include "zo_basics/process.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/bgm/song_tools.hpp"

namespace zo_workflows::bgm {

struct Captured {
  std::string stdout_bytes;
  std::string stderr_bytes;
  zo_basics::ExitStatus status;
  bool timed_out = false;  // killed at the time limit; status then unset

  // What an error's details show of the child: the start of standard error, ill-formed bytes
  // replaced.
  std::string stderr_details() const;
};

// tool_unavailable "无法启动 {label}" when the child cannot start, cancelled when the flag is set
// (the child killed), io_error when its pipes fail. A child past the time limit is killed and
// comes back with `timed_out`.
zo_contracts::Result<Captured> run_watched(const zo_basics::Command& cmd, std::string_view label,
                                            const ToolWatch& watch);

// A path as text for a child's arguments or an error's details, ill-formed bytes replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace zo_workflows::bgm
