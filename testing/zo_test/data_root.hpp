#pragma once
// Test support: a temporary data root with its "config/paths.json".

#include <filesystem>
#include <string_view>

#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_test {

// Tasks, artifacts, inbox and runs under "data/".
inline constexpr std::string_view kStandardPaths =
    R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "inbox": "data/inbox", "runs": "data/runs"})";

// Writes "config/paths.json" under `root`, making the folders first.
inline void write_paths(const std::filesystem::path& root, std::string_view paths_json = kStandardPaths) {
  write_text(root / "config" / "paths.json", paths_json);
}

// A fresh folder (removed with everything in it at the end) holding "config/paths.json".
struct DataRoot {
  TempDir dir;
  std::filesystem::path path = dir.path;
  explicit DataRoot(std::string_view paths_json = kStandardPaths) { write_paths(path, paths_json); }
};

}  // namespace zo_test
