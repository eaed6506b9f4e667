// A data root that goes away while the server runs (a drive unplugged, the folder moved or removed):
// every route that reads or writes it names the root as missing, the server goes on serving, and
// once the root is back the routes work again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "ext4_drive.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::Studio;
using zo_test::text_of;

// Moves the data root away for the scope's length, and back at its end whatever happens.
struct RootAway {
  fs::path root, away;
  explicit RootAway(const fs::path& r) : root(r), away(r.string() + ".away") { fs::rename(root, away); }
  ~RootAway() {
    std::error_code ec;
    fs::rename(away, root, ec);
  }
  RootAway(const RootAway&) = delete;
  RootAway& operator=(const RootAway&) = delete;
};

struct Row {
  const char* family;
  const char* method;
  std::string target;
  std::string body;  // none: no body
};

// A project with an import done, and a request of every route family that reads or writes the root.
struct EveryRoute {
  std::string id, import, p, thumbnail;
  std::vector<Row> rows;
};

EveryRoute every_route(Studio& s, const zo_test::TempDir& outside, const fs::path& folder) {
  EveryRoute out;
  const std::string id = s.create_project("trip");
  const std::string import =
      started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
              "import", id);
  EXPECT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  Value project = s.get("/api/projects/" + id).json();
  if (!project["assets"].is_array() || project["assets"].as_array().empty()) {
    ADD_FAILURE() << "the import brought nothing in: " << text_of(project);
    return out;
  }
  const Value& first = project["assets"].as_array()[0];
  const std::string asset = first["id"].as_string();
  const std::string thumbnail = first["thumbnail_path"].as_string();
  const std::string timeline = text_of(project["timeline"]);
  const std::string version = std::to_string(project["timeline"]["version"].as_u64());
  const std::string p = "/api/projects/" + id;
  const std::string a = p + "/assets/" + asset;

  const std::vector<Row> rows = {
      {"projects: list", "GET", "/api/projects", ""},
      {"projects: create", "POST", "/api/projects",
       R"({"name":"x","output":{"width":160,"height":90,"frame_rate":{"num":10,"den":1}}})"},
      {"projects: reopen", "POST", "/api/projects/reopen", R"({"path":")" + outside.path.string() + R"("})"},
      {"projects: read", "GET", p, ""},
      {"projects: rename", "PUT", p + "/name", R"({"name":"y"})"},
      {"projects: remove", "DELETE", p, R"({"permanent":false})"},
      {"projects: folder dialog", "POST", "/api/dialogs/project-folder", "{}"},
      {"assets: media", "GET", a + "/media", ""},
      {"assets: remove", "DELETE", a, R"({"version":)" + version + "}"},
      {"assets: understanding", "GET", a + "/understanding", ""},
      {"assets: import", "POST", p + "/import", R"({"paths":[")" + folder.string() + R"("]})"},
      {"assets: inspect", "POST", p + "/inspect", R"({"paths":[")" + folder.string() + R"("]})"},
      {"assets: samples", "POST", a + "/samples", R"({"interval_us":100000})"},
      {"assets: proxy", "POST", a + "/proxy", ""},
      {"thumbnails", "GET", "/api/artifacts/" + thumbnail, ""},
      {"reveal", "POST", "/api/reveal", R"({"path":")" + thumbnail + R"("})"},
      {"runs: read", "GET", "/api/runs/" + import, ""},
      {"runs: active", "GET", p + "/runs/active", ""},
      {"timeline: save", "PUT", p + "/timeline", timeline},
      {"timeline: restore", "PUT", p + "/timeline/restore", R"({"timeline":)" + timeline + "}"},
      {"plans: list", "GET", p + "/plans", ""},
      {"plans: read", "GET", p + "/plans/" + import, ""},
      {"plans: start", "POST", p + "/plans", R"({"intent":"旅行回顾"})"},
      {"plans: delete", "DELETE", p + "/plans/" + import, ""},
      {"search", "POST", p + "/search", R"({"query":"海边"})"},
      {"analyses: status", "GET", p + "/analyses", ""},
      {"analyses: start", "POST", p + "/analyses", "{}"},
      {"analyses: one asset", "POST", a + "/analyses", "{}"},
      {"overview", "GET", p + "/overview", ""},
      {"music: import", "POST", p + "/bgm", R"({"path":")" + (folder / "a.mp4").string() + R"("})"},
      {"music: remove", "DELETE", p + "/bgm", ""},
      {"music: analysis", "POST", p + "/bgm/analysis", "{}"},
      {"music: lyrics", "PUT", p + "/bgm/lyrics", R"({"text":"第一句"})"},
      {"exports", "POST", p + "/exports", ""},
      {"hand-offs", "POST", p + "/handoffs", ""},
      {"model status", "GET", "/api/model/status", ""},
  };

  out.id = id;
  out.import = import;
  out.p = p;
  out.thumbnail = thumbnail;
  out.rows = rows;
  return out;
}

