#pragma once
// Test support: a fresh folder under the system's temp folder, removed with everything in it at the end.

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <system_error>

#include "zo_test/files.hpp"

namespace zo_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp creates the folder atomically with a name no other test can hold.
    std::string tmpl = (std::filesystem::canonical(std::filesystem::temp_directory_path()) / "zo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Writes `text` at `rel` under the folder (folders made first); optionally executable.
  std::filesystem::path write(const std::string& rel, std::string_view text, bool executable = false) const {
    auto p = path / rel;
    write_text(p, text);
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace zo_test
