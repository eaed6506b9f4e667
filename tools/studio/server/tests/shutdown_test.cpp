// The end of the server while a run works: a second signal changes nothing, the children end with
// the server however it ends, and the next start removes what an interrupted run left behind.
#include <gtest/gtest.h>
#include <fstream>

#include "api_support.hpp"
#include "zo_studio/runs.hpp"

namespace {

using zo_test::Studio;
namespace fs = std::filesystem;

// A server with an inspection (an import and the analysis of what it imported, a run that no stop
// ends) under way, held in ffmpeg.
class ShutdownDuringImport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path footage = zo_test::footage(outside);
    s.start({held.env()});
    std::string id = s.create_project("trip");
    auto r = s.send_json("POST", "/api/projects/" + id + "/inspect", R"({"paths":[")" + footage.string() + R"("]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    child = held.held();
    ASSERT_GT(child, 0);
    grandchild = held.grandchild();
    ASSERT_GT(grandchild, 0);
  }
  void TearDown() override {
    for (pid_t pid : {child, grandchild})
      if (pid > 0 && !zo_test::process_gone(pid)) kill(pid, SIGKILL);
  }

  // The held child and the child it started are gone within a second.
  void expect_gone(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) EXPECT_TRUE(zo_test::eventually([&] { return zo_test::process_gone(pid); }, 1)) << pid;
  }
  void expect_child_gone() { expect_gone({child, grandchild}); }

  zo_test::TempDir outside;
  zo_test::HeldFfmpeg held{true};
  Studio s;
  pid_t child = -1;
  pid_t grandchild = -1;
};

}  // namespace

TEST_F(ShutdownDuringImport, SecondSigtermDuringTheDrainChangesNothing) {
  kill(s.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(s.wait_exit(0), std::nullopt) << "the drain waits for the import";
  kill(s.pid, SIGTERM);
  // The watchdog ends the drain; the held child goes with the server.
  EXPECT_EQ(s.wait_exit(15), 0);
  expect_child_gone();
}

TEST_F(ShutdownDuringImport, SigtermEndsTheChildAndWhatItStarted) {
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait_exit(15), 0);
  expect_child_gone();
}

// The child goes with the killed server; what it started goes at the server's next start.
TEST_F(ShutdownDuringImport, KilledServerTakesItsChildrenAlong) {
  kill(s.pid, SIGKILL);
  EXPECT_EQ(s.wait_exit(15), 128 + SIGKILL);
  expect_gone({child});
  ASSERT_FALSE(zo_test::process_gone(grandchild)) << "nothing was left for the next start";
  held.release();
  s.start({held.env()});
  expect_gone({grandchild});
}

TEST(Shutdown, InterruptedProxyLeavesNoTemporaryFileForTheNextStart) {
  zo_test::TempDir outside;
  fs::path footage = zo_test::footage(outside);
  zo_test::HeldFfmpeg held(false, zo_test::HeldFfmpeg::Calls::writing_a_result);
  Studio s;
  s.start({held.env()});
  held.release();
  std::string id = s.create_project("trip");
  auto imported =
      s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + footage.string() + R"("]})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  ASSERT_EQ(s.wait_run(imported.json()["id"].as_string())["status"].as_string(), "succeeded");
  // The take with sound, whose proxy's sound has a first pass of its own.
  std::string asset;
  const auto project = s.get("/api/projects/" + id).json();
  for (const auto& a : project["assets"].as_array())
    if (a["info"]["has_audio"].as_bool()) asset = a["id"].as_string();
  ASSERT_FALSE(asset.empty());

  // The proxy encode is held with its temporary output written, and the server goes meanwhile.
  held.hold();
  auto proxy = s.request("POST", "/api/projects/" + id + "/assets/" + asset + "/proxy");
  ASSERT_EQ(proxy.status, 200u) << proxy.body;
  std::string run = proxy.json()["id"].as_string();
  pid_t encoder = held.held();
  ASSERT_GT(encoder, 0);
  fs::path artifacts = s.dir.path / "data/artifacts";
  // The proxy's own output and its sound's first pass (the placed sound and its marks), beside it.
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(artifacts / id))
    if (zo_studio::temporary_sibling_name(e.path().filename().native())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 3u);
  kill(s.pid, SIGTERM);
  ASSERT_EQ(s.wait_exit(15), 0);
  EXPECT_TRUE(zo_test::eventually([&] { return zo_test::process_gone(encoder); }, 1));
  // The run may remove its files on its way out before the server is gone; what a server that went
  // sooner leaves is put back, for the next start to find.
  for (const fs::path& file : left) {
    if (!fs::exists(file)) std::ofstream(file) << "x";
    ASSERT_TRUE(fs::exists(file));
  }

  // Look-alikes that are not the interrupted run's: another project's, one older than the run,
  // and files that only resemble the name.
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  std::vector<fs::path> kept = {
      s.dir.write("data/artifacts/other/proxies/." + uuid + ".tmp.mp4", "x"),
      s.dir.write("data/artifacts/" + id + "/proxies/old/." + uuid + ".tmp.mp4", "x"),
      s.dir.write("data/artifacts/" + id + "/proxies/." + uuid + ".tmpx", "x"),
      s.dir.write("data/artifacts/" + id + "/proxies/" + uuid + ".tmp.mp4", "x"),
      s.dir.write("data/artifacts/" + id + "/proxies/.0123ABCD-0123-4567-89ab-0123456789ab.tmp", "x"),
  };
  fs::last_write_time(kept[1], fs::file_time_type::clock::now() - std::chrono::hours(24));

  s.start({held.env()});
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& k : kept) {
    SCOPED_TRACE(k.string());
    EXPECT_TRUE(fs::exists(k));
  }
  EXPECT_EQ(s.get("/api/runs/" + run).json()["status"].as_string(), "interrupted");
}

TEST(Shutdown, TemporarySiblingNames) {
  struct Row {
    std::string name;
    bool temporary;
  };
  const std::vector<Row> rows = {
      {".0123abcd-0123-4567-89ab-0123456789ab.tmp", true},
      {".0123abcd-0123-4567-89ab-0123456789ab.tmp.mp4", true},
      {".0123abcd-0123-4567-89ab-0123456789ab.tmp.", false},
      {".0123abcd-0123-4567-89ab-0123456789ab.tmpx", false},
      {"0123abcd-0123-4567-89ab-0123456789ab.tmp", false},
      {".0123abcd-0123-4567-89ab-0123456789a.tmp", false},
      {".0123abcd_0123-4567-89ab-0123456789ab.tmp", false},
      {".0123abcg-0123-4567-89ab-0123456789ab.tmp", false},
      {"proxy.mp4", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zo_studio::temporary_sibling_name(row.name), row.temporary);
  }
}
