#pragma once
// Test support: how much this process's resident memory peaked while a call ran.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zo_test/files.hpp"

namespace zo_test {

// A figure of a process's resident memory in KiB by its status key ("VmRSS:", "VmHWM:"), or -1.
inline long process_status_kib(const std::string& pid, std::string_view key) {
  const std::string text = zo_test::read_text("/proc/" + pid + "/status");
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
}

// Peak resident memory of this process while `call` runs, above what it held before; none where
// the peak cannot be reset.
inline std::optional<long> peak_growth_kib(const std::function<void()>& call) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!(reset << "5" << std::flush)) return std::nullopt;
  }
  const long before = process_status_kib("self", "VmRSS:");
  call();
  const long peak = process_status_kib("self", "VmHWM:");
  if (before < 0 || peak < 0) return std::nullopt;
  return peak - before;
}

}  // namespace zo_test
