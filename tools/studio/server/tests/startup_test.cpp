// The executable as the launcher sees it: command line, ready file, banner, guard, shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "test_support.hpp"
#include "zo_test/address_space_limit.hpp"
#include "zo_test/ports.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_studio/startup.hpp"

// Drives the real zo-studio executable as a child process and judges it from outside: exit status,
// captured stdout and stderr, the ready file, HTTP answers and what is left in the data root. Most
// tests prepare a temporary root, start the server on port 0, wait for the ready file to learn the
// port, then send a signal and check the exit status. The ready file is also the mark that startup
// work is over, so tests that look at cleaned or rewritten files wait for it first. Two tests call
// the listener's bind function in process instead, to look at its error values directly.
extern char** environ;

namespace {

using zo_test::TempDir;

// Owns one server process and its data root. `status` stays empty until wait() has reaped the
// child, and the destructor relies on that to know whether there is still a process to end. A test
// may also set `pid` itself when it starts the server through a shell.
struct Studio {
  TempDir dir;  // data root, with out/err/ready files
  pid_t pid = -1;
  std::optional<int> status;

  // The paths settings are written before any start, so a test can still remove or replace them,
  // or plant files in the root, between construction and start().
  Studio() { zo_test::write_paths(dir.path); }
  ~Studio() {
    // A test that stops early leaves its server running, so it is killed and reaped here, before
    // the member `dir` is destroyed. Once `status` is set the pid has been reaped and the system
    // may give it to another process, so it must not be signalled.
    if (pid > 0 && !status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The executable's path goes first as argv[0], then the test's arguments. The ASSERT returns
  // only from this function, not from the calling test; a failed spawn leaves a pid that is not
  // positive, which the destructor skips.
  void start(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    std::vector<std::string> argv = {ZO_STUDIO_EXE};
    for (auto& a : args) argv.push_back(a);
    pid = zo_test::spawn_studio(dir.path, argv, env_extra, {}, true);
    ASSERT_GT(pid, 0);
  }

  // Waits for the process to end (up to `seconds`); its exit status, or none.
  std::optional<int> wait(int seconds = 15) {
    // A child can be reaped only once, so the first result is kept and later calls return it
    // without another waitpid.
    if (status) return status;
    zo_test::eventually(
        [&] {
          int st = 0;
          // waitpid with WNOHANG returns 0 while the child runs, so the status is filled only on
          // the poll that reaps it. An exit gives its code, a death by signal gives 128 plus the
          // signal as a shell reports it: SIGKILL, 9, becomes 137. No expected exit status in
          // these tests is that high, so a crash is not taken for an orderly end.
          if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status.has_value();
        },
        seconds);
    return status;
  }

  std::string out() const { return zo_test::read_text(dir.path / "out"); }
  std::string err() const { return zo_test::read_text(dir.path / "err"); }
  std::filesystem::path ready() const { return dir.path / "ready.json"; }

  // The port from the ready file once it is there.
  std::uint16_t port() {
    // Several tests call this only to wait until the server is up. A file that does not parse
    // gives 0 as well as a failed expectation, which is why callers that go on to use the port
    // compare it with 0.
    EXPECT_TRUE(zo_test::eventually([&] { return std::filesystem::exists(ready()); }));
    auto v = zo_contracts::json::parse_value(zo_test::read_text(ready()));
    EXPECT_TRUE(v);
    return v ? static_cast<std::uint16_t>((*v)["port"].as_u64()) : 0;
  }
  std::string token() {
    std::string o = out();
    auto at = o.find("?t=");
    if (at == std::string::npos) return "";
    // Takes the text between "?t=" and the end of that line. With "?t=abc" at position 10 the
    // newline is at 16, so the length is 16 - 10 - 3 = 3. Without a newline the length is huge and
    // substr stops at the end of the text, so a caller must wait for the whole line first.
    return o.substr(at + 3, o.find('\n', at) - at - 3);
  }
};

// One request on a fresh connection; the whole answer as text ("" when nothing listens).
std::string http(std::uint16_t port, const std::string& request) {
  return zo_test::http_exchange(port, request).value_or("");
}

// `headers` is put in between Host and Connection as it stands, so each header passed must end
// with its own "\r\n"; a missing one would join two headers into one line.
std::string get(std::uint16_t port, const std::string& target, const std::string& headers = "") {
  return http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
}

using Taken = zo_test::HeldPort;

const std::string kToken = "launcher-token";

}  // namespace

TEST(Startup, PortZeroShowsTheRealPortAndSigtermExitsZero) {
  Studio s;
  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()});
  std::uint16_t port = s.port();
  ASSERT_NE(port, 0);
  std::string ready = zo_test::read_text(s.ready());
  // Compared as a whole, so the launcher can count on these two fields, in this order, with no
  // newline after them. The pid is the one the spawn returned, so it belongs to the server itself.
  EXPECT_EQ(ready, "{\"pid\":" + std::to_string(s.pid) + ",\"port\":" + std::to_string(port) + "}");
  EXPECT_FALSE(std::filesystem::exists(s.dir.path / "ready.tmp"));
  // The ready file may be seen before the banner has been written out, so the test waits for a
  // newline after "Open:". While "Open:" is absent the inner find gives npos, and a search from
  // npos finds nothing, so the poll goes on. Reading the token sooner could cut it short.
  ASSERT_TRUE(zo_test::eventually([&] { return s.out().find("\n", s.out().find("Open:")) != std::string::npos; }));
  std::string out = s.out();
  EXPECT_TRUE(out.starts_with("Zorvane Studio: http://127.0.0.1:" + std::to_string(port) + "\n")) << out;

