#pragma once
// Test support: a fresh folder under the system's temp folder, removed with everything in it at the end.

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

namespace zo_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
           fmt::format("zo-test-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace zo_test
