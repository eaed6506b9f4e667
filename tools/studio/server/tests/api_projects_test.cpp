// The project, run and timeline routes and the JSON body rules, through HTTP against zo-studio.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api_support.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_observability/files.hpp"
#include "zo_studio/routes.hpp"
#include "zo_test/files.hpp"
#include "zo_test/large_project.hpp"
#include "zo_test/memory_peak.hpp"

namespace {

using zo_test::Studio;
namespace fs = std::filesystem;

// A valid output profile as JSON text, spliced into create bodies and timeline bodies alike. Its
// even sizes and non-zero frame rate matter: CreateChecksProfileBeforeName shows a width of 1919
// or a rate of 0/1 refused as invalid_profile.
const char* kProfile = R"({"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}})";

// The names keep the order of the reply, and callers compare the whole vector, so a change in the
// route's order fails them too.
std::vector<std::string> listed_names(const Studio& s) {
  auto r = s.get("/api/projects");
  EXPECT_EQ(r.status, 200u) << r.body;
  std::vector<std::string> names;
  auto v = r.json();
  // A reply that is not an array gives an empty list, which a caller expecting no projects would
  // accept. The status check above still marks the test as failed in the case of an error answer.
  if (!v.is_array()) return names;
  for (const auto& p : v.as_array()) names.push_back(p["name"].as_string());
  return names;
}

// A run record of the project saved as the server's run store would save it.
zo_contracts::RunRecord save_run(const Studio& s, const std::string& project, zo_contracts::RunStatus status) {
  // The record goes straight into the data root the server is using. No job runs behind it, so
  // whatever the server then says of the run comes from the stored file alone.
  auto files = zo_observability::files::RunFiles::open(s.dir.path);
  EXPECT_TRUE(files);
  zo_contracts::RunRecord r;
  // The id is made of the status number and the first eight characters of the project id, so two
  // calls with the same project and status name the same run. The id does not follow a later
  // change of status: a caller that edits the record and saves it again updates the same run.
  r.id = "run-" + std::to_string(static_cast<int>(status)) + "-" + project.substr(0, 8);
  r.task_id = project;
  r.operation = "export_video";
  r.status = status;
  r.stage = "rendering";
  EXPECT_TRUE(files->save_run(r));
  return r;
}

