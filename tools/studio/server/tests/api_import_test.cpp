// Import, sampling and proxies through the API: runs started, polled to their end, their files served.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "zo_studio/server.hpp"
#include "zo_test/small_disk.hpp"

namespace {

using zo_test::Studio;
using zo_test::started;
namespace fs = std::filesystem;

TEST(ApiImport, ImportSampleAndProxy) {
  zo_test::TempDir outside;
  fs::path folder = zo_test::footage(outside);
  zo_test::HeldFfmpeg held;
  Studio s;
  s.start({held.env()});
  std::string id = s.create_project("trip");

  std::string run = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
                            "import", id);
  ASSERT_GT(held.held(), 0);
  EXPECT_EQ(s.get("/api/runs/" + run).json()["status"].as_string(), "running");
  held.release();

  auto done = s.wait_run(run);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << zo_contracts::json::write_value(done).value_or("");
  EXPECT_EQ(done["result"]["imported"].as_array().size(), 2u);
  EXPECT_TRUE(done["result"]["failures"].as_array().empty());
  EXPECT_EQ(s.get("/api/projects/" + id + "/runs/active").body, "null");

  auto project = s.get("/api/projects/" + id).json();
  const auto& assets = project["assets"].as_array();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(s.get("/api/projects").json().as_array()[0]["asset_count"].as_u64(), 2u);
  std::string asset = assets[0]["id"].as_string();
  std::string thumbnail = assets[0]["thumbnail_path"].as_string();

  auto thumb = s.get("/api/artifacts/" + thumbnail, "Range: bytes=0-9\r\n");
  EXPECT_EQ(thumb.status, 206u);
  EXPECT_EQ(thumb.body.size(), 10u);
  EXPECT_EQ(thumb.body.substr(0, 2), "\xFF\xD8");  // a JPEG
  EXPECT_EQ(thumb.header_or("content-type"), "image/jpeg");
  EXPECT_EQ(thumb.header_or("content-range"),
            "bytes 0-9/" + std::to_string(fs::file_size(s.dir.path / thumbnail)));

  // Without a proxy the media route answers the source itself.
  std::string source = zo_test::read_text(assets[0]["source_path"].as_string());
  EXPECT_EQ(s.get("/api/projects/" + id + "/assets/" + asset + "/media").body, source);

  std::string sampling =
      started(s.send_json("POST", "/api/projects/" + id + "/assets/" + asset + "/samples",
                          R"({"interval_us":200000,"max_width":80,"max_height":60})"),
              "sample_frames", id);
  auto sampled = s.wait_run(sampling);
  ASSERT_EQ(sampled["status"].as_string(), "succeeded") << zo_contracts::json::write_value(sampled).value_or("");
  const auto& frames = sampled["result"].as_array();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames[0]["width"].as_u64(), 80u);
  auto frame = s.get("/api/artifacts/" + frames[0]["image_path"].as_string());
  EXPECT_EQ(frame.status, 200u);
  EXPECT_EQ(frame.header_or("content-type"), "image/jpeg");

  std::string proxying = started(s.request("POST", "/api/projects/" + id + "/assets/" + asset + "/proxy"), "create_proxy", id);
  auto proxied = s.wait_run(proxying, 120);
  ASSERT_EQ(proxied["status"].as_string(), "succeeded") << zo_contracts::json::write_value(proxied).value_or("");
  std::string proxy_path = proxied["result"]["path"].as_string();
  EXPECT_TRUE(proxy_path.starts_with("data/artifacts/" + id + "/proxies/")) << proxy_path;

  auto media = s.get("/api/projects/" + id + "/assets/" + asset + "/media");
  EXPECT_EQ(media.status, 200u);
  EXPECT_EQ(media.header_or("content-type"), "video/mp4");
  EXPECT_EQ(media.body, zo_test::read_text(s.dir.path / proxy_path));
  EXPECT_EQ(s.get("/api/projects/" + id + "/assets/" + asset + "/media?original=true").body, source);
}