  // A token was made because none was given: the printed entry URL works, nothing else does.
  std::string token = s.token();
  ASSERT_EQ(token.size(), 64u);
  // The same path is asked for without credentials and, below, with the bearer token, so the token
  // alone makes the difference between 401 and 200.
  EXPECT_NE(get(port, "/api/health").find("401 Unauthorized"), std::string::npos);
  std::string entered = get(port, "/?t=" + token);
  EXPECT_NE(entered.find("303 See Other"), std::string::npos) << entered;
  EXPECT_EQ(entered.find(token), std::string::npos);  // the cookie does not carry the token
  std::string health = get(port, "/api/health", "Authorization: Bearer " + token + "\r\n");
  EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"ok":true,"version":"0.2.0"})"), std::string::npos);
  std::string head = http(port, "HEAD /api/health HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                                    "\r\nConnection: close\r\n\r\n");
  // HEAD must announce the length GET would send and then send no body. The health text
  // {"ok":true,"version":"0.2.0"} has 29 characters, so a version of another length changes this
  // number too. An answer that ends with the blank line has nothing after its headers.
  EXPECT_NE(head.find("Content-Length: 29"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  // Read after the exit, so it covers all the server wrote to stderr, its shutdown included.
  EXPECT_EQ(s.err().find(token), std::string::npos);
}

TEST(Startup, GivenTokenIsUsedAndNotPrinted) {
  Studio s;
  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()}, {"ZORVANE_TOKEN=" + kToken});
  std::uint16_t port = s.port();
  EXPECT_NE(get(port, "/api/health", "Authorization: Bearer " + kToken + "\r\n").find("200 OK"), std::string::npos);
  // The token is right and only the Host header is foreign, so the 403 comes from the host check:
  // a valid token does not make up for a wrong host.
  std::string foreign = http(port, "GET /api/health HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " + kToken +
                                       "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(foreign.find("403 Forbidden"), std::string::npos) << foreign;
  // The guard stands in front of the static interface too: /api is the HTML refusal.
  std::string page = get(port, "/api");
  EXPECT_NE(page.find("401"), std::string::npos);
  EXPECT_NE(page.find("text/html; charset=utf-8"), std::string::npos);
  kill(s.pid, SIGINT);
  EXPECT_EQ(s.wait(), 0);
  // Both checks on stdout come after the exit, when nothing more can be printed. A token the
  // launcher gave is already known to it, so no entry URL is shown.
  EXPECT_EQ(s.out().find(kToken), std::string::npos);
  EXPECT_EQ(s.out().find("Open:"), std::string::npos);
}

TEST(Startup, PortTakenWithoutFallbackFails) {
  // The port stays held until the end of the test, so the server finds it taken at whatever moment
  // it binds.
  Taken taken;
  ASSERT_TRUE(taken.ok());
  Studio s;
  s.start({"--listen", "127.0.0.1:" + std::to_string(taken.port), "--ready-file", s.ready().string()});
  EXPECT_EQ(s.wait(), 1);
  EXPECT_TRUE(s.err().starts_with("Error: ")) << s.err();
  EXPECT_NE(s.err().find("address in use"), std::string::npos) << s.err();
  EXPECT_NE(s.err().find("cannot listen on 127.0.0.1:" + std::to_string(taken.port)), std::string::npos) << s.err();
  EXPECT_NE(s.err().find("--port-fallback"), std::string::npos) << s.err();
  // A launcher waits for the ready file to learn the port, so a failed start must leave none, and
  // no banner that names an address nobody serves.
  EXPECT_TRUE(s.out().empty());
  EXPECT_FALSE(std::filesystem::exists(s.ready()));
}

namespace {

// The fallback's two ends, each from a run of held ports outside the system's ephemeral range.
void expect_a_next_port() {
  // `held` must live until the server has bound, or the first port would be free again. The ASSERT
  // below ends only this helper, so a caller carries on after a failure here.
  auto held = zo_test::hold_port_run(1);
  ASSERT_EQ(held.size(), 1u);
  std::uint16_t p = held[0]->port;
  Studio s;
  s.start({"--listen", "127.0.0.1:" + std::to_string(p), "--port-fallback", "--ready-file", s.ready().string()});
  std::uint16_t port = s.port();
  // The next port, unless something else on this machine holds it meanwhile.
  EXPECT_GT(port, p);
  // The fallback tries the twenty ports after the requested one. For p = 20000 that is 20001 to
  // 20020, and the check accepts each of them because another process may hold some.
  EXPECT_LE(port, p + 20);
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

void expect_a_system_port_past_twenty() {
  // Twenty-one ports are the requested one and all twenty that the fallback tries after it: for p
  // = 20000, 20000 to 20020. With one fewer held, the last try could succeed and the system's
  // choice would never be reached.
  auto held = zo_test::hold_port_run(21);
  ASSERT_EQ(held.size(), 21u);
  std::uint16_t p = held[0]->port;
  Studio s;
  s.start({"--listen", "127.0.0.1:" + std::to_string(p), "--port-fallback", "--ready-file", s.ready().string()});
  std::uint16_t port = s.port();
  EXPECT_NE(port, 0);
  // The system may choose a port on either side of the held run, so only the run itself, p to p +
  // 20, is ruled out.
  EXPECT_TRUE(port < p || port > p + 20) << port;
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

}  // namespace

TEST(Startup, PortTakenWithFallbackTakesANextPort) { expect_a_next_port(); }

TEST(Startup, TwentyNextPortsTakenGivesASystemPort) { expect_a_system_port_past_twenty(); }

TEST(Startup, PortsHoldWhileThousandsOfLoopbackConnectionsSitInTimeWait) {
  // What a load test of the machine leaves for a minute: the ephemeral range riddled.
  zo_test::TimeWaitConnections busy(9000);
  // Fewer connections than asked for would make the cases below run under a lighter load than the
  // test's name promises, so it stops here.
  ASSERT_EQ(busy.made, 9000u);
  {
    // The helpers report failures at their own lines, which the plain fallback tests share; the
    // trace tells which case was running.
    SCOPED_TRACE("port taken, the next one free");
    expect_a_next_port();
  }
  {
    SCOPED_TRACE("twenty next ports taken");
    expect_a_system_port_past_twenty();
  }
  {
    SCOPED_TRACE("port 0");
    Studio s;
    s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()});
    EXPECT_NE(s.port(), 0);
    kill(s.pid, SIGTERM);
    EXPECT_EQ(s.wait(), 0);
  }
}

TEST(Startup, LastPortTakenTriesItOnceMoreThenASystemPort) {
  // 65535 is the highest port number, so no next port exists to try, and the fallback has to come
  // to a port of the system's choice without counting past the range.
  Taken last(65535);
  if (!last.ok()) GTEST_SKIP() << "port 65535 is in use here";
  auto l = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("127.0.0.1:65535"), true);
  ASSERT_TRUE(l);
  EXPECT_NE(l->bound.port, 65535);
  EXPECT_NE(l->bound.port, 0);
  close(l->fd);
  // The same bind with the fallback off must fail with address in use. That also shows that the
  // port was still held, so the success above did come from the fallback.
  auto off = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("127.0.0.1:65535"), false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), std::errc::address_in_use);
}