// Every route of `rows` answers 500 io_error naming the server's data root as missing.
void expect_the_root_named_missing(Studio& s, const std::vector<Row>& rows) {
  const std::string missing = s.dir.path.string() + ": No such file or directory (os error 2)";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    auto r = row.body.empty() ? s.request(row.method, row.target) : s.send_json(row.method, row.target, row.body);
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(r.code(), "io_error") << r.body;
    EXPECT_EQ(r.details(), missing) << r.body;
  }
}

TEST(ApiDataRoot, ARootThatWentAwayIsNamedAsMissingOnEveryRoute) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  Studio s;
  s.start();
  const EveryRoute every = every_route(s, outside, folder);
  ASSERT_FALSE(every.rows.empty());
  const std::string& p = every.p;
  const std::string& import = every.import;
  const std::string& thumbnail = every.thumbnail;
  const std::vector<Row>& rows = every.rows;

  {
    RootAway away(s.dir.path);
    expect_the_root_named_missing(s, rows);
    // What does not read the root still answers, and nothing made the root again.
    EXPECT_EQ(s.get("/api/health").status, 200u);
    EXPECT_EQ(s.get("/api/cloud").status, 200u);
    EXPECT_FALSE(fs::exists(s.dir.path));
  }

  // Back again: the same routes read it as before.
  EXPECT_EQ(s.get("/api/projects").status, 200u);
  EXPECT_EQ(s.get(p).json()["assets"].as_array().size(), 2u);
  EXPECT_EQ(s.get("/api/runs/" + import).json()["status"].as_string(), "succeeded");
  EXPECT_EQ(s.get("/api/artifacts/" + thumbnail).status, 200u);
}

// A tmpfs mounted on a folder for the scope's length: a drive under the data root's name. Gone
// (detached, as an unplugged drive is) at the end whatever happens; a server still holding files
// of it keeps it until that server ends.
struct Drive {
  fs::path at;
  bool mounted = false;
  explicit Drive(const fs::path& folder) : at(folder) {
    mounted = ::mount("zo-test-drive", at.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  void unplug() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    mounted = false;
  }
  ~Drive() { unplug(); }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
};

// Every entry beneath a folder, relative to it.
std::set<std::string> entries_beneath(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(folder).string());
  return out;
}

TEST(ApiDataRoot, ARootWhoseDriveWentAwayIsNamedNeverWrittenBeneathNorServedTwice) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  Studio s;
  // What lies in the mount point's own folder, on the disk under the drive.
  const std::set<std::string> underneath = entries_beneath(s.dir.path);
  Drive drive(s.dir.path);
  if (!drive.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  zo_test::write_paths(s.dir.path);
  s.start();
  const EveryRoute every = every_route(s, outside, folder);
  ASSERT_FALSE(every.rows.empty());

  drive.unplug();
  expect_the_root_named_missing(s, every.rows);
  EXPECT_EQ(s.get("/api/health").status, 200u);
  EXPECT_EQ(entries_beneath(s.dir.path), underneath);

  // A second server on the same root refuses to start, naming the first, and makes nothing there.
  zo_test::TempDir second;
  pid_t pid = zo_test::spawn_studio(
      second.path,
      {ZO_STUDIO_EXE, "--root", s.dir.path.string(), "--listen", "127.0.0.1:0", "--ready-file",
       (second.path / "ready.json").string()},
      {std::string("ZORVANE_TOKEN=") + zo_test::kToken});
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = zo_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20);
  if (!ended) {
    // A second server that started is ended here, not left behind.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "a second server started on the same root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(zo_test::read_text(second.path / "err")
                .find("the data root " + s.dir.path.string() + " is in use by another zo-studio (pid " +
                      std::to_string(s.pid) + ")"),
            std::string::npos)
      << zo_test::read_text(second.path / "err");
  EXPECT_FALSE(fs::exists(second.path / "ready.json"));
  EXPECT_EQ(entries_beneath(s.dir.path), underneath);
  s.stop();
}

// A drive that fails in place: still mounted under the root's name, every read an I/O error (a USB
// drive pulled without unmounting it, a failing disk). The project list names the root as every
// route that reads a project does, never answering an empty list.
TEST(ApiDataRoot, ARootWhoseDriveFailsInPlaceIsNamedByTheListAsByAProjectsRead) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  Studio s;
  zo_test::Ext4Drive drive(s.dir.path);
  if (!drive.mounted) GTEST_SKIP() << drive.why_not;
  zo_test::write_paths(s.dir.path);
  s.start();
  const EveryRoute every = every_route(s, outside, folder);
  ASSERT_FALSE(every.rows.empty());
  s.create_project("second");
  ASSERT_EQ(s.get("/api/projects").json().as_array().size(), 2u);

  ASSERT_TRUE(drive.cut()) << std::strerror(errno);
  for (const char* target : {"/api/projects", every.p.c_str(), "/api/projects"}) {
    SCOPED_TRACE(target);
    auto r = s.get(target);
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(r.code(), "io_error") << r.body;
    EXPECT_NE(r.details().find(s.dir.path.string()), std::string::npos) << r.body;
    EXPECT_NE(r.details().find("Input/output error"), std::string::npos) << r.body;
  }
  EXPECT_EQ(s.get("/api/health").status, 200u);
  s.stop();
}

}  // namespace