// What a run passed over or could not do is in its answer, not only in its events: a DVD's folders
// (nothing taken), a card's macOS "._" sidecars and a card's trash and caches name each folder
// with the count of entries it passed over; a song imported without the cue analyser names the analyser's failure.
TEST(ApiImport, WhatAnImportPassedOverOrCouldNotDoIsInItsAnswer) {
  zo_test::TempDir outside;
  const fs::path dvd = outside.path / "dvd";
  outside.write("dvd/VIDEO_TS/VIDEO_TS.IFO", "ifo");
  outside.write("dvd/VIDEO_TS/VTS_01_1.VOB", "vob");
  fs::create_directories(dvd / "AUDIO_TS");
  const fs::path card = zo_test::footage(outside);
  outside.write("footage/._a.mp4", "Mac OS X        attributes");
  outside.write("footage/._IMG_0001.MOV", "Mac OS X        attributes");
  // A phone's and a camera's card: a hidden file of the user's, the trash, the gallery's
  // thumbnails, a trashed photo and the camera's proxies beside its clips.
  const fs::path phone = outside.path / "phone";
  for (auto n : {".mine.mp4", ".Trashes/501/deleted.mp4", "DCIM/.thumbnails/thumb.mp4", "DCIM/100MEDIA/b.mp4",
                 "DCIM/100MEDIA/.trashed-1738281600-c.mp4", "PRIVATE/M4ROOT/CLIP/C0001.MP4",
                 "PRIVATE/M4ROOT/SUB/C0001S03.MP4"}) {
    fs::create_directories((phone / n).parent_path());
    fs::copy_file(card / "b.mp4", phone / n);
  }
  const fs::path tune = outside.path / "tune.wav";
  zo_test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=1.5", "-c:a", "pcm_s16le", tune.string()});
  Studio s;  // no tools/audio-cues under its resources
  s.start();
  std::string id = s.create_project("trip");

  struct Row {
    std::string paths;
    std::size_t imported;
    std::vector<std::pair<std::string, std::uint64_t>> passed_over;
  };
  const Row rows[] = {
      {R"([")" + dvd.string() + R"("])", 0, {{(dvd / "VIDEO_TS").string(), 2}}},
      {R"([")" + card.string() + R"("])", 2, {{card.string(), 2}}},
      {R"([")" + phone.string() + R"("])",
       3,
       {{phone.string(), 1},
        {(phone / "DCIM").string(), 1},
        {(phone / "DCIM/100MEDIA").string(), 1},
        {(phone / "PRIVATE/M4ROOT").string(), 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.paths);
    std::string run =
        started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":)" + row.paths + "}"), "import", id);
    auto done = s.wait_run(run);
    ASSERT_EQ(done["status"].as_string(), "succeeded") << zo_test::text_of(done);
    EXPECT_EQ(done["result"]["imported"].as_array().size(), row.imported);
    EXPECT_TRUE(done["result"]["failures"].as_array().empty()) << zo_test::text_of(done);
    ASSERT_TRUE(done["result"]["passed_over"].is_array()) << zo_test::text_of(done);
    std::vector<std::pair<std::string, std::uint64_t>> passed;
    for (const auto& f : done["result"]["passed_over"].as_array())
      passed.emplace_back(f["folder"].as_string(), f["files"].as_u64());
    EXPECT_EQ(passed, row.passed_over);
  }

  std::string song = started(
      s.send_json("POST", "/api/projects/" + id + "/bgm", R"({"path":")" + tune.string() + R"("})"), "import_bgm", id);
  auto imported = s.wait_run(song);
  ASSERT_EQ(imported["status"].as_string(), "succeeded") << zo_test::text_of(imported);
  EXPECT_TRUE(imported["result"]["analysis"].is_null());
  const auto& failed = imported["result"]["analysis_error"];
  ASSERT_TRUE(failed.is_object()) << zo_test::text_of(imported);
  EXPECT_EQ(failed["code"].as_string(), "tool_unavailable") << zo_test::text_of(imported);
  EXPECT_EQ(failed["message"].as_string(), "工具文件不存在");
  EXPECT_TRUE(failed["details"].as_string().ends_with("tools/audio-cues/src/cli.mjs")) << zo_test::text_of(failed);
}

