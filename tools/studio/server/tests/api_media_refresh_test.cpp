// A project whose asset records an earlier build wrote (no probe mark, a 16:9 DVD clip without its
// pixel shape, a TS whose stored length falls short of its pictures), served by the current one:
// its first use probes them again, so the export shows the DVD clip at its display shape and the TS
// to its true end, the assets keep their ids and what names them, and a second use probes nothing.
// The probing runs behind the project's routes: the stored record serves at once, a route waits
// only for the assets it reads, and a server stopped part way keeps what it probed.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "zo_contracts/project.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::Studio;
using zo_test::text_of;

// Runs a program quietly (no shell); the test fails when it does.
void run_quiet(std::vector<std::string> argv) {
  std::vector<char*> ap;
  for (auto& a : argv) ap.push_back(a.data());
  ap.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, ap[0], nullptr, nullptr, ap.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0];
}

fs::path record_of(const Studio& s, const std::string& id) { return s.dir.path / "data" / "tasks" / id / "project.json"; }

Project read_record(const Studio& s, const std::string& id) {
  auto project = zo_contracts::from_json<Project>(zo_test::read_text(record_of(s, id)));
  EXPECT_TRUE(project) << project.error().to_string();
  return project ? *project : Project{};
}

// Replaces the record whole, as a writer does: a sibling renamed over it.
void write_record(const Studio& s, const std::string& id, const Project& project) {
  auto text = zo_contracts::to_json_pretty(project);
  ASSERT_TRUE(text) << text.error().to_string();
  const fs::path target = record_of(s, id);
  const fs::path temporary = target.parent_path() / ".earlier.tmp";
  zo_test::write_text(temporary, *text);
  fs::rename(temporary, target);
}

zo_contracts::MediaAsset* named(Project& p, std::string_view name) {
  for (auto& a : p.assets)
    if (a.name == name) return &a;
  ADD_FAILURE() << "no asset " << name;
  return nullptr;
}

