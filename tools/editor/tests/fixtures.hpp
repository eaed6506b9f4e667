/*
 * Gives the editor tests a data root that can open an Editor on itself and knows the folders where
 * tests look for stored records and produced files, plus a ready 1920×1080 output profile at 30
 * frames per second.
 */
#pragma once
// The editor tests' data root, and its folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zo_basics/ids.hpp"
#include "zo_editor/project.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/files.hpp"

namespace zo_editor_test {

namespace fs = std::filesystem;

using zo_test::write_text;
using zo_test::read_text;
struct DataRoot : zo_test::DataRoot {
  explicit DataRoot(std::string_view paths_json = zo_test::kStandardPaths) : zo_test::DataRoot(paths_json) {}

  // Every call makes a separate Editor over the same folder, so what one has written another can
  // load.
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
