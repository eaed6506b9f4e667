// What the server answered is on the disk: the data root on an ext4 image that is cut off without
// its journal flushed (as a power cut leaves it), then mounted again. Every answered create, save
// and rename is there with its project's link, every run's events too, and every export recorded
// `succeeded` is whole, byte for byte.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "ext4_drive.hpp"
#include "zo_basics/digest.hpp"
#include "zo_basics/process.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::Studio;
using zo_test::text_of;
using zo_test::Ext4Drive;

// The bytes of every file beneath a folder, by its path relative to it, as SHA-256.
std::map<std::string, std::string> digests_beneath(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto digest = zo_basics::file_sha256_hex(it->path());
    out[it->path().lexically_relative(folder).string()] = digest ? *digest : "unreadable";
  }
  return out;
}

// The timeline with the footage's first asset as its one clip, `out_us` long, at 160x90 and 10 fps.
Value one_clip(const Value& project, std::int64_t out_us) {
  return zo_test::with_small_output(
      zo_test::with_one_clip(project["timeline"], project["assets"].as_array()[0]["id"], out_us));
}

TEST(ApiPowerCut, EveryAnsweredSaveAndEveryExportCalledDoneIsWholeAfterTheCut) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  Studio s;
  Ext4Drive drive(s.dir.path);
  if (!drive.mounted) GTEST_SKIP() << drive.why_not;
  zo_test::write_paths(s.dir.path);
  drive.flush();
  s.start();

  // Created, imported, exported, then saved and renamed: each answered before the cut.
  const std::string id = s.create_project("trip");
  const std::string p = "/api/projects/" + id;
  const std::string import =
      started(s.send_json("POST", p + "/import", R"({"paths":[")" + folder.string() + R"("]})"), "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  Value project = s.get(p).json();
  auto saved = s.send_json("PUT", p + "/timeline", text_of(one_clip(project, 500000)));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string exported = started(s.request("POST", p + "/exports"), "export_video", id);
  Value done = s.wait_run(exported);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  const fs::path exports = s.dir.path / "data" / "artifacts" / id / "exports" / exported;
  const auto exported_files = digests_beneath(exports);
  ASSERT_TRUE(exported_files.contains("video.mp4"));

  const std::string second = s.create_project("second");
  project = s.get(p).json();
  saved = s.send_json("PUT", p + "/timeline", text_of(one_clip(project, 300000)));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::uint64_t version = saved.json()["timeline"]["version"].as_u64();
  auto renamed = s.send_json("PUT", p + "/name", R"({"name":"海边"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;

  // Each run's events and the renamed project's link, as they were answered.
  const fs::path runs = s.dir.path / "data" / "runs";
  const std::string import_events = zo_test::read_text(runs / import / "events.jsonl");
  const std::string export_events = zo_test::read_text(runs / exported / "events.jsonl");
  ASSERT_FALSE(import_events.empty());
  ASSERT_FALSE(export_events.empty());
  const fs::path link = s.dir.path / "data" / "artifacts" / "by-name" / "海边";
  ASSERT_EQ(fs::read_symlink(link), fs::path("..") / id);

  ASSERT_TRUE(drive.cut()) << std::strerror(errno);
  s.stop();
  drive.unmount();
  ASSERT_TRUE(drive.mount()) << std::strerror(errno);
  // On the disk as answered, before any server mends it.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(link, ec), fs::path("..") / id) << ec.message();
  s.start();

  project = s.get(p).json();
  EXPECT_EQ(project["name"].as_string(), "海边") << text_of(project);
  EXPECT_EQ(project["timeline"]["version"].as_u64(), version) << text_of(project);
  ASSERT_EQ(project["timeline"]["clips"].as_array().size(), 1u) << text_of(project);
  EXPECT_EQ(project["timeline"]["clips"].as_array()[0]["source_out_us"].as_u64(), 300000u);
  EXPECT_EQ(s.get("/api/projects/" + second).status, 200u);
  EXPECT_EQ(s.get("/api/runs/" + import).json()["status"].as_string(), "succeeded");
  EXPECT_EQ(s.get("/api/runs/" + exported).json()["status"].as_string(), "succeeded");
  // The export called done is whole: every file it had, with the same bytes.
  EXPECT_EQ(digests_beneath(exports), exported_files);
  EXPECT_EQ(zo_test::read_text(runs / import / "events.jsonl"), import_events);
  EXPECT_EQ(zo_test::read_text(runs / exported / "events.jsonl"), export_events);
  s.stop();
}

}  // namespace