// A path a client names with a NUL in it is refused with invalid_path at every route that takes
// one, answered or in the run it starts: cut at the NUL, it would name another file (here the
// hidden project's folder, which the cut reopen brought back).
TEST(ApiProjects, PathsWithANulAreRefusedAtEveryPathRoute) {
  Studio s;
  s.start();
  const std::string id = s.create_project("trip");
  ASSERT_EQ(s.send_json("DELETE", "/api/projects/" + id, R"({"permanent":false})").status, 200u);
  const std::string folder = (s.dir.path / "data/artifacts/by-name/trip").string();
  // The files named here exist, so a path cut at the NUL would lead to a real file and the request
  // could go through. With absent files a plain not-found error could hide that.
  const std::string lyrics = s.dir.write("song.lrc", "[00:01.00]第一句\n").string();
  const std::string audio = s.dir.write("song.wav", "RIFF").string();
  const std::string clip = s.dir.write("clip.mp4", "x").string();
  // The doubled backslash puts the six characters of a JSON escape into the body, not a NUL byte,
  // so the C++ strings stay whole. The server's JSON reader turns the escape into the NUL:
  // clip.mp4 followed by this becomes clip.mp4, NUL, .txt.
  const std::string cut = "\\u0000.txt";
  const std::string project = "/api/projects/" + id;
  struct Row {
    const char* route;
    const char* method;
    std::string target;
    std::string body;
    const char* run;  // the operation of the run that refuses it; none: the answer refuses it
  };
  const std::vector<Row> rows = {
      {"reopen", "POST", "/api/projects/reopen", R"({"path":")" + folder + cut + R"("})", nullptr},
      {"lyrics", "PUT", project + "/bgm/lyrics", R"({"path":")" + lyrics + cut + R"("})", nullptr},
      {"reveal", "POST", "/api/reveal", R"({"path":"data/artifacts/)" + id + cut + R"("})", nullptr},
      {"import", "POST", project + "/import", R"({"paths":[")" + clip + cut + R"("]})", "import"},
      {"inspect", "POST", project + "/inspect", R"({"paths":[")" + clip + cut + R"("]})", "inspect_media"},
      {"song", "POST", project + "/bgm", R"({"path":")" + audio + cut + R"("})", "import_bgm"},
      {"song lyrics", "POST", project + "/bgm", R"({"path":")" + audio + R"(","lyrics_path":")" + lyrics + cut + R"("})",
       "import_bgm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.route);
    auto r = s.send_json(row.method, row.target, row.body);
    // Without a run operation the route has to refuse the path in its own answer. The other rows
    // are answered with a started run, and the refusal is looked for in that run's final record.
    if (!row.run) {
      EXPECT_EQ(r.status, 400u) << r.body;
      EXPECT_EQ(r.code(), "invalid_path") << r.body;
      continue;
    }
    const std::string run = zo_test::started(r, row.run, id);
    const std::string done = zo_test::text_of(s.wait_run(run));
    // The code is searched for in the whole record as text, so the check does not depend on which
    // member of the record carries the error.
    EXPECT_NE(done.find("invalid_path"), std::string::npos) << done;
  }
  // The hidden project stayed hidden.
  EXPECT_TRUE(listed_names(s).empty());
}

// A large record, the user's own (an import of analysed videos) or one the service grew (its
// superseded plans, stored as the studio stores every record it takes), costs only the requests
// for it: for each route that reads it, with more requests of that route in flight than the server
// has I/O threads, health is answered before any of them. The record is written anew before each
// route, so that none finds it parsed already. A large run record costs the run route alike.
TEST(ApiProjects, HealthAnswersWhileReadsOfALargeRecordAreInFlight) {
  struct Case {
    std::string name;
    std::function<void(zo_contracts::Project&)> grow;
  };
  const Case cases[] = {
      {"10,000 analysed assets", [](zo_contracts::Project& p) { zo_test::add_analysed_assets(p, 10000); }},
      {"18,000 superseded plans", [](zo_contracts::Project& p) { zo_test::add_superseded_plans(p, 18000); }},
  };
  // One request to put in flight. An empty body sends neither Content-Type nor Content-Length, and
  // the status is what every one of the parallel readers must get.
  struct Route {
    const char* label;
    const char* method;
    const char* path;  // after the project's own; "run" names the large run record's route
    const char* body;
    unsigned status;
  };
  // The review names a plan the project does not have and is expected to end in 409. The song
  // start is expected to answer 200 although its file does not exist, because only the start of
  // the run is asked for here.
  const Route routes[] = {
      {"project", "GET", "", "", 200},
      {"analyses", "GET", "/analyses", "", 200},
      {"active run", "GET", "/runs/active", "", 200},
      {"review", "POST", "/plans/missing/review", "{}", 409},
      {"run start", "POST", "/plans/missing/song", R"({"path":"/nonexistent/song.wav"})", 200},
      {"run", "GET", "run", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Studio s;
    // The server has one I/O thread per processor it may use: two at most here.
    unsigned processors = 0;
    // The launcher has to be set before start, as it decides how the server process is run. The
    // call also fills in how many processors were really granted, which may be fewer than two on a
    // small machine.
    s.launcher = zo_test::on_processors(2, processors);
    // One reader more than there are I/O threads: with two processors, three readers. If the reads
    // were done on the I/O threads, all of those would be taken and health would have to wait
    // behind them.
    const int readers = static_cast<int>(processors) + 1;
    s.start();
    const std::string id = s.create_project("large");
    auto editor = zo_editor::project::Editor::make(s.dir.path);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(
        zo_editor::project::update_project(*editor, id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
          c.grow(p);
          return {};
        }));
    // Guards the test itself: the record must be over 20 MiB (20 << 20 is 20,971,520 bytes). A
    // small one could be read so fast that the order of the answers would prove nothing.
    ASSERT_GT(fs::file_size(s.dir.path / "data/tasks" / id / "project.json"), std::uintmax_t{20} << 20);
    // A run whose result is as large as the record.
    zo_contracts::RunRecord large_run = save_run(s, id, zo_contracts::RunStatus::succeeded);
    {
      // Each entry takes 42 bytes with its quotes and comma, plus the project id, so the 200,000
      // names come to more than 8 MB of JSON.
      zo_contracts::json::Array names;
      for (int i = 0; i < 200000; ++i)
        names.emplace_back(fmt::format("data/artifacts/{}/imported/{:06}-IMG.MOV", id, i));
      large_run.result = zo_contracts::json::Value(std::move(names));
      ASSERT_TRUE(zo_observability::files::RunFiles::open(s.dir.path)->save_run(large_run));
    }

    for (const auto& route : routes) {
      SCOPED_TRACE(route.label);
      // Flipping one flag makes each round's update a real change to the record while its size
      // stays practically the same, so every route is measured against an equally large record.
      ASSERT_TRUE(
          zo_editor::project::update_project(*editor, id, [](zo_contracts::Project& p) -> zo_contracts::Result<void> {
            p.clip_speed = !p.clip_speed;
            return {};
          }));
      // The whole path is compared, so "/runs/active" is not taken for the "run" marker and stays
      // a path beneath the project.
      const std::string target =
          std::string(route.path) == "run" ? "/api/runs/" + large_run.id : "/api/projects/" + id + route.path;
      // The request is written by hand because the test needs the raw socket, to see the first
      // byte of an answer apart from the rest. Connection: close makes the server end the stream,
      // which is what lets read_all finish.
      std::string request = std::string(route.method) + " " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(zo_test::kToken) +
                            "\r\nConnection: close\r\n";
      if (*route.body)
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(std::strlen(route.body)) + "\r\n";
      request += "\r\n";
      request += route.body;
      std::atomic<int> sent{0};
      std::atomic<int> answered{0};
      // Sized before the threads start, and each thread writes only its own slot, so no lock is
      // needed. Growing the vector while they run would move the slots from under them.
      std::vector<zo_test::HttpAnswer> reads(static_cast<std::size_t>(readers));
      std::vector<std::thread> threads;
      for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
          const int fd = zo_test::loopback_connect(s.port);
          // A reader that cannot connect never counts as sent, so the wait below runs out and
          // fails the test instead of passing with fewer requests in flight.
          if (fd < 0) return;
          zo_test::bound_reads(fd, 120);
          zo_test::send_all(fd, request);
          sent.fetch_add(1);
          // Answered once its first byte is here: a long body takes its time to arrive.
          char first;
          // MSG_PEEK waits for the first byte but leaves it in the socket, so read_all below still
          // gets the answer from its beginning.
          if (::recv(fd, &first, 1, MSG_PEEK) == 1) answered.fetch_add(1);
          reads[static_cast<std::size_t>(i)] = zo_test::parse_answer(zo_test::read_all(fd));
          ::close(fd);
        });
      // Every request sent before health is asked.
      EXPECT_TRUE(zo_test::eventually([&] { return sent.load() == readers; }, 30));
      const zo_test::HttpAnswer health = s.get("/api/health");
      // Taken right after health has answered and before the joins: once the threads are joined
      // every read has been answered, and the count would say nothing about the order.
      const int answered_before_health = answered.load();
      for (auto& t : threads) t.join();
      EXPECT_EQ(health.status, 200u) << health.body;
      EXPECT_EQ(answered_before_health, 0) << "of " << readers;
      for (const auto& r : reads) EXPECT_EQ(r.status, route.status) << r.body.substr(0, 200);
      // Only the project route must return the record itself, so only its answer is held to a
      // minimum size. Over 10 MiB shows that the reads really carried the large record.
      if (std::string(route.path).empty()) {
        EXPECT_GT(reads[0].body.size(), std::size_t{10} << 20);
      }
    }
  }
}