TEST(MediaRefreshRoutes, AnEarlierBuildsProjectExportsAtTheDisplayShapeAndTheTrueLength) {
  zo_test::TempDir outside;
  const fs::path dvd = outside.path / "dvd.mp4";
  const fs::path ts = outside.path / "clip.ts";
  // Black, with a white box of half the stored width in the middle: 360 stored pixels, 512 shown.
  zo_test::ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=720x576:rate=25:duration=0.4", "-vf",
                   "drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:color=white:t=fill,setsar=64/45", "-pix_fmt", "yuv420p",
                   "-c:v", "libx264", "-preset", "ultrafast", dvd.string()});
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", "-preset", "ultrafast", "-f", "mpegts", ts.string()});

  Studio s;
  s.start();
  const std::string id = s.create_project("dvd");
  std::string import = started(s.send_json("POST", "/api/projects/" + id + "/import",
                                           R"({"paths":[")" + dvd.string() + R"(",")" + ts.string() + R"("]})"),
                               "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  s.stop();

  // The record as the earlier build left it.
  Project earlier = read_record(s, id);
  ASSERT_EQ(earlier.assets.size(), 2u);
  for (auto& a : earlier.assets) a.info.probe_rule = 0;
  zo_contracts::MediaAsset* dvd_asset = named(earlier, "dvd.mp4");
  zo_contracts::MediaAsset* ts_asset = named(earlier, "clip.ts");
  ASSERT_TRUE(dvd_asset && ts_asset);
  dvd_asset->info.sample_aspect_ratio.reset();
  ts_asset->info.duration_us = 1'200'000;
  write_record(s, id, earlier);
  ASSERT_EQ(zo_test::read_text(record_of(s, id)).find("probe_rule"), std::string::npos);

  // The first use after the update: a timeline to the TS's true end, which the stored length refused.
  s.start();
  Value timeline = *zo_contracts::json::parse_value(*zo_contracts::to_json(earlier.timeline));
  Value clips = Value::array();
  for (auto [clip, asset, out, at] : {std::tuple{"c1", dvd_asset, 400'000, 0}, std::tuple{"c2", ts_asset, 1'900'000, 400'000}}) {
    Value c = Value::object();
    c.set("id", Value(clip));
    c.set("asset_id", Value(asset->id));
    c.set("source_in_us", Value(0));
    c.set("source_out_us", Value(out));
    c.set("timeline_start_us", Value(at));
    c.set("image_duration_us", Value());
    clips.push(c);
  }
  timeline.set("clips", clips);
  timeline.set("output", *zo_contracts::json::parse_value(R"({"width":1024,"height":576,"frame_rate":{"num":25,"den":1}})"));
  auto saved = s.send_json("PUT", "/api/projects/" + id + "/timeline", text_of(timeline));
  ASSERT_EQ(saved.status, 200u) << saved.body;

  std::string run = started(s.request("POST", "/api/projects/" + id + "/exports"), "export_video", id);
  auto done = s.wait_run(run, 120);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  const fs::path video = s.dir.path / "data" / "artifacts" / id / "exports" / run / "video.mp4";

  const fs::path length = outside.path / "length.txt";
  run_quiet({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", "-o", length.string(),
             video.string()});
  EXPECT_NEAR(std::stod(zo_test::read_text(length)), 2.3, 0.05);
  // The DVD clip's middle row: the white box 512 pixels wide, as shown (360 when squeezed).
  const fs::path frame = outside.path / "frame.gray";
  run_quiet({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", "0.2", "-i", video.string(), "-frames:v", "1",
             "-vf", "format=gray", "-f", "rawvideo", frame.string()});
  const std::string pixels = zo_test::read_text(frame);
  ASSERT_EQ(pixels.size(), 1024u * 576u);
  int white = 0;
  for (std::size_t x = 0; x < 1024; ++x) white += static_cast<unsigned char>(pixels[288 * 1024 + x]) > 128;
  EXPECT_NEAR(white, 512, 8);

  // The assets as they were but for their information; the clips name them still.
  Project now = read_record(s, id);
  ASSERT_EQ(now.assets.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(earlier.assets[i].name);
    zo_contracts::MediaAsset expected = earlier.assets[i];
    expected.info = now.assets[i].info;
    EXPECT_EQ(now.assets[i], expected);
    EXPECT_GT(now.assets[i].info.probe_rule, 0u);
  }
  EXPECT_EQ(named(now, "dvd.mp4")->info.sample_aspect_ratio, (zo_contracts::Rational{64, 45}));
  EXPECT_GE(named(now, "clip.ts")->info.duration_us, 1'960'000);
  ASSERT_EQ(now.timeline.clips.size(), 2u);
  EXPECT_EQ(now.timeline.clips[0].asset_id, dvd_asset->id);
  EXPECT_EQ(now.timeline.clips[1].asset_id, ts_asset->id);

  // Stored by the current rule: a second use probes nothing, whatever the record holds.
  named(now, "clip.ts")->info.duration_us = 1'950'000;
  write_record(s, id, now);
  Value served = s.get("/api/projects/" + id).json();
  for (const Value& a : served["assets"].as_array()) {
    if (a["name"].as_string() == "clip.ts") {
      EXPECT_EQ(a["info"]["duration_us"].number(), 1950000.0);
    }
  }
  EXPECT_EQ(read_record(s, id), now);
}


