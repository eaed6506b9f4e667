#pragma once
// A fresh folder under the system's temp folder, removed with everything in it at the end.

#include <filesystem>
#include <string>

#include "zo_basics/ids.hpp"

namespace zo_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::canonical(std::filesystem::temp_directory_path()) / ("zo-test-" + zo_basics::new_id());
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