// The key is given with its colon, as it stands in /proc/<pid>/status. VmRSS is the resident
// memory at the moment, VmHWM its highest value so far, which does not come down by itself when
// memory is freed.
long process_kib(pid_t pid, std::string_view key) { return zo_test::process_status_kib(std::to_string(pid), key); }

// Answers of one large record held at once share one text: the user's own record and one the service
// grew alike.
TEST(ApiProjects, ReadsOfALargeRecordInFlightShareOneReplyText) {
  struct Case {
    std::string name;
    std::function<void(zo_contracts::Project&)> grow;
    // Left empty in the table and filled in once the project is created, which is why the table is
    // not const.
    std::string id;
  };
  Case cases[] = {
      {"3,000 analysed assets", [](zo_contracts::Project& p) { zo_test::add_analysed_assets(p, 3000); }, {}},
      {"9,000 superseded plans", [](zo_contracts::Project& p) { zo_test::add_superseded_plans(p, 9000); }, {}},
  };
  Studio s;
  s.start();
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  ASSERT_TRUE(editor);
  // Both records are written before the pause, so a single wait settles the two of them. Writing
  // one inside the measuring loop would need a pause for each.
  for (auto& c : cases) {
    c.id = s.create_project(c.name);
    ASSERT_TRUE(
        zo_editor::project::update_project(*editor, c.id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
          c.grow(p);
          return {};
        }));
  }
  // A revision is kept for later readers once its times have settled.
  std::this_thread::sleep_for(zo_basics::settle_time + std::chrono::milliseconds(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This first read gives the text the held answers are compared with. It also comes before the
    // measurement, so the cost of reading and parsing the record for the first time is not counted
    // as growth.
    const std::string first = s.get("/api/projects/" + c.id).body;
    const auto text_kib = static_cast<long>(first.size() / 1024);
    ASSERT_GT(text_kib, 5 << 10);
    {
      // Writing 5 to clear_refs sets the peak back to the present resident size; otherwise the
      // peak of building the record's first answer would hide what the readers add. The flush
      // makes a refused write show in the stream at once, and the test is then skipped.
      std::ofstream reset(fmt::format("/proc/{}/clear_refs", s.pid));
      if (!(reset << "5" << std::flush)) GTEST_SKIP() << "the server's memory peak cannot be reset here";
    }
    const long before = process_kib(s.pid, "VmRSS:");
    ASSERT_GE(before, 0);
    // Readers that take the start of their answer and then stop reading: each answer is held whole
    // until it is sent.
    const std::string request = "GET /api/projects/" + c.id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(zo_test::kToken) + "\r\nConnection: close\r\n\r\n";
    std::vector<zo_basics::Fd> readers;
    // The sockets are kept in the vector so that all twelve answers are still unsent when the peak
    // is read. Letting one go earlier would let the server drop its answer.
    for (int i = 0; i < 12; ++i) readers.push_back(zo_test::stalled_client(s.port, request, true));
    const long growth = process_kib(s.pid, "VmHWM:") - before;
    // Twelve separate copies would add about twelve times the text. With a text of 6,000 KiB that
    // is 72,000 KiB against a limit of 12,000, so one shared text and some overhead fit, but a
    // copy for each reader does not.
    EXPECT_LT(growth, 2 * text_kib) << "KiB while 12 answers of " << text_kib << " KiB were held";
    for (auto& fd : readers) {
      zo_test::bound_reads(fd.get(), 60);
      // The stalled client has already taken the first twelve bytes of the answer, "HTTP/1.1 200",
      // so they are put back in front for the parser. The status is therefore supplied by the
      // test, and the comparison of the body is the real check.
      const auto rest = zo_test::parse_answer("HTTP/1.1 200" + zo_test::read_all(fd.get()));
      EXPECT_EQ(rest.body, first);
    }
  }
}

TEST(ApiProjects, Cycle) {
  Studio s;
  s.start();
  EXPECT_EQ(s.get("/api/projects").body, "[]");

  // Created in the opposite order to the one expected in the list, so an order of oldest first
  // would fail here.
  std::string b = s.create_project("b");
  std::string a = s.create_project("a");
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"a", "b"}));

  // The spaces around the name are dropped before it is stored: the answer, a fresh read of the
  // project and the list all have to show "trip" alone.
  auto renamed = s.send_json("PUT", "/api/projects/" + b + "/name", R"({"name":"  trip  "})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.json()["name"].as_string(), "trip");
  EXPECT_EQ(s.get("/api/projects/" + b).json()["name"].as_string(), "trip");
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"a", "trip"}));

  // Hidden: gone from the list, still readable, brought back by reopening its folder.
  auto hidden = s.send_json("DELETE", "/api/projects/" + b, R"({"permanent":false})");
  ASSERT_EQ(hidden.status, 200u) << hidden.body;
  EXPECT_EQ(hidden.body, R"({"ok":true})");
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.get("/api/projects/" + b).status, 200u);
  // The link carries the new name, so reopening through it also shows that the rename moved the
  // link and that hiding the project left it in place. The answer must lead back to the same id,
  // not to a new project.
  fs::path link = s.dir.path / "data/artifacts/by-name/trip";
  auto reopened = s.send_json("POST", "/api/projects/reopen", R"({"path":")" + link.string() + R"("})");
  ASSERT_EQ(reopened.status, 200u) << reopened.body;
  EXPECT_EQ(reopened.json()["id"].as_string(), b);
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"a", "trip"}));

  auto not_folder = s.send_json("POST", "/api/projects/reopen", R"({"path":")" + (s.dir.path / "nowhere").string() + R"("})");
  EXPECT_EQ(not_folder.status, 404u);
  EXPECT_EQ(not_folder.code(), "not_found");

  // Deleted: the project and its folders are gone.
  auto deleted = s.send_json("DELETE", "/api/projects/" + a, R"({"permanent":true})");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(s.get("/api/projects/" + a).status, 404u);
  EXPECT_FALSE(fs::exists(s.dir.path / "data/tasks" / a));
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"trip"}));

  // Even hiding needs a project that exists: after the permanent delete the same id is not_found,
  // not quietly accepted.
  auto gone = s.send_json("DELETE", "/api/projects/" + a, R"({"permanent":false})");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.code(), "not_found");
  // The form of an id is checked before it is looked up, so a dot gives invalid_id where a
  // well-formed unknown id gives not_found.
  EXPECT_EQ(s.get("/api/projects/bad.id").code(), "invalid_id");
}