TEST(Startup, OtherBindFailureIsNotRetried) {
  // An address this machine does not have: the bind fails at once, no packet is sent.
  auto l = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("192.0.2.1:4317"), true);
  // The fallback is on in this call, yet the error comes back unchanged: an address that does not
  // exist here would fail on another port just the same.
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), std::errc::address_not_available);
  EXPECT_NE(zo_studio::os_error_text(l.error()).find("address not available"), std::string::npos);
}

TEST(Startup, UsageErrorsExitTwo) {
  // In turn: a host name where an IP address is needed, an address without a port, an unknown
  // option, a stray argument, an option without its value, and a short option that is not
  // accepted.
  std::vector<std::vector<std::string>> rows = {
      {"--listen", "localhost:4317"}, {"--listen", "127.0.0.1"}, {"--bogus"}, {"extra"}, {"--root"}, {"-r", "."},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Studio s;
    s.start(args);
    // A row that was accepted would start a server that does not end by itself. The wait then
    // gives no status after 15 seconds, the expectation fails and the destructor kills the
    // process.
    EXPECT_EQ(s.wait(), 2);
    EXPECT_FALSE(s.err().empty());
    EXPECT_TRUE(s.out().empty());
  }
  Studio help;
  help.start({"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("--port-fallback"), std::string::npos);
  EXPECT_NE(help.out().find("READY_FILE"), std::string::npos);
  // The listen address's form, and the environment the studio reads.
  for (std::string text : {"IP:PORT", "ZORVANE_FFMPEG", "ZORVANE_GEOCODE_URL", "ZO_NO_GEOCODE", "ZORVANE_CONFIG_DIR",
                           "ZORVANE_PROVIDER_KEPT_BYTES", "ZORVANE_PROVIDER_SETTINGS_LIMIT_MS"})
    EXPECT_NE(help.out().find(text), std::string::npos) << text;
  // The parent watch says what it watches on this platform.
  EXPECT_NE(help.out().find("runs the server as its child"), std::string::npos) << help.out();
  EXPECT_EQ(help.out().find("Mac"), std::string::npos) << help.out();
}

TEST(Startup, StateFailuresExitOneNamingTheFileAndWhatToPass) {
  // The English line first, then the error line itself.
  struct Row {
    std::string name;
    std::optional<std::string> paths;  // config/paths.json; none: no such file
    std::vector<std::string> args;
    std::vector<std::string> hint;  // texts of the first line
    std::vector<std::string> error;  // texts of the second line
  };
  const std::vector<Row> rows = {
      {"no data root", "", {"--root", "missing-root"}, {"missing-root", "--root"}, {"ToolError { code: \"io_error\""}},
      {"no settings", std::nullopt, {}, {"config/paths.json is missing", "--resources"}, {"io_error"}},
      {"settings without runs",
       R"({"tasks":"data/tasks","artifacts":"data/artifacts","inbox":"data/inbox"})",
       {},
       {"config/paths.json cannot be read", "--resources"},
       {"invalid_json", "runs"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Studio s;
    // Three cases: no value removes the settings file, an empty string leaves the one the
    // constructor wrote, and other text replaces it. The "no data root" row uses the empty string
    // because its fault lies in --root, not in the settings.
    if (!row.paths) std::filesystem::remove(s.dir.path / "config/paths.json");
    else if (!row.paths->empty()) s.dir.write("config/paths.json", *row.paths);
    std::vector<std::string> args = row.args;
    for (std::string a : {"--listen", "127.0.0.1:0", "--ready-file"}) args.push_back(a);
    args.push_back(s.ready().string());
    s.start(args);
    EXPECT_EQ(s.wait(), 1);
    std::string err = s.err();
    auto first_end = err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << err;
    // The two lines are checked apart, so a hint that turned up only in the error line, or an
    // error text only in the hint, would not pass. Without a first newline there is nothing to
    // split, and the ASSERT before this ends the test.
    std::string first = err.substr(0, first_end), second = err.substr(first_end + 1);
    EXPECT_TRUE(first.starts_with("zo-studio: ")) << err;
    for (const auto& text : row.hint) EXPECT_NE(first.find(text), std::string::npos) << text << "\n" << err;
    EXPECT_TRUE(second.starts_with("Error: ")) << err;
    for (const auto& text : row.error) EXPECT_NE(second.find(text), std::string::npos) << text << "\n" << err;
    EXPECT_FALSE(std::filesystem::exists(s.ready()));
  }
}

TEST(Startup, UnfinishedRunsAreMarkedInterrupted) {
  Studio s;
  // A run recorded as running before any server has started: what a server that ended in the
  // middle of an import leaves on disk.
  s.dir.write("data/runs/r1/run.json",
              R"({"id":"r1","task_id":"p","operation":"import","status":"running","stage":"x","progress":0.5,)"
              R"("started_ms":1,"updated_ms":2,"elapsed_ms":0,"result":null,"error":null,"steps":[]})");
  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()});
  // The port is not needed. The call waits for the ready file, by which time the record must have
  // been rewritten.
  s.port();
  std::string run = zo_test::read_text(s.dir.path / "data/runs/r1/run.json");
  EXPECT_NE(run.find("\"interrupted\""), std::string::npos) << run;
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

TEST(Startup, UnfinishedWritesInProjectAndRunFoldersAreRemoved) {
  Studio s;
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  const std::string left = "." + uuid + ".tmp";
  // Names the sweep takes, each in a folder where it applies: a dot, a lower-case UUID and ".tmp"
  // or ".sync", and for plan files also ".name.number.number.tmp", as in
  // .comments.json.4242.3.tmp.
  std::vector<std::filesystem::path> removed = {
      s.dir.write("data/tasks/p1/" + left, "{\"half"),
      s.dir.write("data/tasks/p2/.fedcba98-7654-4321-8123-456789abcdef.tmp", ""),
      s.dir.write("data/runs/r1/" + left, "{\"half"),
      // the sources file of a project's inbox
      s.dir.write("data/inbox/p1/" + left, "[{\"half"),
      // plan files, in the common form and in the form earlier versions gave them
      s.dir.write("data/artifacts/p1/plans/run1/" + left, "{\"half"),
      s.dir.write("data/artifacts/p1/plans/run1/.comments.json.4242.3.tmp", "{\"half"),
      s.dir.write("data/artifacts/p1/plans/run1/.script.json.7.0.tmp", "{\"half"),
      // what a cloud sync write left, wherever the sync writes
      s.dir.write("data/tasks/p1/." + uuid + ".sync", "{\"half"),
      s.dir.write("data/artifacts/p1/plans/run1/." + uuid + ".sync", "{\"half"),
      s.dir.write("data/artifacts/p1/plans/run1/reviews/." + uuid + ".sync", "{\"half"),
      s.dir.write("data/artifacts/p1/bgm/song1/." + uuid + ".sync", "{\"half"),
      s.dir.write("data/artifacts/p1/places/." + uuid + ".sync", "{\"half"),
      s.dir.write("data/artifacts/p1/visual/a1/faces/." + uuid + ".sync", "{\"half"),
  };
  zo_test::TempDir outside;
  // Near misses, each failing on its name or its place: an extra ending, no leading dot,
  // upper-case hex digits, a folder too high or too deep, ".x.3." where two numbers are needed, or
  // one number alone. The old plan form counts in a plan version's folder only, so the same name
  // under proxies stays.
  std::vector<std::filesystem::path> kept = {
      s.dir.write("data/tasks/p1/removed.json", "{}"),
      s.dir.write("data/tasks/p1/." + uuid + ".tmp.mp4", "x"),
      s.dir.write("data/tasks/p1/." + uuid + ".tmpx", "x"),
      s.dir.write("data/tasks/p1/" + uuid + ".tmp", "x"),
      s.dir.write("data/tasks/p1/.0123ABCD-0123-4567-89ab-0123456789ab.tmp", "x"),
      s.dir.write("data/tasks/p1/.project.json.7.0.tmp", "x"),
      s.dir.write("data/tasks/p1/sub/" + left, "x"),
      s.dir.write("data/tasks/" + left, "x"),
      s.dir.write("data/artifacts/p1/" + left, "x"),
      s.dir.write("data/" + left, "x"),
      s.dir.write("data/runs/" + left, "x"),
      s.dir.write("data/runs/r1/.run.json.7.0.tmp", "x"),
      s.dir.write("data/runs/r1/events/" + left, "x"),
      s.dir.write("data/inbox/p1/sources.json", "[]"),
      s.dir.write("data/inbox/" + left, "x"),
      s.dir.write("data/artifacts/p1/plans/run1/comments.json", "{}"),
      s.dir.write("data/artifacts/p1/plans/run1/.comments.json.x.3.tmp", "x"),
      s.dir.write("data/artifacts/p1/plans/run1/.comments.json.3.tmp", "x"),
      s.dir.write("data/artifacts/p1/plans/" + left, "x"),
      s.dir.write("data/artifacts/p1/proxies/.comments.json.4242.3.tmp", "x"),
      s.dir.write("data/artifacts/p1/visual/a1/." + uuid + ".tmp", "x"),
      s.dir.write("data/tasks/p1/." + uuid + ".syncx", "x"),
      s.dir.write("data/tasks/p1/" + uuid + ".sync", "x"),
      s.dir.write("data/tasks/p1/." + uuid + ".sync.json", "x"),
      outside.write("p3/" + left, "x"),
  };
  // A project folder that is a link leads out of the data root. The sweep must not follow it, so
  // the matching file planted in `outside` has to survive.
  std::filesystem::create_directory_symlink(outside.path / "p3", s.dir.path / "data/tasks/p3");
  // A matching name is not enough: p4 holds a folder and a symbolic link named like leftovers, and
  // both must stay, since only regular files may go.
  std::filesystem::create_directories(s.dir.path / "data/tasks/p4" / left);
  kept.push_back(s.dir.path / "data/tasks/p4" / left);
  std::filesystem::create_symlink(outside.path / "p3" / left, s.dir.path / "data/tasks/p4/.fedcba98-7654-4321-8123-456789abcdef.tmp");
  kept.push_back(s.dir.path / "data/tasks/p4/.fedcba98-7654-4321-8123-456789abcdef.tmp");

  // A run refused before its first record was saved left an empty folder.
  std::filesystem::create_directories(s.dir.path / "data/runs/r2");

  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()});
  // The sweep has to be over when the ready file appears, so the checks below need no polling of
  // their own.
  ASSERT_NE(s.port(), 0);
  EXPECT_FALSE(std::filesystem::exists(s.dir.path / "data/runs/r2"));
  for (const auto& r : removed) {
    SCOPED_TRACE(r.string());
    // symlink_status looks at the entry itself and not at a link's target, so a link left behind
    // would count as present even if its target were gone. The kept entries below are judged in
    // the same way.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(r)));
    // Each removal is reported on stderr by file name, so a user can see what the start deleted.
    EXPECT_NE(s.err().find(r.filename().string()), std::string::npos) << s.err();
  }
  for (const auto& k : kept) {
    SCOPED_TRACE(k.string());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(k)));
  }
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

