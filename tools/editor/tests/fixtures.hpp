#pragma once
// A fresh data root with its "config/paths.json", removed with everything in it at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zo_basics/ids.hpp"
#include "zo_test/files.hpp"
#include "zo_editor/project.hpp"

namespace zo_editor_test {

namespace fs = std::filesystem;

using zo_test::write_text;
using zo_test::read_text;
struct DataRoot {
  fs::path path;
  explicit DataRoot(const std::string& paths_json = R"({"tasks": "data/tasks", "artifacts": "data/artifacts",
      "inbox": "data/inbox", "runs": "data/runs"})") {
    path = fs::canonical(fs::temp_directory_path()) / ("zo-editor-" + zo_basics::new_id());
    fs::create_directories(path);
    write_text(path / "config" / "paths.json", paths_json);
  }
  ~DataRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  zo_editor::project::Editor editor() const {
    auto e = zo_editor::project::Editor::make(path);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
    return *e;
  }
  fs::path tasks() const { return path / "data" / "tasks"; }
  fs::path artifacts() const { return path / "data" / "artifacts"; }
  fs::path by_name() const { return artifacts() / "by-name"; }
};

inline zo_contracts::RenderProfile hd() { return {1920, 1080, {30, 1}}; }

}  // namespace zo_editor_test