TEST(ApiProjects, CreateChecksProfileBeforeName) {
  Studio s;
  s.start();
  struct Row {
    const char* label;
    std::string body;
    unsigned status;
    const char* code;
  };
  // The row with both wrong settles the order: a blank name and a width of 1919 together answer
  // invalid_profile, so the profile is checked first. A body without an output does not get as far
  // as either check and is an invalid_request.
  const Row rows[] = {
      {"blank name", std::string(R"({"name":"   ","output":)") + kProfile + "}", 400, "invalid_project"},
      {"no output", R"({"name":"x"})", 400, "invalid_request"},
      {"odd width", R"({"name":"x","output":{"width":1919,"height":1080,"frame_rate":{"num":30,"den":1}}})", 400,
       "invalid_profile"},
      {"both wrong", R"({"name":" ","output":{"width":1919,"height":1080,"frame_rate":{"num":30,"den":1}}})", 400,
       "invalid_profile"},
      {"zero rate", R"({"name":"x","output":{"width":2,"height":2,"frame_rate":{"num":0,"den":1}}})", 400,
       "invalid_profile"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = s.send_json("POST", "/api/projects", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code);
  }
  EXPECT_EQ(s.get("/api/projects").body, "[]");
}

TEST(ApiProjects, BusyProjectIsNotRemoved) {
  Studio s;
  s.start();
  std::string id = s.create_project("busy");
  // The stored status alone makes the project busy, since the server itself started nothing. The
  // refusal must come before anything is removed, hence the checks that the project and run files
  // are both still there.
  auto run = save_run(s, id, zo_contracts::RunStatus::running);

  auto busy = s.send_json("DELETE", "/api/projects/" + id, R"({"permanent":true})");
  EXPECT_EQ(busy.status, 409u) << busy.body;
  EXPECT_EQ(busy.code(), "project_busy");
  EXPECT_TRUE(fs::exists(s.dir.path / "data/tasks" / id / "project.json"));
  EXPECT_TRUE(fs::exists(s.dir.path / "data/runs" / run.id / "run.json"));

  // Saved under the same id, so the running record is replaced. A second, finished record beside
  // it would leave the project busy.
  run.status = zo_contracts::RunStatus::succeeded;
  ASSERT_TRUE(zo_observability::files::RunFiles::open(s.dir.path)->save_run(run));
  auto done = s.send_json("DELETE", "/api/projects/" + id, R"({"permanent":true})");
  EXPECT_EQ(done.status, 200u) << done.body;
  EXPECT_FALSE(fs::exists(s.dir.path / "data/tasks" / id));
  EXPECT_FALSE(fs::exists(s.dir.path / "data/runs" / run.id));
}

// The JSON body rules, on the rename route (RenameProject) and the create route (nested members).
TEST(ApiJson, Refusals) {
  Studio s;
  s.start();
  std::string id = s.create_project("json");
  std::string rename = "/api/projects/" + id + "/name";
  const std::string content = "Failed to deserialize the JSON body into the target type: ";
  struct Row {
    const char* label;
    std::string target;
    std::string content_type;  // "" sends none
    std::string body;
    unsigned status;
    std::string details_prefix;  // for refusals
  };
  // The rows run in order on one project, and each accepted rename leaves its name behind: n1, n2,
  // n3, then n4. The refused renames after that must change nothing, which the check for n4 at the
  // end shows. A new accepted rename row has to keep that last name in step.
  const Row rows[] = {
      {"no content type", rename, "", R"({"name":"n"})", 400, "Expected request with `Content-Type: application/json`"},
      {"text/plain", rename, "text/plain", R"({"name":"n"})", 400,
       "Expected request with `Content-Type: application/json`"},
      {"charset", rename, "application/json; charset=utf-8", R"({"name":"n1"})", 200, ""},
      {"vendor suffix", rename, "application/vnd.zorvane+json", R"({"name":"n2"})", 200, ""},
      {"trailing newline", rename, "application/json", "{\"name\":\"n3\"}\r\n\n", 200, ""},
      {"array form", rename, "application/json", R"(["n4"])", 200, ""},
      {"empty array", rename, "application/json", "[]", 400, content + "invalid length 0, expected struct RenameProject with 1 element"},
      {"second value", rename, "application/json", R"({"name":"n"} {})", 400,
       "Failed to parse the request body as JSON: "},
      {"empty body", rename, "application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"missing member", rename, "application/json", "{}", 400, content + "missing field `name`"},
      {"wrong type", rename, "application/json", R"({"name":5})", 400, content + "name: "},
      {"nested path", "/api/projects", "application/json",
       R"({"name":"x","output":{"width":"wide","height":2,"frame_rate":{"num":1,"den":1}}})", 400,
       content + "output.width: "},
      {"remove without permanent", "/api/projects/" + id, "application/json", "{}", 400,
       content + "missing field `permanent`"},
      {"remove without body", "/api/projects/" + id, "", "", 400,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The method follows from the target, as each of the three targets stands for one route:
    // rename is PUT, create is POST, and the project itself is DELETE.
    std::string method = row.target == rename ? "PUT" : row.target == "/api/projects" ? "POST" : "DELETE";
    auto r = s.request(method, row.target, row.body, row.content_type);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 400) {
      EXPECT_EQ(r.code(), "invalid_request");
      EXPECT_EQ(r.json()["message"].as_string(), "请求 JSON 或字段类型无效");
      // Only the start of the details is compared, because some rows leave out the position or the
      // reader's own wording that follows.
      EXPECT_TRUE(r.details().starts_with(row.details_prefix)) << r.details();
    }
  }
  EXPECT_EQ(s.get("/api/projects/" + id).json()["name"].as_string(), "n4");

  // One byte over 2 MiB (2,097,152). The body is nothing but spaces and would also fail as JSON,
  // so the expected message shows that the length is checked before the text is parsed.
  auto big = s.request("PUT", rename, std::string(2097153, ' '));
  EXPECT_EQ(big.status, 400u);
  EXPECT_TRUE(big.details().starts_with("Failed to buffer the request body: length limit exceeded")) << big.body;
  // The object is 15 characters long, and the spaces bring the body to exactly 2,097,152 bytes.
  // The limit is therefore inclusive, and white space after the value is accepted.
  auto limit = s.request("PUT", rename, R"({"name":"fits"})" + std::string(2097152 - 15, ' '));
  EXPECT_EQ(limit.status, 200u) << limit.body;
}

// One typed pass over the body: the reader's own error says whether the text or its shape is wrong.
TEST(ApiJson, RefusalsAreClassifiedByTheReader) {
  Studio s;
  s.start();
  std::string id = s.create_project("kinds");
  // Gives n opening and n closing brackets: valid JSON nested n deep, so only the depth or the
  // type can be at fault.
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Row {
    const char* label;
    const char* method;
    std::string target;
    std::string body;
    std::string details;  // "" for a body that is taken
  };
  // The column is where the reader gave up, counted from 1. In the known list, the nine characters
  // of {"paths": put the list at column 10 and its first element, a sequence where a string
  // belongs, at 11. In the free value, eight characters and 127 brackets make 135: with the object
  // itself that is the 128th level, where the recursion limit strikes. An unknown key is skipped
  // without that limit, so 500 levels pass. A duplicate is refused at the end of its second key,
  // before its value is read.
  const Row rows[] = {
      {"unknown key 500 deep", "POST", "/api/projects",
       std::string(R"({"name":"Deep","output":)") + kProfile + R"(,"junk":)" + nest(500) + "}", ""},
      {"known list 500 deep", "POST", "/api/projects/" + id + "/import", R"({"paths":)" + nest(500) + "}",
       shape + "paths[0]: invalid type: sequence, expected a string at line 1 column 11"},
      {"any value 500 deep", "POST", "/api/dialogs/media", R"({"kind":)" + nest(500) + "}",
       syntax + "recursion limit exceeded at line 1 column 135"},
      {"trailing characters", "POST", "/api/projects", R"(["Trip",[1920,1080,[30,1]],5])",
       syntax + "trailing characters at line 1 column 28"},
      {"trailing comma", "POST", "/api/projects", R"(["Trip",[1920,1080,[30,1]],])",
       syntax + "trailing comma at line 1 column 28"},
      {"bad escape", "PUT", "/api/projects/" + id + "/name", R"({"name":"a\x"})",
       syntax + "invalid escape at line 1 column 12"},
      {"missing field", "POST", "/api/projects", R"({"name":"x"})",
       shape + "missing field `output` at line 1 column 12"},
      {"duplicate field", "PUT", "/api/projects/" + id + "/name", R"({"name":"a","name":"b"})",
       shape + "duplicate field `name` at line 1 column 18"},
      {"wrong type", "POST", "/api/projects",
       R"({"name":"x","output":{"width":"wide","height":2,"frame_rate":[1,1]}})",
       shape + "output.width: invalid type: string \"wide\", expected u32 at line 1 column 36"},
      {"wrong element", "POST", "/api/projects/" + id + "/import", R"({"paths":["a",5]})",
       shape + "paths[1]: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"unknown variant", "PUT", "/api/projects/" + id + "/timeline/restore", R"({"bgm":{"source":"tape"}})",
       shape + "bgm.source: unknown variant `tape`, expected `douyin` or `file` at line 1 column 23"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = s.send_json(row.method, row.target, row.body);
    if (row.details.empty()) {
      EXPECT_EQ(r.status, 200u) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.code(), "invalid_request");
    // Compared whole, position included, so a change in the reader's wording or in the point where
    // it stops fails here.
    EXPECT_EQ(r.details(), row.details);
  }
  // Of the create rows only the deep one was taken. The name "kinds" is unchanged, so neither the
  // bad escape nor the duplicate key renamed the project with what had been read up to then.
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"Deep", "kinds"}));
  EXPECT_EQ(s.get("/api/projects/" + id).json()["name"].as_string(), "kinds");
}