// The sync's leftovers go in every folder down to eight levels below a project's artifact folder,
// plan files in each plan version's folder, and nothing deeper or beside a folder named as one.
TEST(Startup, SyncLeftoversAreSweptEightFoldersDownAndNoDeeper) {
  Studio s;
  const std::string sync = ".0123abcd-0123-4567-89ab-0123456789ab.sync";
  // The letters a to h are eight folders below p1. A leftover in h is at the limit and goes; one
  // in h/i is in the ninth and stays.
  const std::string eight = "data/artifacts/p1/a/b/c/d/e/f/g/h/";
  // A folder named exactly like a leftover, inside a plan version's folder. The walk goes through
  // it, so the .sync file in its x, four levels below p1, is removed, but x is no plan version's
  // folder, so the plan file there stays.
  std::filesystem::create_directories(s.dir.path / "data/artifacts/p1/plans/run1" / sync / "x");
  struct Row {
    std::string file;
    bool removed;
  };
  const Row rows[] = {
      {eight + sync, true},
      {eight + "i/" + sync, false},
      {"data/artifacts/p1/plans/run1/.comments.json.4242.3.tmp", true},
      {"data/artifacts/p1/plans/run1/" + sync + "/x/.comments.json.4242.3.tmp", false},
      {"data/artifacts/p1/plans/run1/" + sync + "/x/" + sync, true},
      {"data/artifacts/p1/places/.comments.json.4242.3.tmp", false},
  };
  for (const Row& r : rows) s.dir.write(r.file, "{\"half");
  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()});
  ASSERT_NE(s.port(), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(std::filesystem::exists(s.dir.path / r.file), !r.removed);
  }
  // The folder with the leftover's name is itself kept, although the file two levels inside it was
  // removed.
  EXPECT_TRUE(std::filesystem::is_directory(s.dir.path / "data/artifacts/p1/plans/run1" / sync));
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