// A stand-in for ffprobe (given to the server as ZORVANE_FFPROBE) that reads every file as the real
// one does, except one named "slow.mp4": that read leaves its pid in "held" and blocks on a pipe
// that nobody writes until `release`.
struct SlowProbe {
  zo_test::TempDir dir;
  SlowProbe() {
    const std::string d = dir.path.string();
    if (mkfifo((dir.path / "never").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    dir.write("ffprobe",
              "#!/bin/sh\n"
              "for a; do case \"$a\" in *slow.mp4)\n"
              "  echo $$ > " + d + "/held.tmp && mv " + d + "/held.tmp " + d + "/held\n"
              "  exec cat " + d + "/never;;\n"
              "esac; done\n"
              "exec ffprobe \"$@\"\n",
              true);
  }
  ~SlowProbe() { release(); }
  std::string env() const { return "ZORVANE_FFPROBE=" + (dir.path / "ffprobe").string(); }
  // The pid of a held read once there is one (-1 after `seconds`).
  pid_t held(int seconds = 30) const {
    auto file = dir.path / "held";
    if (!zo_test::eventually([&] { return fs::exists(file); }, seconds)) return -1;
    return static_cast<pid_t>(std::stol(zo_test::read_text(file)));
  }
  // A held read ends (its pipe gets a writer that closes at once).
  void release() const {
    int fd = open((dir.path / "never").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
};

bool gone(pid_t pid) {
  return zo_test::eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 30);
}

// An import is stopped like the other runs, also while a child reads one of its files (its probe,
// ffmpeg): the run ends interrupted and the child with it, though the child was held; the file it
// read does not come in.
TEST(ApiImport, ImportStopsInTheChildReadingAFile) {
  zo_test::HeldStudio h;
  SlowProbe probe;
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.5", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", (h.outside.path / "slow.mp4").string()});
  h.held.release();
  Studio& s = h.s;
  s.start({h.held.env(), probe.env()});
  const std::string id = s.create_project("trip");

  struct Row {
    std::string name;
    fs::path path;
    std::function<void()> hold;
    std::function<pid_t()> held;
  };
  const std::vector<Row> rows = {
      {"held in its probe", h.outside.path / "slow.mp4", [] {}, [&] { return probe.held(); }},
      {"held in ffmpeg", h.folder, [&] { h.held.hold(); }, [&] { return h.held.held(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.hold();
    const std::string run = started(
        s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + row.path.string() + R"("]})"), "import", id);
    const pid_t pid = row.held();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(s.get("/api/runs/" + run).json()["status"].as_string(), "running");
    auto stop = s.request("POST", "/api/runs/" + run + "/stop");
    EXPECT_EQ(stop.status, 200u) << stop.body;
    EXPECT_EQ(stop.body, R"({"stopping":true})");
    auto stopped = s.wait_run(run, 30);
    EXPECT_EQ(stopped["status"].as_string(), "interrupted") << zo_test::text_of(stopped);
    EXPECT_EQ(zo_test::text_of(stopped["error"]["code"]), R"("cancelled")");
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(zo_test::text_of(s.get("/api/projects/" + id).json()["assets"]), "[]");
    // Whatever the row left held goes, so that the next row starts clear.
    probe.release();
    h.held.release();
    s.wait_run(run);
  }
}

TEST(ApiImport, ImportKeepsItsFilesWhileIdleConnectionsCrowdTheServer) {
  zo_test::TempDir outside;
  fs::path folder = zo_test::footage(outside);
  zo_test::HeldFfmpeg held;
  Studio s;
  // A server that may open 256 descriptors, no more (hard limit too, so it cannot raise it).
  s.launcher = {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""};
  s.start({held.env()});
  std::string id = s.create_project("trip");
  std::string run = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
                            "import", id);
  ASSERT_GT(held.held(), 0);

  // More idle connections than the server has descriptors, all opened while the import is held.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = zo_test::loopback_connect(s.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Once one more has been taken from the queue (closed unserved, or served), so have they all.
  int probe = zo_test::loopback_connect(s.port);
  ASSERT_GE(probe, 0);
  zo_test::send_all(probe, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nConnection: close\r\n\r\n");
  zo_test::bound_reads(probe, 20);
  zo_test::read_all(probe);
  close(probe);

  // The import goes on among them; its end is read from its record, not asked over HTTP.
  held.release();
  fs::path record = s.dir.path / "data/runs" / run / "run.json";
  zo_contracts::json::Value done;
  zo_test::eventually(
      [&] {
        auto v = zo_contracts::json::parse_value(zo_test::read_text(record));
        if (!v || !v->is_object() || (*v)["status"].as_string() == "running") return false;
        done = std::move(*v);
        return true;
      },
      120);
  for (int fd : idle) close(fd);
  ASSERT_TRUE(done.is_object()) << zo_test::read_text(record);
  EXPECT_EQ(done["status"].as_string(), "succeeded") << zo_test::text_of(done);
  EXPECT_EQ(done["result"]["imported"].as_array().size(), 2u) << zo_test::text_of(done);
  EXPECT_TRUE(done["result"]["failures"].as_array().empty()) << zo_test::text_of(done);

  // The idle ones gone, the server answers again.
  ASSERT_TRUE(zo_test::eventually([&] { return s.get("/api/health").status == 200u; }, 20));
  EXPECT_EQ(s.get("/api/projects/" + id).json()["assets"].as_array().size(), 2u);
}

TEST(ApiImport, ImportKeepsEveryFileWhileStalledClientsHoldTheConnectionCap) {
  zo_test::TempDir outside;
  fs::path folder = zo_test::footage(outside);
  struct Row {
    const char* label;
    int holders;
    bool readers;  // each reads the start of a large file, then no more; else each leaves its header unfinished
  } rows[] = {
      {"headers unfinished", 100, false},
      // the cap of a server with 256 descriptors
      {"slow readers", static_cast<int>(zo_studio::ConnectionLimits::within(256).max_connections), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    s.dir.write("tools/studio/web/dist/big.bin", std::string(16 * 1024 * 1024, 'b'));
    // 256 descriptors, the hard limit too: 52 connections and a reserve of 3.
    s.launcher = {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""};
    s.start();
    std::string id = s.create_project("trip");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    std::vector<zo_basics::Fd> holders;  // closed however the row ends
    for (int i = 0; i < row.holders; ++i) {
      holders.push_back(zo_test::stalled_client(
          s.port,
          row.readers ? "GET /big.bin HTTP/1.1\r\n" + host + "Authorization: Bearer " + zo_test::kToken + "\r\n\r\n"
                      : "GET /api/health HTTP/1.1\r\n" + host + "X-Slow: ",
          row.readers));
    }

    // A normal client is served at once.
    int fd = zo_test::loopback_connect(s.port);
    ASSERT_GE(fd, 0);
    zo_test::send_all(fd, "GET /api/health HTTP/1.1\r\n" + host + "Authorization: Bearer " + zo_test::kToken +
                              "\r\nConnection: close\r\n\r\n");
    zo_test::bound_reads(fd, 10);
    auto health = zo_test::parse_answer(zo_test::read_all(fd));
    close(fd);
    EXPECT_EQ(health.status, 200u) << health.body;

    // An import started now keeps every file.
    std::string run = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
                              "import", id);
    auto done = s.wait_run(run);
    EXPECT_EQ(done["status"].as_string(), "succeeded") << zo_test::text_of(done);
    EXPECT_EQ(done["result"]["imported"].as_array().size(), 2u) << zo_test::text_of(done);
    EXPECT_TRUE(done["result"]["failures"].as_array().empty()) << zo_test::text_of(done);
  }
}

// Every route that starts a run for one asset refuses an id that could name no asset (as the
// project and run ids are refused) before any run is made; the longest id still starts its run.
TEST(ApiImport, AssetRunRoutesRefuseAnIdThatCouldNameNoAsset) {
  Studio s;
  s.start();
  std::string id = s.create_project("ids");
  struct Row {
    const char* route;
    const char* operation;
    std::optional<std::string> body;
  };
  const Row rows[] = {
      {"samples", "sample_frames", "{}"},
      {"proxy", "create_proxy", std::nullopt},
      {"analyses", "analyze", "{}"},
  };
  const fs::path runs = s.dir.path / "data/runs";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.route);
    for (const std::string& bad : {std::string(129, 'a'), std::string(10000, 'a'), std::string("a.b")}) {
      auto a = r.body ? s.send_json("POST", "/api/projects/" + id + "/assets/" + bad + "/" + r.route, *r.body)
                      : s.request("POST", "/api/projects/" + id + "/assets/" + bad + "/" + r.route);
      EXPECT_EQ(a.status, 400u) << a.body.substr(0, 300);
      EXPECT_EQ(a.code(), "invalid_id") << a.body.substr(0, 300);
      EXPECT_FALSE(fs::exists(runs) && !fs::is_empty(runs));
    }
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.route) + ", the longest id");
    const std::string target = "/api/projects/" + id + "/assets/" + std::string(128, 'a') + "/" + r.route;
    std::string run = started(r.body ? s.send_json("POST", target, *r.body) : s.request("POST", target), r.operation, id);
    EXPECT_EQ(s.wait_run(run)["error"]["code"].as_string(), "asset_not_found");
  }
}