TEST(ApiRuns, ReadStopAndActive) {
  Studio s;
  s.start();
  std::string id = s.create_project("runs");

  auto health = s.get("/api/health");
  // The whole body is compared, so this text has to change together with the server's version.
  EXPECT_EQ(health.body, R"({"ok":true,"version":"0.2.0"})");

  struct Row {
    const char* label;
    std::string method, target;
    unsigned status;
    const char* code;
  };
  // Stopping an unknown run is 409, not 404: the stop route answers run_not_stoppable for any id
  // without a registered flag, whether or not there is a record of it.
  const Row rows[] = {
      {"id with a dot", "GET", "/api/runs/a.b", 400, "invalid_id"},
      {"unknown run", "GET", "/api/runs/0f3c9d2e-unknown", 404, "not_found"},
      {"stop unknown", "POST", "/api/runs/0f3c9d2e-unknown/stop", 409, "run_not_stoppable"},
      {"active of unknown project", "GET", "/api/projects/nope/runs/active", 404, "not_found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = s.request(row.method, row.target);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code);
  }

  // No active run is a successful answer with the JSON value null, unlike an unknown project,
  // which is 404 in the table above.
  EXPECT_EQ(s.get("/api/projects/" + id + "/runs/active").body, "null");
  auto run = save_run(s, id, zo_contracts::RunStatus::running);
  auto active = s.get("/api/projects/" + id + "/runs/active");
  ASSERT_EQ(active.status, 200u);
  EXPECT_EQ(active.json()["id"].as_string(), run.id);
  auto read = s.get("/api/runs/" + run.id);
  ASSERT_EQ(read.status, 200u);
  EXPECT_EQ(read.json()["status"].as_string(), "running");
  // A running run whose job registered no flag cannot be stopped.
  auto stop = s.request("POST", "/api/runs/" + run.id + "/stop");
  EXPECT_EQ(stop.status, 409u);
  EXPECT_EQ(stop.code(), "run_not_stoppable");
}

// The project record's timeline as stored.
zo_contracts::Project stored(const Studio& s, const std::string& id) {
  // Reads the record from the disk with an editor of its own, so the tests see what was stored and
  // not what the server says. A failed load is reported and gives an empty project, so the
  // caller's comparisons go on against default values.
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  EXPECT_TRUE(editor);
  auto p = editor->load(id);
  EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
  return p ? *p : zo_contracts::Project{};
}

std::string timeline_body(const std::string& project, std::uint32_t version) {
  // The version is the one the client last saw. A save is taken only if it equals the stored one,
  // and the stored timeline then moves up by one: sending 0 on a new project stores version 1.
  return R"({"project_id":")" + project + R"(","version":)" + std::to_string(version) + R"(,"output":)" + kProfile +
         R"(,"clips":[],"original_audio_muted":false})";
}

TEST(ApiTimeline, SaveAndVersionConflict) {
  Studio s;
  s.start();
  std::string id = s.create_project("timeline");
  std::string other = s.create_project("other");
  std::string target = "/api/projects/" + id + "/timeline";

  auto saved = s.send_json("PUT", target, timeline_body(id, 0));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.json()["timeline"]["version"].as_u64(), 1u);

  // The file's bytes are kept to show that a refused save does not write at all, not even the same
  // content in another form.
  std::string before = zo_test::read_text(s.dir.path / "data/tasks" / id / "project.json");
  auto conflict = s.send_json("PUT", target, timeline_body(id, 0));
  EXPECT_EQ(conflict.status, 409u) << conflict.body;
  EXPECT_EQ(conflict.code(), "version_conflict");
  EXPECT_EQ(zo_test::read_text(s.dir.path / "data/tasks" / id / "project.json"), before);

  // Version 1 is the current one, so the foreign project id is the only thing wrong and the answer
  // cannot be a version conflict.
  auto foreign = s.send_json("PUT", target, timeline_body(other, 1));
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(foreign.code(), "invalid_timeline");
  EXPECT_EQ(foreign.json()["message"].as_string(), "时间线属于其他项目");

  auto restored = s.send_json("PUT", target + "/restore", R"({"timeline":)" + timeline_body(id, 1) + "}");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(restored.json()["timeline"]["version"].as_u64(), 2u);
  // The same body a second time: it was right while version 1 was stored, but the restore made
  // that 2. Restoring thus follows the same version rule as saving and does not overwrite newer
  // work.
  auto stale = s.send_json("PUT", target + "/restore", R"({"timeline":)" + timeline_body(id, 1) + "}");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stored(s, id).timeline.version, 2u);
}