// A stand-in for ffprobe (given to the server as ZORVANE_FFPROBE) that holds each reading of a file
// until that file is let go: the name of the file read is appended to "calls", then the real
// ffprobe runs once "go-{name}" or "go" exists. Calls that read no file run at once.
struct HeldFfprobe {
  zo_test::TempDir dir;
  HeldFfprobe() {
    const std::string d = dir.path.string();
    dir.write("ffprobe",
              "#!/bin/sh\n"
              "for a; do last=$a; done\n"
              "case \"$last\" in file:*) ;; *) exec ffprobe \"$@\";; esac\n"
              "name=${last##*/}\n"
              "echo \"$name\" >> " + d + "/calls\n"
              "while [ ! -e \"" + d + "/go-$name\" ] && [ ! -e " + d + "/go ]; do sleep 0.05; done\n"
              "exec ffprobe \"$@\"\n",
              true);
  }
  std::string env() const { return "ZORVANE_FFPROBE=" + (dir.path / "ffprobe").string(); }
  void let_go(const std::string& name) const { dir.write("go-" + name, ""); }
  void let_all_go() const { dir.write("go", ""); }
  // The files read so far, each once, in the order first read.
  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    if (!fs::exists(dir.path / "calls")) return names;
    std::string text = zo_test::read_text(dir.path / "calls");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string name = text.substr(at, end - at);
      if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(name);
      at = end + 1;
    }
    return names;
  }
  bool called(const std::string& name) const {
    const std::vector<std::string> names = calls();
    return std::ranges::find(names, name) != names.end();
  }
  void forget_calls() const { fs::remove(dir.path / "calls"); }
};

bool marked(const zo_contracts::MediaAsset& a) { return a.info.probe_rule > 0; }