TEST(ApiImport, RunRoutesCheckTheProjectOnly) {
  Studio s;
  s.start();
  std::string id = s.create_project("checks");

  // No project: refused before any run is made.
  auto unknown = s.send_json("POST", "/api/projects/nope/import", R"({"paths":[]})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.code(), "not_found");
  auto bad_body = s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":"x"})");
  EXPECT_EQ(bad_body.code(), "invalid_request");
  EXPECT_FALSE(fs::exists(s.dir.path / "data/runs") && !fs::is_empty(s.dir.path / "data/runs"));

  // The asset is the workflow's to check: the run starts and fails.
  std::string run = started(s.send_json("POST", "/api/projects/" + id + "/assets/nope/samples", "{}"), "sample_frames", id);
  auto failed = s.wait_run(run);
  EXPECT_EQ(failed["status"].as_string(), "failed");
  EXPECT_EQ(failed["error"]["code"].as_string(), "asset_not_found");
  std::string proxy = started(s.request("POST", "/api/projects/" + id + "/assets/nope/proxy"), "create_proxy", id);
  EXPECT_EQ(s.wait_run(proxy)["error"]["code"].as_string(), "asset_not_found");

  // Two imports of one project may run together; a missing path is a failure of the import.
  std::string first = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":["/nonexistent/x.mp4"]})"),
                              "import", id);
  std::string second = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[]})"), "import", id);
  EXPECT_NE(first, second);
  EXPECT_NE(s.wait_run(first)["status"].as_string(), "running");
  EXPECT_NE(s.wait_run(second)["status"].as_string(), "running");
}

}  // namespace

