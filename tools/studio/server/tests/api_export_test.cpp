// The export and hand-off routes through real HTTP: runs answered as running before anything
// renders; an export stopped while held in ffmpeg (its folder gone) and run again to its end, one
// stopped by the server's shutdown, a hand-off that refuses the stop; each finished run with its
// "exported" interaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api_support.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::Studio;

using zo_test::text_of;

// The last line of the project's interaction log.
Value last_interaction(const Studio& s, const std::string& id) {
  std::ifstream log(s.dir.path / "data" / "tasks" / id / "interactions.jsonl");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  auto event = zo_contracts::json::parse_value(last);
  EXPECT_TRUE(event) << last;
  return event ? *event : Value();
}

// Imports the footage and saves a timeline of its first clip at 160x90, 10 frames a second.
void one_clip_timeline(const Studio& s, const std::string& id, const fs::path& folder) {
  std::string import =
      started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
              "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  Value project = s.get("/api/projects/" + id).json();
  Value timeline = project["timeline"];
  Value clip = Value::object();
  clip.set("id", Value("c1"));
  clip.set("asset_id", project["assets"].as_array()[0]["id"]);
  clip.set("source_in_us", Value(0));
  clip.set("source_out_us", Value(500000));
  clip.set("timeline_start_us", Value(0));
  clip.set("image_duration_us", Value());
  Value clips = Value::array();
  clips.push(clip);
  timeline.set("clips", clips);
  Value output = timeline["output"];
  output.set("width", Value(160));
  output.set("height", Value(90));
  output.set("frame_rate", *zo_contracts::json::parse_value(R"({"num":10,"den":1})"));
  timeline.set("output", output);
  auto saved = s.send_json("PUT", "/api/projects/" + id + "/timeline", text_of(timeline));
  ASSERT_EQ(saved.status, 200u) << saved.body;
}

// A running server with the footage imported and a timeline of its first clip; ffmpeg let go.
class ExportRoutes : public testing::Test, protected zo_test::HeldStudio {
 protected:
  void SetUp() override {
    id = start_with_project();
    one_clip_timeline(s, id, folder);
  }
  std::string id;
};

TEST_F(ExportRoutes, StoppedWhileHeldThenRunToItsEnd) {
  EXPECT_EQ(s.request("POST", "/api/projects/nope/exports").status, 404u);

  held.hold();
  std::string run = started(s.request("POST", "/api/projects/" + id + "/exports"), "export_video", id);
  ASSERT_GT(held.held(), 0);
  zo_test::HttpAnswer stop;
  ASSERT_TRUE(zo_test::eventually([&] {
    stop = s.request("POST", "/api/runs/" + run + "/stop");
    return stop.status == 200;
  })) << stop.body;
  EXPECT_EQ(stop.body, R"({"stopping":true})");
  held.release();
  auto stopped = s.wait_run(run);
  EXPECT_EQ(stopped["status"].as_string(), "interrupted") << text_of(stopped);
  EXPECT_EQ(stopped["error"]["code"].as_string(), "cancelled");
  fs::path exports = s.dir.path / "data" / "artifacts" / id / "exports";
  EXPECT_FALSE(fs::exists(exports / run));

  std::string again = started(s.request("POST", "/api/projects/" + id + "/exports"), "export_video", id);
  auto done = s.wait_run(again);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  EXPECT_EQ(done["result"]["run_id"].as_string(), again);
  EXPECT_EQ(done["result"]["clips"].as_array().size(), 1u);
  EXPECT_TRUE(fs::exists(exports / again / "video.mp4"));
  auto project = s.get("/api/projects/" + id).json();
  ASSERT_EQ(project["exports"].as_array().size(), 1u);
  EXPECT_EQ(project["exports"].as_array()[0], done["result"]);

  Value event = last_interaction(s, id);
  EXPECT_EQ(event["kind"].as_string(), "exported");
  EXPECT_EQ(event["run_id"].as_string(), again);
  EXPECT_EQ(event["summary"].as_string(), "导出视频，1 个镜头");
  EXPECT_EQ(text_of(event["data"]), R"({"timeline_version":1})");
}

// SIGTERM while an export renders: the drain stops the export at its next frame, so it ends
// interrupted and without its folder, not left running for the watchdog to end with the process.
// ffmpeg is let go once the server takes no new connection: it has stopped its runs by then.
TEST_F(ExportRoutes, ShutdownSignalStopsARunningExport) {

  held.hold();
  std::string run = started(s.request("POST", "/api/projects/" + id + "/exports"), "export_video", id);
  ASSERT_GT(held.held(), 0);
  kill(s.pid, SIGTERM);
  ASSERT_TRUE(zo_test::eventually([&] {
    const int fd = zo_test::loopback_connect(s.port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }, 30));
  held.release();
  ASSERT_EQ(s.wait_exit(30), 0) << zo_test::read_text(s.dir.path / "err");

  auto record = zo_contracts::json::parse_value(zo_test::read_text(s.dir.path / "data" / "runs" / run / "run.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["status"].as_string(), "interrupted") << text_of(*record);
  EXPECT_EQ((*record)["error"]["code"].as_string(), "cancelled");
  EXPECT_FALSE(fs::exists(s.dir.path / "data" / "artifacts" / id / "exports" / run));
}

TEST_F(ExportRoutes, AHandoffRunIsNotStoppable) {
  EXPECT_EQ(s.request("POST", "/api/projects/nope/handoffs").status, 404u);

  held.hold();
  std::string run = started(s.request("POST", "/api/projects/" + id + "/handoffs"), "export_handoff", id);
  ASSERT_GT(held.held(), 0);
  auto stop = s.request("POST", "/api/runs/" + run + "/stop");
  EXPECT_EQ(stop.status, 409u) << stop.body;
  EXPECT_EQ(stop.code(), "run_not_stoppable");
  held.release();
  auto done = s.wait_run(run);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  EXPECT_EQ(done["result"]["clip_count"], Value(1));
  auto project = s.get("/api/projects/" + id).json();
  ASSERT_EQ(project["handoffs"].as_array().size(), 1u);
  EXPECT_EQ(project["handoffs"].as_array()[0], done["result"]);

  Value event = last_interaction(s, id);
  EXPECT_EQ(event["kind"].as_string(), "exported");
  EXPECT_EQ(event["run_id"].as_string(), run);
  EXPECT_EQ(event["summary"].as_string(), "导出到剪辑软件，1 个镜头");
  EXPECT_EQ(text_of(event["data"]), R"({"handoff":true,"timeline_version":1})");
}

}  // namespace
