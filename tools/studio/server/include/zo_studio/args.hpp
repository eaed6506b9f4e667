#pragma once
// The command line of `zo-studio`.

#include <filesystem>
#include <optional>
#include <variant>

#include "zo_studio/address.hpp"

namespace zo_studio {

struct Args {
  std::filesystem::path root = ".";
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> models;
  SocketAddress listen = {"127.0.0.1", 4317, false};
  bool port_fallback = false;
  std::optional<std::filesystem::path> ready_file;
  bool exit_with_parent = false;

  // The arguments, or the exit status after the parser printed its text: 0 for --help (on
  // standard output), 2 for a usage error (on standard error).
  static std::variant<Args, int> try_parse(int argc, const char* const* argv);
  // As try_parse, but ends the process instead of returning a status.
  static Args parse(int argc, const char* const* argv);
};

}  // namespace zo_studio
