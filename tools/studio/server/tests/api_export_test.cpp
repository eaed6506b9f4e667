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
  Value timeline = zo_test::with_small_output(
      zo_test::with_one_clip(project["timeline"], project["assets"].as_array()[0]["id"], 500000));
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

// Stand-ins for ffmpeg and ffprobe (given to the server as ZORVANE_FFMPEG and ZORVANE_FFPROBE) that
// note every call but the version's in "calls" before they hand over to the real programs.
struct NotedMediaTools {
  zo_test::TempDir dir;
  NotedMediaTools() {
    for (const char* tool : {"ffmpeg", "ffprobe"})
      dir.write(tool,
                std::string("#!/bin/sh\n"
                            "case \"$1\" in -version) exec ") +
                    tool + " \"$@\";; esac\n" + "echo \"" + tool + " $*\" >> " + (dir.path / "calls").string() +
                    "\nexec " + tool + " \"$@\"\n",
                true);
  }
  std::vector<std::string> env() const {
    return {"ZORVANE_FFMPEG=" + (dir.path / "ffmpeg").string(), "ZORVANE_FFPROBE=" + (dir.path / "ffprobe").string()};
  }
  std::string calls() const {
    std::error_code ec;
    return fs::exists(dir.path / "calls", ec) ? zo_test::read_text(dir.path / "calls") : std::string();
  }
  void forget() const { fs::remove(dir.path / "calls"); }
};

// A source replaced after its import by a shorter file without sound is not the file the asset
// recorded: an export (on the rendered path and on the one-process path alike), a hand-off, a
// frame sampling and a proxy fail source_changed naming the asset and its file, before any ffmpeg
// or ffprobe runs (for the clip before it too), as the analyses refuse the same asset.
TEST(ExportSources, ASourceReplacedSinceItsImportIsNamedBeforeAnythingRuns) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);  // a.mp4 with sound, b.mp4 without
  const fs::path clip = folder / "a.mp4";
  NotedMediaTools tools;
  Studio s;
  s.start(tools.env());
  const std::string id = s.create_project("trip");
  std::string import =
      started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
              "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  ASSERT_NE(tools.calls().find("ffprobe "), std::string::npos) << "the import probes through the stand-ins";
  Value project = s.get("/api/projects/" + id).json();
  std::string asset, kept;
  for (const Value& a : project["assets"].as_array()) {
    if (a["name"].as_string() == "a.mp4") {
      asset = a["id"].as_string();
      ASSERT_TRUE(a["info"]["has_audio"].as_bool());
    } else {
      kept = a["id"].as_string();
    }
  }
  ASSERT_FALSE(asset.empty());
  ASSERT_FALSE(kept.empty());
  // The clip of the unchanged file first, then the replaced one's.
  Value timeline = project["timeline"];
  Value clips = Value::array();
  for (const std::string* of : {&kept, &asset}) {
    Value c = Value::object();
    c.set("id", Value(of == &kept ? "c1" : "c2"));
    c.set("asset_id", Value(*of));
    c.set("source_in_us", Value(0));
    c.set("source_out_us", Value(500000));
    c.set("timeline_start_us", Value(of == &kept ? 0 : 500000));
    c.set("image_duration_us", Value());
    clips.push(c);
  }
  timeline.set("clips", clips);
  Value rate = Value::object();
  rate.set("num", Value(10));
  rate.set("den", Value(1));
  Value output = timeline["output"];
  output.set("frame_rate", rate);
  timeline.set("output", output);
  ASSERT_EQ(s.send_json("PUT", "/api/projects/" + id + "/timeline", text_of(timeline)).status, 200u);

  const fs::path shorter = outside.path / "shorter.mp4";
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.2", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", shorter.string()});
  fs::rename(shorter, clip);
  const std::string named = "asset " + asset + " (" + clip.string() + "): ";

  struct Row {
    const char* name;
    std::string route;  // under the project's
    std::string body;
    const char* operation;
    std::uint32_t width, height;  // the timeline's output
  };
  const std::string of_asset = "/assets/" + asset;
  const Row rows[] = {
      {"export, rendered", "/exports", "", "export_video", 160, 90},
      {"export, one process", "/exports", "", "export_video", 160, 120},
      {"hand-off", "/handoffs", "", "export_handoff", 160, 90},
      {"frame samples", of_asset + "/samples", R"({"interval_us":100000})", "sample_frames", 160, 90},
      {"proxy", of_asset + "/proxy", "", "create_proxy", 160, 90},
  };
  auto refused = [&](const Row& row) {
    timeline = s.get("/api/projects/" + id).json()["timeline"];
    output = timeline["output"];
    output.set("width", Value(row.width));
    output.set("height", Value(row.height));
    timeline.set("output", output);
    ASSERT_EQ(s.send_json("PUT", "/api/projects/" + id + "/timeline", text_of(timeline)).status, 200u);
    tools.forget();
    const std::string target = "/api/projects/" + id + row.route;
    const std::string run = started(
        row.body.empty() ? s.request("POST", target) : s.send_json("POST", target, row.body), row.operation, id);
    Value done = s.wait_run(run);
    EXPECT_EQ(tools.calls(), "");
    EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
    if (!done["error"].is_object()) {
      ADD_FAILURE() << text_of(done);
      return;
    }
    EXPECT_EQ(done["error"]["code"].as_string(), "source_changed") << text_of(done);
    EXPECT_EQ(done["error"]["message"].as_string(), "原片已变化，请恢复原片或重新导入");
    EXPECT_TRUE(done["error"]["details"].as_string().starts_with(named)) << text_of(done);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    refused(row);
  }
  // The analyses of the asset ask the same check, with their own message, named alike.
  {
    SCOPED_TRACE("analysis");
    tools.forget();
    const std::string run = started(
        s.send_json("POST", "/api/projects/" + id + of_asset + "/analyses", R"({"tools":["quality"]})"), "analyze", id);
    Value done = s.wait_run(run);
    EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
    ASSERT_TRUE(done["error"]["details"].is_string()) << text_of(done);
    // Every asset failed: the failures are the run's error's details, as JSON.
    auto failures = zo_contracts::json::parse_value(done["error"]["details"].as_string());
    ASSERT_TRUE(failures && failures->is_array() && failures->as_array().size() == 1u) << text_of(done);
    const Value error = failures->as_array()[0]["error"];
    EXPECT_EQ(error["code"].as_string(), "source_changed") << text_of(done);
    EXPECT_EQ(error["message"].as_string(), "原片已变化，请重新导入后分析");
    ASSERT_TRUE(error["details"].is_string()) << text_of(done);
    EXPECT_TRUE(error["details"].as_string().starts_with(named)) << text_of(done);
  }
  project = s.get("/api/projects/" + id).json();
  EXPECT_TRUE(project["exports"].as_array().empty());
  EXPECT_TRUE(project["handoffs"].as_array().empty());
  EXPECT_FALSE(fs::exists(s.dir.path / "data" / "artifacts" / id / "exports"));
  EXPECT_FALSE(fs::exists(s.dir.path / "data" / "artifacts" / id / "handoff"));
  for (const Value& a : project["assets"].as_array()) {
    EXPECT_TRUE(a["samples"].as_array().empty());
    EXPECT_TRUE(a["proxy"].is_null());
  }
}

}  // namespace
