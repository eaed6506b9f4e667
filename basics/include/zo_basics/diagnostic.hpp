#pragma once
// A developer's line on standard error that never fails its caller: a full disk or a file-size
// limit on a redirected standard error loses the line, not the work that wrote it.

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <utility>

namespace zo_basics {

template <class... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    const std::string line = fmt::format(format, std::forward<Args>(args)...);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace zo_basics
