#include "zo_basics/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/test_seams.hpp"
#include "zo_test/address_space_limit.hpp"
#include "zo_test/env.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

using namespace zo_basics;
namespace fs = std::filesystem;
using zo_test::read_text;
using zo_test::TempDir;
using zo_test::write_text;

// An executable shell script standing in for a program.
fs::path fake_tool(const TempDir& dir, const std::string& name, const std::string& body) {
  return dir.write(name, "#!/bin/sh\n" + body + "\n", true);
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string describe(const RunFailure& f) {
  return "kind " + std::to_string(static_cast<int>(f.kind)) + ": " + f.error.message();
}

TEST(Process, ArgumentsReachTheToolUnchangedWithoutAShell) {
  TempDir dir;
  auto tool = fake_tool(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  auto r = run_watched(Command{tool, {"$(touch x)", "a;b", "*", "-y"}}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "[$(touch x)][a;b][*][-y]");
}

TEST(Process, SecretsAreNotPassedToChildren) {
  TempDir dir;
  zo_test::ScopedEnv token("ZORVANE_TOKEN", "secret-token"), visible("ZO_TEST_VISIBLE", "yes");
  auto tool = fake_tool(dir, "env", "echo \"${ZORVANE_TOKEN:-none}/${ZO_TEST_VISIBLE:-none}\"");
  auto r = run_watched(Command{tool, {}}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "none/yes\n");
}

TEST(Process, SetVariablesReplaceInheritedOnesAndSecretsStayOut) {
  TempDir dir;
  zo_test::ScopedEnv token("ZORVANE_TOKEN", "secret-token"), kept("ZO_TEST_KEPT", "inherited"),
      replaced("ZO_TEST_SET", "inherited");
  auto tool = fake_tool(dir, "env", "env | grep -E '^(ZORVANE_TOKEN|ZO_TEST_[A-Z]+)=' | sort");
  Command cmd{tool, {}};
  cmd.env = {{"ZO_TEST_SET", "given"}, {"ZO_TEST_NEW", "a=b"}};
  auto r = run_watched(cmd, {});
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->stdout_bytes, "ZO_TEST_KEPT=inherited\nZO_TEST_NEW=a=b\nZO_TEST_SET=given\n");
}

// Every secret the server holds is left out of a text: its secret variables, the values held, and
// the password of any URL; other words stay as they are.
TEST(Process, WithoutSecretsLeavesOutEverySecretTheServerHolds) {
  zo_test::ScopedEnv key("ZO_TEST_REDACT_API_KEY", "env-secret-5521");
  zo_basics::hold_secret("held-key-8812");
  zo_basics::hold_secret("ab");  // too short to hold
  struct Row {
    const char* text;
    const char* shown;
  };
  const Row rows[] = {
      {"key env-secret-5521 refused", "key [redacted] refused"},
      {"bad held-key-8812, again held-key-8812", "bad [redacted], again [redacted]"},
      {"GET http://ann:pw-1@host/x failed", "GET http://ann:[redacted]@host/x failed"},
      {"https://:only-pw@h and ftp://u:p2@h2", "https://:[redacted]@h and ftp://u:[redacted]@h2"},
      {"http://ann@host, http://host:8080/a@b, mail a@b", "http://ann@host, http://host:8080/a@b, mail a@b"},
      {"ab cd", "ab cd"},
  };
  for (const auto& r : rows) EXPECT_EQ(zo_basics::without_secrets(r.text), r.shown) << r.text;
}

TEST(Process, FindProgramGivesAnAbsoluteExecutable) {
  TempDir dir;
  auto tool = fake_tool(dir, "tool", "exit 0");
  write_text(dir.path / "plain" / "tool", "not executable");
  fs::create_directories(dir.path / "folder" / "tool");
  std::string path = (dir.path / "plain").string() + ":" + (dir.path / "folder").string() + ":" + dir.path.string();
  zo_test::ScopedEnv on_path("PATH", path);
  struct Row {
    const char* label;
    fs::path program;
    std::optional<fs::path> found;
  };
  const Row rows[] = {
      {"the first executable match on PATH", "tool", tool},
      {"a name nowhere on PATH", "zo-no-such-tool", std::nullopt},
      {"a path is taken as it is", tool, tool},
      {"a path that is not executable", dir.path / "plain" / "tool", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(find_program(r.program), r.found);
  }
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  TempDir dir;
  // A high descriptor, not close-on-exec, so it cannot coincide with the one ls opens itself.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  int fd = ::fcntl(low, F_DUPFD, 50);
  ::close(low);
  ASSERT_GE(fd, 50);
  auto tool = fake_tool(dir, "fds", "ls /proc/self/fd | sort -n | tr '\\n' ' '");
  auto r = run_watched(Command{tool, {}}, {});
  ::close(fd);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens to list the folder.
  EXPECT_EQ(r->stdout_bytes.rfind("0 1 2 ", 0), 0u) << r->stdout_bytes;
  EXPECT_EQ(r->stdout_bytes.find(" " + std::to_string(fd) + " "), std::string::npos) << r->stdout_bytes;
}

// A system out of memory ends a child before the server: the children stand higher for the
// kernel's OOM killer than the process that started them.
TEST(Process, ChildrenStandBeforeTheServerForTheOomKiller) {
  TempDir dir;
  auto own = zo_test::read_text("/proc/self/oom_score_adj");
  auto tool = fake_tool(dir, "score", "cat /proc/self/oom_score_adj");
  auto r = run_watched(Command{tool, {}}, {});
  ASSERT_TRUE(r);
  const int server = std::atoi(own.c_str());
  EXPECT_EQ(std::atoi(r->stdout_bytes.c_str()), std::min(1000, server + 500)) << r->stdout_bytes;
  if (server < 1000) {
    EXPECT_GT(std::atoi(r->stdout_bytes.c_str()), server);
  }
}

TEST(Process, StandardInputIsEmpty) {
  TempDir dir;
  auto tool = fake_tool(dir, "cat", "cat; echo end");
  auto r = run_watched(Command{tool, {}}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "end\n");
}

TEST(Process, StreamingChildDeliversExactChunksAndDropsAPartialTail) {
  TempDir dir;
  auto tool = fake_tool(dir, "stream", "printf 'abcdefghij'; echo log >&2");
  auto child = StreamingChild::start(Command{tool, {}});
  ASSERT_TRUE(child);
  char buf[4];
  std::vector<std::string> chunks;
  for (;;) {
    auto r = child->read_exact(buf, 4);
    ASSERT_TRUE(r);
    if (!*r) break;
    chunks.emplace_back(buf, 4);
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"abcd", "efgh"}));
  auto out = child->finish();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stderr_bytes, "log\n");
}