TEST(Startup, OpenFileLimitIsRaisedToTheHardOne) {
  Studio s;
  // Started with a soft limit far below the hard one.
  s.pid = zo_test::spawn_studio(s.dir.path,
                                {"/bin/sh", "-c", "ulimit -S -n 64 && exec \"$0\" \"$@\"", ZO_STUDIO_EXE, "--listen",
                                 "127.0.0.1:0", "--ready-file", s.ready().string()},
                                {}, {}, true);
  // The shell replaces itself with the server through exec, so this pid is the server's. The /proc
  // lookup and the signal below depend on that.
  ASSERT_GT(s.pid, 0);
  ASSERT_NE(s.port(), 0);
  std::string limits = zo_test::read_text("/proc/" + std::to_string(s.pid) + "/limits");
  auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  // The limits line has the soft value, then the hard one, after its label. With the label
  // skipped, the two reads below pick up exactly these two words, whatever the padding.
  std::istringstream line(limits.substr(at + std::string_view("Max open files").size()));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits.substr(at, 80);
  // Equal values alone would also hold on a machine whose hard limit is 64; this shows that the
  // server moved the soft limit away from where the shell had put it.
  EXPECT_NE(soft, "64");
  kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

// Started under an address-space limit (and a stack limit) of 1 GiB, as a shell sets them: every
// thread's stack would take the whole limit, so none can start, and the server says so on one
// line and exits 1 instead of aborting; nothing is served.
TEST(Startup, AStartThatCannotHaveItsThreadsExitsOneNamingThem) {
  // Where the build or platform cannot apply an address-space limit, the threads would start and
  // the expected failure would not come.
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  Studio s;
  s.pid = zo_test::spawn_studio(s.dir.path,
                                {"/bin/sh", "-c", "ulimit -s 1048576 && ulimit -v 1048576 && exec \"$0\" \"$@\"",
                                 ZO_STUDIO_EXE, "--listen", "127.0.0.1:0", "--ready-file", s.ready().string()},
                                {}, {}, true);
  ASSERT_GT(s.pid, 0);
  EXPECT_EQ(s.wait(), 1) << s.err();
  // Compared whole, so a second line or an abort message would fail the test. ulimit counts in
  // KiB: 1048576 / 1024 gives the 1024 MiB in the text. The signal thread is the one named, so it
  // is the first that could not start.
  EXPECT_EQ(s.err(),
            "Error: cannot start: the thread that handles SIGINT and SIGTERM: Resource temporarily unavailable (os "
            "error 11); address-space limit 1024 MiB\n");
  EXPECT_TRUE(s.out().empty()) << s.out();
  EXPECT_FALSE(std::filesystem::exists(s.ready()));
}

TEST(Startup, SecondServerOnTheSameRootExitsOne) {
  Studio first;
  first.start({"--listen", "127.0.0.1:0", "--ready-file", first.ready().string()});
  std::uint16_t port = first.port();
  ASSERT_NE(port, 0);
  // A run the first server is working on.
  auto live = first.dir.write("data/runs/live/run.json",
                              R"({"id":"live","task_id":"p","operation":"import","status":"running","stage":"x",)"
                              R"("progress":0.5,"started_ms":1,"updated_ms":2,"elapsed_ms":0,"result":null,)"
                              R"("error":null,"steps":[]})");

  // Another server on the same data root, started elsewhere with its own ready file.
  TempDir other;
  // A ready file of its own, so that its absence after the refused start says something about the
  // second server and not about the first.
  auto ready = other.path / "ready.json";
  auto start_other = [&] {
    return zo_test::spawn_studio(other.path,
                                 {ZO_STUDIO_EXE, "--root", first.dir.path.string(), "--listen", "127.0.0.1:0",
                                  "--ready-file", ready.string()},
                                 {});
  };
  // Its exit status, or none when it is still running after `seconds` (it is then killed).
  auto exit_of = [](pid_t pid, int seconds) -> std::optional<int> {
    int st = 0;
    // Both ways out reap the child, by the poll or after the kill, so no process outlives the
    // test. `st` is read only once waitpid has returned this pid.
    if (zo_test::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds))
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  };

  pid_t second = start_other();
  ASSERT_GT(second, 0);
  EXPECT_EQ(exit_of(second, 10), 1);
  std::string err = zo_test::read_text(other.path / "err");
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find(first.dir.path.string()), std::string::npos) << err;
  // The refusal names the data root and the pid that holds it, so a user can find the server in
  // the way.
  EXPECT_NE(err.find("pid " + std::to_string(first.pid)), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(ready));
  EXPECT_TRUE(zo_test::read_text(other.path / "out").empty());

  // The first one still serves, and its live run was left alone.
  EXPECT_NE(get(port, "/").find("HTTP/1.1"), std::string::npos);
  // The run was saved after the first server was up, so that start had no chance to touch it. A
  // second start that went as far as marking unfinished runs would have changed it to interrupted.
  EXPECT_NE(zo_test::read_text(live).find("\"running\""), std::string::npos);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 0);

  // Once it has ended, the root is free again.
  pid_t third = start_other();
  ASSERT_GT(third, 0);
  // The refused start left no file at this path, so its appearance now can only come from the
  // third server.
  EXPECT_TRUE(zo_test::eventually([&] { return std::filesystem::exists(ready); }));
  kill(third, SIGTERM);
  EXPECT_EQ(exit_of(third, 10), 0);
}