// Records the confirmed plan "plan-run" in `plan_dir`, which applied timeline version 1.
void add_confirmed_plan(const Studio& s, const zo_editor::project::Editor& editor, const std::string& id,
                        const std::string& plan_dir) {
  // Loads the whole record, adds the plan and writes it back, so no request that changes the
  // project may run meanwhile or its change would be overwritten. A failed assertion here only
  // returns from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  zo_contracts::Project p = stored(s, id);
  zo_contracts::creative::PlanRecord plan;
  plan.run_id = "plan-run";
  plan.status = zo_contracts::creative::PlanStatus::confirmed;
  plan.script_path = plan_dir + "/script.json";
  // Callers save the timeline once beforehand, which takes it from version 0 to 1, so this version
  // is one the project has really had.
  plan.applied_timeline_version = 1;
  p.plans.push_back(plan);
  ASSERT_TRUE(editor.write_json(*editor.task_path(id), p));
}

// Fault: a saved or restored timeline left the active plan's copy as it was confirmed.
TEST(ApiTimeline, SaveAndRestoreRefreshTheActivePlansTimeline) {
  Studio s;
  s.start();
  std::string id = s.create_project("mirror");
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  ASSERT_TRUE(editor);
  std::string target = "/api/projects/" + id + "/timeline";
  ASSERT_EQ(s.send_json("PUT", target, timeline_body(id, 0)).status, 200u);

  std::string plan_dir = "data/artifacts/" + id + "/plans/plan-run";
  fs::create_directories(s.dir.path / plan_dir);
  ASSERT_NO_FATAL_FAILURE(add_confirmed_plan(s, *editor, id, plan_dir));

  const fs::path copy = s.dir.path / plan_dir / "current-timeline.json";
  // Reads the file anew on each call, so every check sees the copy as the latest request left it.
  auto copied = [&] {
    auto timeline = zo_contracts::from_json<zo_contracts::Timeline>(zo_test::read_text(copy));
    EXPECT_TRUE(timeline) << zo_test::read_text(copy);
    return timeline ? *timeline : zo_contracts::Timeline{};
  };
  // The plan was added without touching the timeline, so version 1 is still current and this save
  // makes it 2. The copy did not exist before; the save has to create it.
  ASSERT_EQ(s.send_json("PUT", target, timeline_body(id, 1)).status, 200u);
  ASSERT_TRUE(fs::is_regular_file(copy));
  EXPECT_EQ(copied().version, 2u);
  EXPECT_EQ(copied(), stored(s, id).timeline);

  auto restored = s.send_json("PUT", target + "/restore", R"({"timeline":)" + timeline_body(id, 2) + "}");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(copied().version, 3u);
  EXPECT_EQ(copied(), stored(s, id).timeline);
}