namespace {

// An ffmpeg that fills the disk under `data` when it is asked for the second thumbnail of a
// project: the data root's writes fail from the second file on.
struct FillingFfmpeg {
  zo_test::TempDir dir;
  explicit FillingFfmpeg(const fs::path& data) {
    dir.write("ffmpeg",
              "#!/bin/sh\n"
              "case \"$1\" in -version) exec ffmpeg \"$@\";; esac\n"
              "for a; do out=${a#file:}; done\n"
              "case \"$out\" in */thumbnails/*)\n"
              "  if ls \"${out%/*}\"/*.jpg >/dev/null 2>&1; then cat /dev/zero > " + (data / "filler").string() +
                  " 2>/dev/null; fi;;\n"
              "esac\n"
              "exec ffmpeg \"$@\"\n",
              true);
  }
  std::string env() const { return "ZORVANE_FFMPEG=" + (dir.path / "ffmpeg").string(); }
};

std::size_t folders_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) ++n;
  return n;
}

// A studio whose data folder is a 4 MiB tmpfs, which the stand-in ffmpeg fills at the second
// thumbnail, and the import of two files into a new project.
struct FullDiskImport {
  zo_test::TempDir outside;
  fs::path folder = zo_test::footage(outside);
  Studio s;
  zo_test::SmallDisk disk{s.dir.path / "data", 4 << 20};
  FillingFfmpeg ffmpeg{disk.folder()};
  std::string id, run;