TEST(Process, DroppedStreamingChildIsKilled) {
  TempDir dir;
  auto pidfile = dir.path / "pid";
  auto tool = fake_tool(dir, "forever", "echo $$ > " + quote(pidfile) + "; exec sleep 30");
  {
    auto child = StreamingChild::start(Command{tool, {}});
    ASSERT_TRUE(child);
    while (!fs::exists(pidfile) || read_text(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::kill(std::stoi(read_text(pidfile)), 0), -1);
}

TEST(Process, PipesHandedToTheOwner) {
  TempDir dir;
  auto tool = fake_tool(dir, "upper", "tr a-z A-Z; echo done >&2; exit 3");
  auto p = Process::spawn(Command{tool, {}}, Stdio::pipe, Stdio::pipe, Stdio::pipe);
  ASSERT_TRUE(p) << p.error().message();
  Fd in = p->take_stdin();
  Fd out = p->take_stdout();
  Fd err = p->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(p->take_stdin());  // taken once
  ASSERT_EQ(::write(in.get(), "frames", 6), 6);
  in.reset();
  auto read_all = [](int fd) {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
  };
  EXPECT_EQ(read_all(out.get()), "FRAMES");
  EXPECT_EQ(read_all(err.get()), "done\n");
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
  // Waiting again gives the same status.
  EXPECT_EQ(p->wait()->code, 3);
}

TEST(Process, NullStreamsAndAMissingProgram) {
  TempDir dir;
  auto tool = fake_tool(dir, "quiet", "cat; echo lost; echo lost >&2");
  auto p = Process::spawn(Command{tool, {}}, Stdio::null, Stdio::null, Stdio::null);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->take_stdout());
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  auto missing = Process::spawn(Command{"/nonexistent/ffmpeg", {}}, Stdio::pipe, Stdio::pipe, Stdio::pipe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(Process, DroppedProcessIsKilledAndReaped) {
  TempDir dir;
  auto tool = fake_tool(dir, "forever", "exec sleep 30");
  pid_t pid = -1;
  {
    auto p = Process::spawn(Command{tool, {}}, Stdio::pipe, Stdio::pipe, Stdio::pipe);
    ASSERT_TRUE(p);
    pid = p->pid();
    Process moved = std::move(*p);  // the moved-from handle owns nothing
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  auto tool = fake_tool(dir, "forever", "exec sleep 30");
  std::optional<Process> child;
  // A worker that starts the child and ends, as the threads of a pool do.
  std::thread([&] {
    auto p = Process::spawn(Command{tool, {}}, Stdio::null, Stdio::null, Stdio::null);
    if (p) child.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the child ended with signal " << info.si_status;
}

TEST(Process, LiveChildrenAreKilledTogether) {
  TempDir dir;
  auto tool = fake_tool(dir, "forever", "exec sleep 30");
  auto a = Process::spawn(Command{tool, {}}, Stdio::null, Stdio::null, Stdio::null);
  auto b = Process::spawn(Command{tool, {}}, Stdio::pipe, Stdio::pipe, Stdio::null);
  ASSERT_TRUE(a && b);
  kill_live_children();
  for (auto* p : {&*a, &*b}) {
    auto st = p->wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signaled);
  }
}

}  // namespace

namespace {

// A watched run keeps the end of a long standard output and the start of a long standard error (or
// its end, when asked), does not judge the exit, and a child past its time limit is killed and reported as timed out.
TEST(Process, WatchedRunKeepsBoundedOutputsAndEndsAtItsTimeLimit) {
  TempDir dir;
  auto chatty = fake_tool(dir, "chatty",
                          "i=0; while [ $i -lt 2000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done; "
                          "echo last; exit 3");
  RunWatch bounded;
  bounded.stdout_keep = 5;
  bounded.stderr_keep = 6;
  auto r = run_watched(Command{chatty, {}}, bounded);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->stdout_bytes, "last\n");
  EXPECT_EQ(r->stderr_bytes, "err 0\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);

  // A long error output kept by its end: the last words of a child are what name its failure.
  RunWatch tail;
  tail.stderr_keep = 9;
  tail.stderr_tail = true;
  auto e = run_watched(Command{chatty, {}}, tail);
  ASSERT_TRUE(e) << describe(e.error());
  EXPECT_EQ(e->stderr_bytes, "err 1999\n");
  EXPECT_TRUE(e->stdout_bytes.ends_with("line 1999\nlast\n"));

  auto sleeper = fake_tool(dir, "sleeper", "exec sleep 30");
  RunWatch limited;
  limited.time_limit = std::chrono::milliseconds(200);
  auto t = run_watched(Command{sleeper, {}}, limited);
  ASSERT_TRUE(t) << describe(t.error());
  EXPECT_TRUE(t->timed_out);
  EXPECT_TRUE(t->signaled);
}

}  // namespace

namespace {

// A run that gives no output says why: its program could not be started, or its stop flag ended
// it (a flag set beforehand starts nothing, one set during the run kills and reaps the child).
TEST(Process, RunsWithoutOutputSayWhy) {
  TempDir dir;
  auto marker = dir.path / "started";
  auto pidfile = dir.path / "pid";
  auto touch = fake_tool(dir, "touch", "touch " + quote(marker));
  auto sleepy = fake_tool(dir, "sleepy", "echo $$ > " + quote(pidfile) + "; exec sleep 30");
  std::atomic<bool> stop_now{true}, stop_later{false};
  RunWatch stopped, stopping;
  stopped.stop = &stop_now;
  stopping.stop = &stop_later;
  auto watched = [](Command cmd, RunWatch watch) {
    return [cmd = std::move(cmd), watch]() -> std::optional<RunFailure> {
      auto r = run_watched(cmd, watch);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  auto streamed = [](Command cmd) {
    return [cmd = std::move(cmd)]() -> std::optional<RunFailure> {
      auto r = StreamingChild::start(cmd);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  // Joined on every way out of the test.
  struct Setter {
    std::thread thread;
    ~Setter() {
      if (thread.joinable()) thread.join();
    }
  } setter;
  struct Row {
    const char* label;
    std::function<std::optional<RunFailure>()> run;
    RunFailure::Kind kind;
    int errnum;  // 0: no error code
  };
  const Row rows[] = {
      {"a missing path", watched(Command{"/nonexistent/program", {}}, {}), RunFailure::Kind::not_started, ENOENT},
      {"a name nowhere on PATH", watched(Command{"zo-no-such-tool-anywhere", {}}, {}), RunFailure::Kind::not_started,
       ENOENT},
      {"a streaming child of a missing path", streamed(Command{"/nonexistent/program", {}}),
       RunFailure::Kind::not_started, ENOENT},
      {"a flag set beforehand", watched(Command{touch, {}}, stopped), RunFailure::Kind::stopped, 0},
      {"a flag set during the run",
       [&] {
         setter.thread = std::thread([&] {
           for (int i = 0; i < 3000 && read_text(pidfile).empty(); ++i)
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           stop_later.store(true, std::memory_order_release);
         });
         return watched(Command{sleepy, {}}, stopping)();
       },
       RunFailure::Kind::stopped, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto failure = row.run();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, row.kind) << describe(*failure);
    EXPECT_EQ(failure->error.value(), row.errnum) << describe(*failure);
  }
  EXPECT_FALSE(fs::exists(marker));
  // The child stopped during its run was reaped: the pid no longer names a process of ours.
  ASSERT_FALSE(read_text(pidfile).empty());
  EXPECT_EQ(::kill(std::stoi(read_text(pidfile)), 0), -1);
}

}  // namespace

namespace {

// Standard output reaches the watcher while the child still runs: the first line it hears stops the
// run, long before the child would end by itself. Nothing heard is kept beyond the keep rule.
TEST(Process, WatchedRunHearsStandardOutputAsItComes) {
  TempDir dir;
  auto talker = fake_tool(dir, "talker", "echo first; exec sleep 5");
  std::atomic<bool> stop{false};
  std::string heard;
  RunWatch watch;
  watch.stop = &stop;
  watch.stdout_keep = 0;
  watch.on_stdout = [&](std::string_view piece) {
    heard.append(piece);
    if (heard.find('\n') != std::string::npos) stop.store(true, std::memory_order_release);
  };
  auto r = run_watched(Command{talker, {}}, watch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunFailure::Kind::stopped);
  EXPECT_EQ(heard, "first\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process groups: whatever ends a child ends what it started.

namespace {

// Whether the process is gone (a zombie left to a reaper that is not us counts as gone).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
}

// A child that starts a grandchild and waits for it: both write their pids first.
struct Family {
  TempDir dir;
  fs::path child_file = dir.path / "child";
  fs::path grandchild_file = dir.path / "grandchild";

  Command command(bool wait = true) const {
    std::string script = "echo $$ > " + quote(child_file) + ".tmp; mv " + quote(child_file) + ".tmp " +
                         quote(child_file) + "; sleep 300 >/dev/null 2>&1 & echo $! > " + quote(grandchild_file) +
                         ".tmp; mv " + quote(grandchild_file) + ".tmp " + quote(grandchild_file) + ";" +
                         (wait ? " wait" : "");
    return Command("sh", {"-c", script});
  }
  // Both pids once written.
  bool started() const { return fs::exists(child_file) && fs::exists(grandchild_file); }
  pid_t child() const { return static_cast<pid_t>(std::stol(read_text(child_file))); }
  pid_t grandchild() const { return static_cast<pid_t>(std::stol(read_text(grandchild_file))); }

  // Both gone within a few seconds; whatever is left is killed so no test leaves a trace.
  void expect_gone() const {
    ASSERT_TRUE(started());
    for (pid_t pid : {child(), grandchild()}) {
      bool ended = false;
      for (int i = 0; i < 300 && !(ended = gone(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(ended) << "process " << pid << " outlived its end";
      if (!ended) ::kill(pid, SIGKILL);
    }
  }
};

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Under an address-space limit: a reader thread that cannot be started, and a reader that has no
// memory for the output it keeps, fail the run as memory or a thread short (resource), never the
// process. Each row in a process of its own (the test binary run again for this test alone), its
// children's spawner started before the limit by a child without readers, so that no ended
// thread's stack is left for a new thread to take.
TEST(Process, ReadersShortOfThreadsOrMemoryFailTheRunAsAResourceShortage) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::uint64_t stack = zo_test::thread_stack_bytes();
  ASSERT_GE(stack, 1u << 16);
  struct Row {
    std::string name;
    std::uint64_t margin;
    Command cmd;
    int error;
  };
  const Row rows[] = {
      {"no stack fits", stack / 2, Command{"true", {}}, EAGAIN},
      // Room for the readers' stacks, not for the half gigabyte the child writes.
      {"the output outgrows the limit", 4 * stack + (32u << 20), Command{"head", {"-c", "536870912", "/dev/zero"}},
       ENOMEM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          auto first = Process::spawn(Command{"true", {}}, Stdio::null, Stdio::null, Stdio::null);
          if (!first || !first->wait() || !zo_test::limit_address_space(::getpid(), row.margin)) std::_Exit(2);
          auto r = run_watched(row.cmd, {});
          if (r) {
            std::fprintf(stderr, "ran: exit %d, %zu bytes kept\n", r->exit_code, r->stdout_bytes.size());
            std::_Exit(3);
          }
          std::fprintf(stderr, "%s\n", describe(r.error()).c_str());
          std::_Exit(r.error().kind == RunFailure::Kind::resource && r.error().error.value() == row.error ? 0 : 1);
        },
        testing::ExitedWithCode(0), "kind 3: ");
  }
}

}  // namespace

TEST(ProcessGroups, EveryWayAChildEndsEndsItsChildrenToo) {
  struct Way {
    const char* name;
    std::function<void(const Family&)> end;
  };
  const Way ways[] = {
      {"a stop",
       [](const Family& f) {
         std::atomic<bool> stop{false};
         RunWatch watch;
         watch.stop = &stop;
         std::optional<std::expected<WatchedOutput, RunFailure>> got;
         std::thread run([&] { got = run_watched(f.command(), watch); });
         EXPECT_TRUE(wait_for([&] { return f.started(); }));
         stop.store(true, std::memory_order_release);
         run.join();
         ASSERT_FALSE(*got);
         EXPECT_EQ(got->error().kind, RunFailure::Kind::stopped);
       }},
      {"a time limit",
       [](const Family& f) {
         RunWatch watch;
         watch.time_limit = std::chrono::milliseconds(3000);
         auto got = run_watched(f.command(), watch);
         ASSERT_TRUE(got);
         EXPECT_TRUE(got->timed_out);
       }},
      {"its owner going",
       [](const Family& f) {
         auto p = Process::spawn(f.command(), Stdio::null, Stdio::pipe, Stdio::pipe);
         ASSERT_TRUE(p);
         EXPECT_TRUE(wait_for([&] { return f.started(); }));
       }},
      {"a streaming child dropped",
       [](const Family& f) {
         auto p = StreamingChild::start(f.command());
         ASSERT_TRUE(p);
         EXPECT_TRUE(wait_for([&] { return f.started(); }));
       }},
      {"the server's end",
       [](const Family& f) {
         auto p = Process::spawn(f.command(), Stdio::null, Stdio::null, Stdio::null);
         ASSERT_TRUE(p);
         EXPECT_TRUE(wait_for([&] { return f.started(); }));
         kill_live_children();
         auto st = p->wait();
         ASSERT_TRUE(st);
         EXPECT_TRUE(st->signaled);
       }},
      {"its own end",
       [](const Family& f) {
         auto got = run_watched(f.command(false), {});
         ASSERT_TRUE(got);
         EXPECT_TRUE(got->success());
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Family f;
    way.end(f);
    f.expect_gone();
  }
}

TEST(ProcessGroups, AChildThatKeepsItsDescendantsLeavesThemRunning) {
  Family f;
  Command cmd = f.command(false);
  cmd.keeps_descendants = true;
  auto got = run_watched(cmd, {});
  ASSERT_TRUE(got);
  ASSERT_TRUE(f.started());
  EXPECT_FALSE(gone(f.grandchild()));
  ::kill(f.grandchild(), SIGKILL);
}

// Not a test of its own: the stand-in for a server that records its children's groups, starts a
// child with a grandchild and waits to be killed. Run by the test below in a process of its own.
TEST(ProcessGroups, RecordingServer) {
  const char* record = std::getenv("ZO_TEST_GROUP_RECORD");
  const char* family = std::getenv("ZO_TEST_GROUP_FAMILY");
  if (!record || !family) GTEST_SKIP() << "run by KilledServersGroupsEndAtTheNextStart";
  record_child_groups(record);
  std::string script = std::string("sleep 300 >/dev/null 2>&1 & echo $! > '") + family + ".tmp'; mv '" + family +
                       ".tmp' '" + family + "'; wait";
  auto p = Process::spawn(Command("sh", {"-c", script}), Stdio::null, Stdio::null, Stdio::null);
  ASSERT_TRUE(p);
  for (;;) ::pause();
}

TEST(ProcessGroups, KilledServersGroupsEndAtTheNextStart) {
  TempDir dir;
  const fs::path record = dir.path / "groups";
  const fs::path family = dir.path / "grandchild";
  Command server("/proc/self/exe", {"--gtest_filter=ProcessGroups.RecordingServer"});
  server.env = {{"ZO_TEST_GROUP_RECORD", record.string()}, {"ZO_TEST_GROUP_FAMILY", family.string()}};
  server.program = fs::read_symlink("/proc/self/exe");
  auto s = Process::spawn(server, Stdio::null, Stdio::null, Stdio::null);
  ASSERT_TRUE(s);
  // The server records its child's group once the spawn has returned, which may be after the
  // child has already written its grandchild's pid.
  ASSERT_TRUE(wait_for([&] { return fs::exists(family) && fs::exists(record); }));
  const pid_t grandchild = static_cast<pid_t>(std::stol(read_text(family)));
  // Killed so that nothing of it runs: its child goes by the parent-death signal, the grandchild stays.
  ::kill(s->pid(), SIGKILL);
  (void)s->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(gone(grandchild)) << "nothing left to end";

  EXPECT_EQ(end_recorded_groups(record), 1u);
  EXPECT_TRUE(wait_for([&] { return gone(grandchild); })) << "the grandchild outlived the next start";
  EXPECT_FALSE(fs::exists(record));
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// An id recorded once and now another process's, or recorded in another boot, is never killed.
TEST(ProcessGroups, ARecordedIdGivenToAnotherProcessIsLeftAlone) {
  TempDir dir;
  auto other = Process::spawn(Command("sleep", {"300"}), Stdio::null, Stdio::null, Stdio::null);
  ASSERT_TRUE(other);
  const pid_t pid = other->pid();
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  ASSERT_GE(f.size(), 20u);
  const unsigned long long start = std::stoull(f[19]);
  const std::string session = f[3];
  const std::string boot = read_text("/proc/sys/kernel/random/boot_id");
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"another start time",
       "boot " + boot + std::to_string(pid) + " " + std::to_string(start + 1) + " " + session + "\n"},
      {"another boot", "boot 00000000-0000-0000-0000-000000000000\n" + std::to_string(pid) + " " +
                           std::to_string(start) + " " + session + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path record = dir.path / "groups";
    write_text(record, row.text);
    EXPECT_EQ(end_recorded_groups(record), 0u);
    EXPECT_FALSE(gone(pid));
    EXPECT_FALSE(fs::exists(record));
  }
  // The same record with the right start time ends it.
  const fs::path record = dir.path / "groups";
  write_text(record, "boot " + boot + std::to_string(pid) + " " + std::to_string(start) + " " + session + "\n");
  EXPECT_EQ(end_recorded_groups(record), 1u);
  auto st = other->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
}

namespace {

// Every descriptor this process may open, taken for as long as the value lives (the soft limit
// lowered to just above those open now, the rest filled), then given back with the limit.
struct NoDescriptorsLeft {
  rlimit old{};
  std::vector<int> held;
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &old);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

// A child's end, a set stop and a passed deadline are each what the wait gives, with a pidfd and
// with no descriptor left for one; the stop comes before the deadline, the end before both.
TEST(Process, TheWaitOnAChildsEndHoldsWithAndWithoutAPidfd) {
  TempDir dir;
  auto quick = fake_tool(dir, "quick", "exit 0");
  auto sleeper = fake_tool(dir, "sleeper", "exec sleep 30");
  struct Row {
    const char* label;
    bool ends;
    bool stop;
    bool past_deadline;
    ChildEnd::Outcome want;
  };
  const Row rows[] = {
      {"ended, nothing else looked at", true, false, false, ChildEnd::Outcome::ended},
      {"ended, with a stop and a deadline that have not come", true, false, false, ChildEnd::Outcome::ended},
      {"stopped", false, true, false, ChildEnd::Outcome::stopped},
      {"stopped with the deadline passed", false, true, true, ChildEnd::Outcome::stopped},
      {"deadline passed", false, false, true, ChildEnd::Outcome::deadline},
  };
  for (const bool shortage : {false, true}) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(std::string(row.label) + (shortage ? ", no descriptor left" : ", with a pidfd"));
      auto child = Process::spawn(Command{row.ends ? quick : sleeper, {}}, Stdio::null, Stdio::null, Stdio::null);
      ASSERT_TRUE(child) << child.error().message();
      std::atomic<bool> stop{row.stop};
      std::optional<ChildEnd::Clock::time_point> deadline;
      if (row.past_deadline) deadline = ChildEnd::Clock::now();
      if (i == 1) deadline = ChildEnd::Clock::now() + std::chrono::hours(1);
      std::expected<ChildEnd::Outcome, std::error_code> got;
      {
        std::optional<NoDescriptorsLeft> none;
        if (shortage) none.emplace();
        // The second row's child is waited for with a stop that is never set.
        got = child->end_watch().wait(row.stop || i == 1 ? &stop : nullptr, deadline);
      }
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
      if (row.ends) {
        auto status = child->try_wait();
        ASSERT_TRUE(status && *status) << "seen ended before it was";
        EXPECT_TRUE((*status)->success());
      }
    }
  }
}


// A process id that is no process's any more: ended and reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A child the kernel holds past its kill (an uninterruptible wait: its kills held here, as the kernel
// holds a SIGKILL until the wait ends), or whose pipes a descendant that left its group keeps open:
// every way its owner goes on without it is answered, the holder still running when it is, and a
// held child is reaped once its kill takes effect.
TEST(Process, EveryWayOutIsAnsweredWhileTheKernelOrAnEscapedDescendantHoldsTheChild) {
  struct Holder {
    const char* name;
    bool kills_held;
  };
  struct Way {
    const char* name;
    bool ends_itself;  // the child ends by itself, its descendant holding on
    std::function<void(const Command&, const fs::path& holder)> out;
  };
  auto started = [](const fs::path& holder) { return wait_for([&] { return fs::exists(holder); }); };
  auto stopped = [&](const Command& cmd, const fs::path& holder) {
    std::atomic<bool> stop{false};
    RunWatch watch;
    watch.stop = &stop;
    std::optional<std::expected<WatchedOutput, RunFailure>> got;
    std::thread run([&] { got = run_watched(cmd, watch); });
    EXPECT_TRUE(started(holder));
    stop.store(true, std::memory_order_release);
    run.join();
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind, RunFailure::Kind::stopped);
  };
  auto limited = [&](const Command& cmd, const fs::path&) {
    RunWatch watch;
    watch.time_limit = std::chrono::milliseconds(3000);
    auto got = run_watched(cmd, watch);
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_TRUE(got->timed_out);
  };
  const Way ways[] = {
      {"a stop", false, stopped},
      {"a stop after its own end", true, stopped},
      {"a time limit", false, limited},
      {"a time limit after its own end", true, limited},
      {"its handle dropped", false,
       [&](const Command& cmd, const fs::path& holder) {
         auto p = Process::spawn(cmd, Stdio::null, Stdio::pipe, Stdio::pipe);
         ASSERT_TRUE(p);
         EXPECT_TRUE(started(holder));
       }},
      {"killed past a broken pipe's grace", false,
       [&](const Command& cmd, const fs::path& holder) {
         auto p = Process::spawn(cmd, Stdio::pipe, Stdio::null, Stdio::null);
         ASSERT_TRUE(p);
         EXPECT_TRUE(started(holder));
         p->take_stdin().reset();
         auto end = p->reap_after_pipe_failure(std::chrono::milliseconds(100));
         ASSERT_TRUE(end) << end.error().message();
         EXPECT_TRUE(end->killed_here);
       }},
      {"a streaming child killed and finished", false,
       [&](const Command& cmd, const fs::path& holder) {
         auto p = StreamingChild::start(cmd);
         ASSERT_TRUE(p);
         EXPECT_TRUE(started(holder));
         p->kill();
         auto end = p->finish();
         ASSERT_TRUE(end) << end.error().message();
         EXPECT_TRUE(end->signaled);
       }},
      {"a streaming child dropped", false,
       [&](const Command& cmd, const fs::path& holder) {
         auto p = StreamingChild::start(cmd);
         ASSERT_TRUE(p);
         EXPECT_TRUE(started(holder));
       }},
  };
  const Holder holders[] = {{"the kernel holding the child", true}, {"a descendant in a session of its own", false}};
  for (const Holder& h : holders) {
    for (const Way& way : ways) {
      if (way.ends_itself && h.kills_held) continue;  // a child that ends is not held
      SCOPED_TRACE(std::string(way.name) + ", " + h.name);
      TempDir dir;
      const fs::path holder = dir.path / "holder";
      const std::string note = "echo $$ > " + quote(holder) + ".tmp; mv " + quote(holder) + ".tmp " + quote(holder);
      std::string script;
      if (h.kills_held) {
        script = note + "; exec sleep 120";
      } else {
        script = "setsid sh -c " + quote(note + "; exec sleep 120") + " & while [ ! -e " + quote(holder) +
                 " ]; do sleep 0.05; done; " + (way.ends_itself ? "exit 0" : "exec sleep 120");
      }
      HeldChildKills kills(h.kills_held);
      way.out(Command("sh", {"-c", script}), holder);
      ASSERT_TRUE(fs::exists(holder));
      const pid_t pid = static_cast<pid_t>(std::stol(read_text(holder)));
      EXPECT_FALSE(gone(pid)) << "answered only once the holder had gone";
      kills.release();
      if (h.kills_held) {
        EXPECT_TRUE(wait_for([&] { return reaped(pid); })) << "left unreaped once its kill took effect";
      } else {
        ::kill(pid, SIGKILL);
      }
    }
  }
}

}  // namespace