TEST(MediaRefreshRoutes, TheStoredRecordServesWhileItsAssetsAreProbedAgainAndAStopKeepsWhatWasDone) {
  zo_test::TempDir outside;
  const std::vector<std::string> names{"a-dvd.mp4", "b-clip.ts", "c-photo.png", "d-clip.mp4"};
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=0.4", "-vf", "setsar=64/45",
                   "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", (outside.path / names[0]).string()});
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", "-preset", "ultrafast", "-f", "mpegts", (outside.path / names[1]).string()});
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", (outside.path / names[2]).string()});
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.8", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", "-preset", "ultrafast", (outside.path / names[3]).string()});

  Studio s;
  s.start();
  const std::string id = s.create_project("earlier");
  std::string paths;
  for (const auto& n : names) paths += (paths.empty() ? "\"" : ",\"") + (outside.path / n).string() + "\"";
  std::string import = started(s.send_json("POST", "/api/projects/" + id + "/import", "{\"paths\":[" + paths + "]}"),
                               "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  s.stop();

  // The record as an earlier build left it: no mark, the DVD clip squeezed, the TS short.
  Project earlier = read_record(s, id);
  ASSERT_EQ(earlier.assets.size(), names.size());
  for (auto& a : earlier.assets) {
    a.info.probe_rule = 0;
    a.info.sample_aspect_ratio.reset();
  }
  named(earlier, names[1])->info.duration_us = 1'200'000;
  write_record(s, id, earlier);
  const auto asset_id = [&](const std::string& name) { return named(earlier, name)->id; };
  const auto stored = [&](const std::string& name) {
    Project p = read_record(s, id);
    return *named(p, name);
  };

  HeldFfprobe probe;
  s.start({probe.env()});
  // Served, as stored, while the first reading is held: held for good, unless nothing answers.
  {
    auto first = std::async(std::launch::async, [&] { return s.get("/api/projects/" + id); });
    if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      probe.let_all_go();  // so that the request ends
      FAIL() << "the project was not served while its assets' readings were held";
    }
    auto answered = first.get();
    ASSERT_EQ(answered.status, 200u) << answered.body;
  }
  ASSERT_TRUE(zo_test::eventually([&] { return probe.called(names[0]); }, 30));
  for (const auto& path : {"/api/projects/" + id, "/api/projects/" + id + "/analyses", "/api/projects/" + id + "/runs/active"}) {
    SCOPED_TRACE(path);
    auto served = s.get(path);
    EXPECT_EQ(served.status, 200u) << served.body;
  }
  auto renamed = s.send_json("PUT", "/api/projects/" + id + "/name", R"({"name":"earlier trip"})");
  EXPECT_EQ(renamed.status, 200u) << renamed.body;
  const Value served = s.get("/api/projects/" + id).json();
  ASSERT_EQ(served["assets"].as_array().size(), names.size());
  for (const Value& a : served["assets"].as_array()) EXPECT_FALSE(a["info"].find("probe_rule"));
  EXPECT_EQ(probe.calls(), (std::vector<std::string>{names[0]}));

  // A timeline save waits only for the assets its clips name: the held one is being read again…
  const auto timeline_of = [&](const std::string& name, std::int64_t out) {
    Value timeline = *zo_contracts::json::parse_value(*zo_contracts::to_json(read_record(s, id).timeline));
    timeline = zo_test::with_one_clip(std::move(timeline), Value(asset_id(name)), out);
    return text_of(timeline);
  };
  auto refused = s.send_json("PUT", "/api/projects/" + id + "/timeline", timeline_of(names[0], 400'000));
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(refused.json()["code"].as_string(), "media_refreshing");
  EXPECT_EQ(refused.json()["message"].as_string(), "素材信息正在重新读取，请稍后再试");
  // …while one nobody reads yet is read by the save itself.
  probe.let_go(names[3]);
  auto saved = s.send_json("PUT", "/api/projects/" + id + "/timeline", timeline_of(names[3], 800'000));
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_TRUE(marked(stored(names[3])));
  EXPECT_FALSE(marked(stored(names[0])));

  // The pass goes on as its readings are let go; a drain stops it at the TS, held.
  probe.let_go(names[0]);
  ASSERT_TRUE(zo_test::eventually([&] { return probe.called(names[1]); }, 30));
  EXPECT_TRUE(marked(stored(names[0])));
  ASSERT_EQ(kill(s.pid, SIGTERM), 0);
  EXPECT_EQ(s.wait_exit(30), std::optional<int>(0)) << zo_test::read_text(s.dir.path / "err");
  // Stopped by the drain, not ended with the process by the drain's watchdog.
  const std::string err = zo_test::read_text(s.dir.path / "err");
  EXPECT_NE(err.find("asset " + asset_id(names[1]) + " (" + (outside.path / names[1]).string() +
                     ") keeps its stored media information; probing it again failed: cancelled: 已停止"),
            std::string::npos)
      << err;
  EXPECT_TRUE(marked(stored(names[0])));
  EXPECT_TRUE(marked(stored(names[3])));
  EXPECT_FALSE(marked(stored(names[1])));
  EXPECT_FALSE(marked(stored(names[2])));
  EXPECT_FALSE(probe.called(names[2]));

  // The next start reads only the rest.
  probe.forget_calls();
  probe.let_all_go();
  s.start({probe.env()});
  EXPECT_EQ(s.get("/api/projects/" + id).status, 200u);
  ASSERT_TRUE(zo_test::eventually(
      [&] { return std::ranges::all_of(read_record(s, id).assets, [](const auto& a) { return marked(a); }); }, 60));
  auto rest = probe.calls();
  std::ranges::sort(rest);
  EXPECT_EQ(rest, (std::vector<std::string>{names[1], names[2]}));

  // Each at its shape and its true length; the rest of each asset as it was.
  Project now = read_record(s, id);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    zo_contracts::MediaAsset expected = *named(earlier, name);
    expected.info = named(now, name)->info;
    EXPECT_EQ(*named(now, name), expected);
  }
  EXPECT_EQ(zo_contracts::display_size(named(now, names[0])->info), (zo_contracts::DisplaySize{1024, 576}));
  EXPECT_GE(named(now, names[1])->info.duration_us, 1'960'000);
  EXPECT_EQ(named(now, names[2])->info.kind, zo_contracts::MediaKind::image);
  EXPECT_GE(named(now, names[3])->info.duration_us, 760'000);
}

}  // namespace