TEST(ApiTimeline, EditsAfterTheConfirmedPlanAreRecorded) {
  Studio s;
  s.start();
  std::string id = s.create_project("plan");
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  ASSERT_TRUE(editor);
  auto memory = zo_memory::Interactions::open(s.dir.path, id);
  ASSERT_TRUE(memory);
  std::string target = "/api/projects/" + id + "/timeline";

  // No confirmed plan: nothing is recorded.
  ASSERT_EQ(s.send_json("PUT", target, timeline_body(id, 0)).status, 200u);
  EXPECT_TRUE(memory->read().empty());

  // A confirmed plan that applied a timeline of one clip.
  std::string plan_dir = "data/artifacts/" + id + "/plans/plan-run";
  // Loaded before the plan is added and used only for its output profile, so it does not matter
  // that it is out of date afterwards.
  const zo_contracts::Project p = stored(s, id);
  ASSERT_NO_FATAL_FAILURE(add_confirmed_plan(s, *editor, id, plan_dir));

  // The applied file is missing: the save still succeeds, nothing is recorded.
  ASSERT_EQ(s.send_json("PUT", target, timeline_body(id, 1)).status, 200u);
  EXPECT_TRUE(memory->read().empty());

  // The applied timeline has one clip while the saved ones have none, so the difference is exactly
  // one removed clip: removed 1, added 0, trimmed 0, reordered 0, the numbers of the expected
  // summary.
  zo_contracts::Timeline applied;
  applied.project_id = id;
  applied.output = p.timeline.output;
  zo_contracts::Clip clip;
  clip.id = "clip-1";
  clip.asset_id = "asset-1";
  clip.source_out_us = 1000000;
  applied.clips.push_back(clip);
  fs::create_directories(s.dir.path / plan_dir);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the next request reads it.
  std::ofstream(s.dir.path / plan_dir / "applied-timeline.json") << *zo_contracts::to_json(applied);

  auto saved = s.send_json("PUT", target, timeline_body(id, 2));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto events = memory->read();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, zo_contracts::memory::InteractionKind::timeline_edited_after_plan);
  EXPECT_EQ(events[0].run_id, std::optional<std::string>("plan-run"));
  EXPECT_EQ(events[0].summary, "删除 1 个、新增 0 个、修剪 0 个、调整顺序 0 个镜头");
  EXPECT_EQ(events[0].data["removed"], zo_contracts::json::Value(zo_contracts::json::Array{"clip-1"}));

  // A damaged applied file: saved, nothing more recorded.
  std::ofstream(s.dir.path / plan_dir / "applied-timeline.json") << "{broken";
  ASSERT_EQ(s.send_json("PUT", target, timeline_body(id, 3)).status, 200u);
  EXPECT_EQ(memory->read().size(), 1u);
}

