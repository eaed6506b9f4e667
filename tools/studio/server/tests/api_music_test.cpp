// The music routes through the API: song import and analysis runs, lyrics, removal, and a stop
// that ends a hanging music tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "api_support.hpp"

namespace {

using zo_test::Studio;
namespace fs = std::filesystem;

// The cue analyser the server finds under its resources (the data root here): it writes an
// analysis with its beats out of order and answers ok.
constexpr const char* kAnalyser =
    "import fs from 'node:fs';\n"
    "const out = process.argv[process.argv.indexOf('--out') + 1];\n"
    "fs.writeFileSync(out, JSON.stringify({version: 1, duration_us: 1500000,\n"
    "  beats: [{t_us: 900000, strength: 1}, {t_us: 300000, strength: 1}]}));\n"
    "console.log(JSON.stringify({ok: true}));\n";

using zo_test::text_of;

// Synthesises 1.5 seconds of a 330 Hz tone, so the tests need no audio file of their own. PCM is
// uncompressed and adds no encoder padding, which is why the import test can expect exactly
// 1,500,000 microseconds.
void song(const fs::path& target) {
  zo_test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=1.5", "-c:a", "pcm_s16le", target.string()});
}

// Checks that a request was answered with a running run of the given operation and returns its id
// for wait_run. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value; a body that is no object gives an empty id.
std::string run_id(const zo_test::HttpAnswer& r, const std::string& operation) {
  EXPECT_EQ(r.status, 200u) << r.body;
  auto v = r.json();
  if (!v.is_object()) return "";
  EXPECT_EQ(v["operation"].as_string(), operation);
  EXPECT_EQ(v["status"].as_string(), "running");
  return v["id"].as_string();
}

TEST(ApiMusic, RefusedBodiesAndProjects) {
  Studio s;
  s.start();
  std::string id = s.create_project("trip");
  const std::string base = "/api/projects/" + id + "/bgm";

  // The body is valid JSON but a string, not an object. It is refused in the answer itself, and
  // the null active run below shows that no import was started for it.
  auto not_json = s.send_json("POST", base, R"("x")");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_EQ(not_json.code(), "invalid_request");
  EXPECT_EQ(s.get("/api/projects/" + id + "/runs/active").body, "null");

  auto unknown = s.request("POST", "/api/projects/no-such-project/bgm/analysis");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.code(), "not_found");

  auto lyrics = s.send_json("PUT", base + "/lyrics", R"({"text": 3})");
  EXPECT_EQ(lyrics.status, 400u);
  EXPECT_EQ(lyrics.code(), "invalid_request");

  auto no_song = s.request("DELETE", base);
  EXPECT_EQ(no_song.code(), "no_bgm");

  // An empty request is the import's to refuse: the run fails with its refusal.
  std::string run = run_id(s.send_json("POST", base, "{}"), "import_bgm");
  // The request was accepted with 200, so the refusal shows only in the finished run's error, not
  // in the HTTP answer.
  auto done = s.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
  EXPECT_EQ(done["error"]["code"].as_string(), "invalid_request");
}

TEST(ApiMusic, ImportAnalyseLyricsRemove) {
  zo_test::TempDir outside;
  fs::path source = outside.path / "tune.wav";
  song(source);
  Studio s;
  s.dir.write("tools/audio-cues/src/cli.mjs", kAnalyser);
  s.start();
  std::string id = s.create_project("trip");
  const std::string base = "/api/projects/" + id + "/bgm";

  // The path is spliced into the JSON without escaping, so it must hold no quote or backslash.
  std::string run = run_id(s.send_json("POST", base, R"({"path":")" + source.string() + R"(","lyrics":"晚风"})"), "import_bgm");
  auto imported = s.wait_run(run);
  ASSERT_EQ(imported["status"].as_string(), "succeeded") << text_of(imported);
  const auto& asset = imported["result"];
  // The request gives no title; the expected one is the file name without its extension.
  EXPECT_EQ(asset["title"].as_string(), "tune");
  EXPECT_EQ(asset["duration_us"].as_u64(), 1'500'000u);
  EXPECT_TRUE(asset["analysis"].is_string());
  EXPECT_EQ(asset["lyrics"]["lines"].as_array().size(), 1u);

  auto project = s.get("/api/projects/" + id).json();
  EXPECT_EQ(project["bgm"]["id"].as_string(), asset["id"].as_string());
  // The song is laid on the timeline at its full length, and that edit takes the version to 1.
  EXPECT_EQ(project["timeline"]["bgm"]["out_us"].as_u64(), 1'500'000u);
  EXPECT_EQ(project["timeline"]["version"].as_u64(), 1u);

  std::string again = run_id(s.request("POST", base + "/analysis"), "analyze_bgm");
  auto analysed = s.wait_run(again);
  ASSERT_EQ(analysed["status"].as_string(), "succeeded") << text_of(analysed);
  // The analyser writes the beat at 900,000 before the one at 300,000. Finding 300,000 first shows
  // that the server put the beats in time order.
  EXPECT_EQ(analysed["result"]["beats"].as_array().at(0)["t_us"].as_u64(), 300'000u);

  // A body without text clears the lyrics that came with the import.
  auto cleared = s.send_json("PUT", base + "/lyrics", "{}");
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_TRUE(cleared.json()["bgm"]["lyrics"].is_null());

  auto removed = s.request("DELETE", base);
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_TRUE(removed.json()["timeline"]["bgm"].is_null());
  // The version goes from 1 straight to 2, so the second analysis and the lyrics edit in between
  // did not count as timeline changes.
  EXPECT_EQ(removed.json()["timeline"]["version"].as_u64(), 2u);
  // The project may leave the song out or give it as null; both count as removed.
  EXPECT_FALSE(removed.json().find("bgm") && removed.json()["bgm"].is_object());
}

// A stop request reaches an import whose analyser hangs: the analyser is killed and the run ends
// interrupted.
TEST(ApiMusic, StopEndsAHangingAnalyser) {
  zo_test::TempDir outside;
  fs::path source = outside.path / "tune.wav";
  song(source);
  // The pipe tells the test when the analyser is really running. Opening it blocks each side until
  // the other has opened it too, so no sleep or polling is needed before the stop.
  fs::path fifo = outside.path / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Studio s;
  // The script reports its process id through the pipe, then keeps a timer alive so that node
  // never exits by itself.
  s.dir.write("tools/audio-cues/src/cli.mjs", "import fs from 'node:fs';\nfs.writeFileSync('" + fifo.string() +
                                                  "', process.pid + '\\n');\nsetInterval(() => {}, 1000);\n");
  s.start();
  std::string id = s.create_project("trip");

  std::string run = run_id(s.send_json("POST", "/api/projects/" + id + "/bgm", R"({"path":")" + source.string() + R"("})"),
                           "import_bgm");
  int pid = -1;
  // Waits for the analyser to open the pipe, then reads its id. A failed read leaves pid at -1 or
  // sets it to 0, and the assertion below catches both.
  std::ifstream(fifo) >> pid;
  ASSERT_GT(pid, 0);
  auto stop = s.request("POST", "/api/runs/" + run + "/stop");
  EXPECT_EQ(stop.status, 200u) << stop.body;
  EXPECT_EQ(stop.body, R"({"stopping":true})");

  // The stop answer only says that stopping has begun; the run's final state has to be waited for.
  // The process is checked after that, so it must be gone by the time the run reports its end.
  auto done = s.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "interrupted") << text_of(done);
  EXPECT_TRUE(zo_test::process_gone(pid));
  EXPECT_TRUE(s.get("/api/projects/" + id).json()["bgm"].is_null());
}

}  // namespace
