#pragma once
// Test support: the tiny stand-in models (made once per test process by make_tiny_face_models.py with
// the system's python3-onnx) and manifests over them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/digest.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_test::faces {

namespace fs = std::filesystem;

using zo_test::read_text;
using zo_test::write_text;
inline std::string sha256_of(const fs::path& p) { return zo_basics::sha256_hex(read_text(p)); }

// The folder of tiny models, made on first use and removed when the process ends. A machine
// without python3-onnx fails here, loudly: scripts/setup installs it.
inline const fs::path& tiny_models() {
  static const zo_test::TempDir dir;
  static const bool made = [] {
    const std::string cmd = fmt::format("'{}' '{}' '{}'", ZO_PYTHON3, ZO_TINY_MODELS, dir.path.string());
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) ADD_FAILURE() << "the tiny models could not be made: is python3-onnx installed (scripts/setup)?";
  return dir.path;
}

struct Entry {
  std::string name;
  std::string file;
  std::string sha256;  // empty: the digest of the file in the folder
};

// Writes "manifest.json" listing `entries` into `dir`.
inline void write_manifest(const fs::path& dir, const std::vector<Entry>& entries) {
  std::string models;
  for (const auto& e : entries) {
    if (!models.empty()) models += ",";
    const std::string digest = e.sha256.empty() ? sha256_of(dir / e.file) : e.sha256;
    models += fmt::format(R"({{"name":"{}","file":"{}","sha256":"{}"}})", e.name, e.file, digest);
  }
  write_text(dir / "manifest.json", fmt::format(R"({{"models":[{}]}})", models));
}

// A models folder with the tiny detector and recogniser (or the variants named) and its manifest.
inline void install_models(const fs::path& dir, const std::string& yunet = "yunet.onnx",
                           const std::string& sface = "sface.onnx") {
  fs::create_directories(dir);
  fs::copy_file(tiny_models() / yunet, dir / "yunet.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(tiny_models() / sface, dir / "sface.onnx", fs::copy_options::overwrite_existing);
  write_manifest(dir, {{"yunet", "yunet.onnx", ""}, {"sface", "sface.onnx", ""}});
}

}  // namespace zo_test::faces