TEST(Startup, DrainAnswersTheRequestInFlight) {
  Studio s;
  auto started = s.dir.path / "picker-open";
  // Stands in for the system's file picker: it leaves a mark when it begins, then takes a second
  // to answer, which gives the test time to signal the server while the request is open.
  s.dir.write("bin/osascript", "#!/bin/sh\ntouch " + started.string() + "\nsleep 1\necho /picked/file.mov\n", true);
  std::string path = "PATH=" + (s.dir.path / "bin").string() + ":" + std::getenv("PATH");
  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()}, {"ZORVANE_TOKEN=" + kToken, path});
  std::uint16_t port = s.port();
  std::string answer;
  // The request blocks until the picker answers, so it runs on its own thread and leaves this one
  // free to send the signal.
  std::thread client([&] {
    std::string body = R"({"kind":"audio"})";
    answer = http(port, "POST /api/dialogs/media HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
  });
  // Signalling before the picker runs could stop the server before it had taken the request, and
  // nothing would be in flight to drain.
  ASSERT_TRUE(zo_test::eventually([&] { return std::filesystem::exists(started); }));
  kill(s.pid, SIGTERM);
  // The join comes before `answer` is read, since the client thread writes it.
  client.join();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"paths":["/picked/file.mov"]})"), std::string::npos) << answer;
  EXPECT_EQ(s.wait(), 0);
}