  void start() {
    s.start({ffmpeg.env()});
    id = s.create_project("trip");
    run = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
                  "import", id);
  }
};

}  // namespace

// The disk fills after the first of two files: the run ends failed, naming the full disk, though
// its record cannot take the end; a run refused on the full disk leaves no folder; once space
// returns the record says failed, and a restart before that marks it failed, not interrupted.
TEST(ApiImport, ImportMeetingAFullDiskEndsFailed) {
  FullDiskImport f;
  if (!f.disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  f.start();
  auto& [outside, folder, s, disk, ffmpeg, id, run] = f;

  auto ended = s.wait_run(run, 20);
  ASSERT_EQ(ended["status"].as_string(), "failed") << zo_test::text_of(ended);
  EXPECT_EQ(ended["stage"].as_string(), "failed");
  EXPECT_EQ(ended["error"]["code"].as_string(), "io_error");
  EXPECT_EQ(ended["error"]["message"].as_string(), "文件读取或写入失败");
  // The full disk, the file it refused and what came in before.
  const std::string details(ended["error"]["details"].as_string());
  EXPECT_NE(details.find("No space left on device"), std::string::npos) << details;
  EXPECT_NE(details.find("data/inbox/" + id + "/sources.json"), std::string::npos) << details;
  EXPECT_NE(details.find(" bytes free"), std::string::npos) << details;
  auto assets = s.get("/api/projects/" + id).json()["assets"];
  ASSERT_EQ(assets.as_array().size(), 1u);
  EXPECT_NE(details.find("imported before this: 1 of 2 files (" + std::string(assets.as_array()[0]["id"].as_string()) + ")"),
            std::string::npos) << details;
  EXPECT_NE(details.find("they stay in the project"), std::string::npos) << details;
  EXPECT_EQ(s.get("/api/projects/" + id + "/runs/active").body, "null");

  // Refused on the full disk: no folder of that run stays.
  auto refused = s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})");
  EXPECT_NE(refused.status, 200u) << refused.body;
  EXPECT_EQ(folders_in(disk.folder() / "runs"), 1u);

  // Killed while the disk is still full: the next start marks the run failed.
  s.stop();
  disk.free_space();
  s.start({ffmpeg.env()});
  auto after = s.get("/api/runs/" + run).json();
  EXPECT_EQ(after["status"].as_string(), "failed") << zo_test::text_of(after);
  EXPECT_EQ(after["error"]["code"].as_string(), "io_error");
  EXPECT_FALSE(fs::exists(disk.folder() / "runs" / run / "end.json"));
  s.stop();
}

// Space comes back while the server runs: the kept end is saved at the next look at the run.
TEST(ApiImport, EndKeptInMemoryIsSavedOnceSpaceReturns) {
  FullDiskImport f;
  if (!f.disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  f.start();
  auto& [outside, folder, s, disk, ffmpeg, id, run] = f;
  ASSERT_EQ(s.wait_run(run, 20)["status"].as_string(), "failed");
  disk.free_space();
  EXPECT_EQ(s.get("/api/runs/" + run).json()["status"].as_string(), "failed");
  auto stored = zo_contracts::json::parse_value(zo_test::read_text(disk.folder() / "runs" / run / "run.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"].as_string(), "failed");
  EXPECT_NE((*stored)["error"]["details"].as_string().find("No space left on device"), std::string::npos);
  EXPECT_FALSE(fs::exists(disk.folder() / "runs" / run / "end.json"));
  s.stop();
}