// Fault: a save read the confirmed plan's applied timeline and the interaction log whole, however
// large the service had written them, and logged a diff as large as the timelines.
TEST(ApiTimeline, SavesBesideLargeServiceFilesLogBoundedDiffs) {
  Studio s;
  s.start();
  std::string id = s.create_project("large");
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  ASSERT_TRUE(editor);
  auto memory = zo_memory::Interactions::open(s.dir.path, id);
  ASSERT_TRUE(memory);
  const std::string target = "/api/projects/" + id + "/timeline";
  ASSERT_EQ(s.send_json("PUT", target, timeline_body(id, 0)).status, 200u);
  const std::string plan_dir = "data/artifacts/" + id + "/plans/plan-run";
  fs::create_directories(s.dir.path / plan_dir);
  ASSERT_NO_FATAL_FAILURE(add_confirmed_plan(s, *editor, id, plan_dir));
  const zo_contracts::Project p = stored(s, id);

  // An applied timeline of `clips` clips, written as the service would.
  auto write_applied = [&](std::size_t clips) {
    zo_contracts::Timeline applied;
    applied.project_id = id;
    applied.output = p.timeline.output;
    // The timeline is serialized with no clips and the list is spliced into the text, which avoids
    // building a million clip objects in the test.
    std::string text = *zo_contracts::to_json(applied);
    zo_contracts::Clip clip;
    clip.id = "@";
    clip.asset_id = "asset-1";
    clip.source_out_us = 1000000;
    const std::string one = *zo_contracts::to_json(clip);
    // The id "@" marks the place to fill in. With its quotes it is three characters, so each clip
    // is the text before the mark, its own quoted id, and the text from mark + 3 on.
    const auto mark = one.find("\"@\"");
    std::string list;
    for (std::size_t i = 0; i < clips; ++i) {
      if (i) list += ',';
      list.append(one, 0, mark).append("\"clip-" + std::to_string(i) + "\"").append(one, mark + 3);
    }
    const auto empty = text.find("\"clips\":[]");
    ASSERT_NE(empty, std::string::npos) << text;
    // The ten characters replaced are "clips":[] exactly. The assertion above catches a serializer
    // that writes an empty list in another way.
    text.replace(empty, 10, "\"clips\":[" + list + "]");
    std::ofstream(s.dir.path / plan_dir / "applied-timeline.json") << text;
  };
  // A log of `lines` lines of the service's merge.
  auto write_log = [&](std::size_t lines) {
    // Truncating starts each row with a log of its own, and zero lines leave an empty file, so
    // nothing recorded for an earlier row is measured again.
    std::ofstream out(memory->path(), std::ios::trunc);
    for (std::size_t i = 0; i < lines; ++i)
      out << R"({"at_ms":)" << i << R"(,"kind":"exported","run_id":"r)" << i << R"(","summary":"s","data":null})"
          << '\n';
  };
  auto log_size = [&] {
    std::error_code ec;
    auto n = fs::file_size(memory->path(), ec);
    return ec ? std::uintmax_t{0} : n;
  };

  struct Row {
    const char* name;
    std::size_t applied_clips;
    std::size_t log_lines;
    bool recorded;  // whether the save logs its diff
  };
  // The three rows cover a long log, an applied timeline too large to be compared, and one that is
  // compared but whose diff must be cut short. In the second the save still succeeds and simply
  // records nothing.
  const Row rows[] = {
      // First, while the server's peak memory is still its own.
      {"a log of a million lines", 1, 1'000'000, true},
      {"an applied timeline of a million clips", 1'000'000, 0, false},
      {"an applied timeline of 20,000 clips", 20'000, 0, true},
  };
  // The first save above stored version 1, and each row's save moves it up by one, so the rows
  // send 1, 2 and 3.
  std::uint32_t version = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(write_applied(row.applied_clips));
    write_log(row.log_lines);
    const auto before = log_size();
    const long peak_before = process_kib(s.pid, "VmHWM:");
    auto saved = s.send_json("PUT", target, timeline_body(id, version++));
    ASSERT_EQ(saved.status, 200u) << saved.body;
    // The sizes are unsigned, so a log that had shrunk would give a huge number and fail the limit
    // below.
    const auto grown = log_size() - before;
    // 80 KiB is 81,920 bytes. The ids of 20,000 clips alone, with quotes and commas, would take
    // about 249,000, so an uncut diff cannot pass.
    EXPECT_LE(grown, 80u * 1024) << grown;
    if (!row.recorded) {
      EXPECT_EQ(grown, 0u);
      continue;
    }
    EXPECT_GT(grown, 0u);
    // The log is read only at its tail; the server's memory grows far less than the log.
    const long peak_after = process_kib(s.pid, "VmHWM:");
    // Only the row with the long log is measured. Its million lines come to about 80 MB while the
    // limit is 32 MiB (32 * 1024 KiB), so loading the log whole would show. The second figure is
    // taken before the test reads the log, which happens in its own process anyway.
    if (row.log_lines && peak_before > 0 && peak_after > 0) {
      EXPECT_LT(peak_after - peak_before, 32 * 1024);
    }
    auto events = memory->read();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.kind, zo_contracts::memory::InteractionKind::timeline_edited_after_plan);
    EXPECT_EQ(last.summary, fmt::format("删除 {} 个、新增 0 个、修剪 0 个、调整顺序 0 个镜头", row.applied_clips));
    // The list of ids stops at 1,000, but the summary above still gives the full count: for 20,000
    // removed clips it says 20,000. The ids kept are the first ones, starting with clip-0.
    EXPECT_LE(last.data["removed"].as_array().size(), std::min<std::size_t>(row.applied_clips, 1000));
    EXPECT_EQ(last.data["removed"].as_array().front(), zo_contracts::json::Value("clip-0"));
  }
}

}  // namespace

namespace {

// The stop route against a registered flag, in process: a running export or analysis holds one.
TEST(ApiRuns, StopSetsARegisteredFlag) {
  zo_test::TempDir root;
  zo_test::write_paths(root.path);
  auto state = zo_studio::AppState::make(root.path);
  ASSERT_TRUE(state) << state.error().to_string();
  auto stop = [&](const std::string& run) {
    zo_studio::Request req;
    req.method = zo_studio::Method::post;
    req.params = {{"id", run}};
    zo_studio::Response out;
    // The answer is handed to a callback that fills a local variable, so this helper relies on
    // stop_run answering before it returns.
    zo_studio::stop_run(req, *state, [&](zo_studio::Response r) { out = std::move(r); });
    return out;
  };
  zo_studio::StopFlag flag = zo_studio::new_stop_flag();
  {
    // The registration lasts until the end of this block. Inside it the run can be stopped; once
    // it is gone the same id is answered like a run that was never registered.
    zo_studio::StopRegistration registered(state->stops, "export-run", flag);
    auto first = stop("export-run");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"stopping":true})");
    EXPECT_TRUE(flag->load());
    // A second stop of the same run gets the same answer, so a client may repeat it. The next line
    // shows that a flag counts only for the run it was registered under.
    EXPECT_EQ(stop("export-run").body, R"({"stopping":true})");
    EXPECT_EQ(stop("other-run").status, 409u);
  }
  auto ended = stop("export-run");
  EXPECT_EQ(ended.status, 409u);
  EXPECT_EQ(ended.body, R"({"code":"run_not_stoppable","message":"这个任务已结束或不能停止","details":null})");
}

}  // namespace