TEST(Startup, WatchdogEndsALongDrain) {
  Studio s;
  auto started = s.dir.path / "picker-open";
  // Thirty seconds is far longer than the drain may last, so an exit in time cannot come from the
  // picker having finished.
  s.dir.write("bin/osascript", "#!/bin/sh\ntouch " + started.string() + "\nsleep 30\n", true);
  std::string path = "PATH=" + (s.dir.path / "bin").string() + ":" + std::getenv("PATH");
  s.start({"--listen", "127.0.0.1:0", "--ready-file", s.ready().string()}, {"ZORVANE_TOKEN=" + kToken, path});
  std::uint16_t port = s.port();
  std::thread client([&] {
    http(port, "POST /api/dialogs/media HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                   "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  EXPECT_TRUE(zo_test::eventually([&] { return std::filesystem::exists(started); }));
  auto t0 = std::chrono::steady_clock::now();
  kill(s.pid, SIGTERM);
  // The long drain is cut off, yet it counts as an ordinary shutdown with status 0. The 12-second
  // bound below sits between the watchdog's limit and the picker's 30 seconds.
  EXPECT_EQ(s.wait(15), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  // Joined only after the server has ended: its exit closes the connection, and that lets the
  // blocked client return.
  client.join();
}

TEST(Startup, ExitWithParent) {
  Studio s;
  // A shell stands in for the launcher; killing it leaves the server to be adopted.
  std::string cmd = "ZORVANE_CONFIG_DIR='" + (s.dir.path / "user-config").string() + "' " + std::string(ZO_STUDIO_EXE) + " --root " + s.dir.path.string() +
                    " --listen 127.0.0.1:0 --exit-with-parent --ready-file " +
                    s.ready().string() + " > " + (s.dir.path / "out").string() + " 2>&1 & wait";
  pid_t shell = -1;
  std::vector<std::string> argv = {"/bin/sh", "-c", cmd};
  // The array points into the strings of `argv`, which must stay alive and unchanged until the
  // spawn has returned. posix_spawn finds its end by the null pointer pushed last.
  std::vector<char*> ap;
  for (auto& a : argv) ap.push_back(a.data());
  ap.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&shell, "/bin/sh", nullptr, nullptr, ap.data(), environ), 0);
  s.port();
  auto v = zo_contracts::json::parse_value(zo_test::read_text(s.ready()));
  // The spawn gave only the shell's pid, so the server's comes from the ready file. `s.pid` stays
  // -1, so the destructor will not end this server and the test does that itself at the end.
  pid_t server = static_cast<pid_t>((*v)["pid"].as_u64());
  // SIGKILL gives the shell no chance to pass anything on, so the server must notice for itself
  // that its parent is gone.
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  // Gone (or a zombie of whoever adopted it) within the 2-second watch plus the drain.
  auto gone = [server] {
    // The server is not a child of this process, so waitpid cannot tell its end; /proc can. The
    // state letter comes two characters after the parenthesis that closes the name, as in "123
    // (name) Z 1", and the search runs from the back because a name may hold a parenthesis too.
    // Empty text counts as gone.
    std::string stat = zo_test::read_text("/proc/" + std::to_string(server) + "/stat");
    auto close_paren = stat.rfind(')');
    return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
  };
  EXPECT_TRUE(zo_test::eventually(gone, 10));
  if (!gone()) kill(server, SIGKILL);
}
