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

// Peak resident memory of this process while `call` runs, above what it held before; none where
// the peak cannot be reset.
inline std::optional<long> peak_growth_kib(const std::function<void()>& call) {
  auto status_kib = [](std::string_view key) -> long {
    const std::string text = zo_test::read_text("/proc/self/status");
    const auto at = text.find(key);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!(reset << "5" << std::flush)) return std::nullopt;
  }
  const long before = status_kib("VmRSS:");
  call();
  const long peak = status_kib("VmHWM:");
  if (before < 0 || peak < 0) return std::nullopt;
  return peak - before;
}

}  // namespace zo_test
