#pragma once
// A measuring child of this benchmark program pinned with taskset to the first `cores` cores: it
// runs with `args`, prints what it likes and its figures on a last line starting with "FIGURES ".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "zo_basics/process.hpp"

namespace zo_bench {

// The child's output before its figures goes to standard output; the result is the figures' line
// from "FIGURES " on. A failed child or one without figures stops the program.
inline std::string pinned_child(int cores, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", fmt::format("0-{}", cores - 1),
                               std::filesystem::read_symlink("/proc/self/exe").string()};
  all.insert(all.end(), args.begin(), args.end());
  zo_basics::Command pinned("taskset", all);
  zo_basics::RunWatch watch;
  watch.time_limit = std::chrono::minutes(30);
  auto out = zo_basics::run_watched(pinned, watch);
  if (!out || !out->success()) die("the measuring child failed: " + (out ? out->stderr_bytes : std::string()));
  const std::string& text = out->stdout_bytes;
  const std::size_t at = text.rfind("FIGURES ");
  if (at == std::string::npos) die("the measuring child gave no figures");
  std::fwrite(text.data(), 1, at, stdout);
  return text.substr(at);
}

}  // namespace zo_bench
