/*
 * Runs small shell scripts in place of media tools and checks how child processes are launched,
 * fed, stopped and reaped. The tests work at three levels: calls that run a tool to its end and
 * return its output or an error, a streaming child read in fixed-size chunks, and a bare process
 * whose pipes the test itself reads, writes and closes. Where a child's fate matters, its pid
 * comes from a file the script writes or from the handle, and signal 0 then probes whether that
 * process still exists.
 */
#include "zo_media/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

#include "zo_test/env.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;

TEST(Process, CapturesBothOutputsOfASuccessfulRun) {
  TempDir dir;
  // The first argument holds a space, so "out-a b" shows that it arrived whole as $1 and was not
  // split in two.
  auto tool = fake_tool(dir.path(), "ok", "echo out-$1; echo err-$2 >&2; exit 0");
  auto r = run_tool(Command{tool, {"a b", "c"}}, "ffprobe");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_bytes, "out-a b\n");
  EXPECT_EQ(r->stderr_bytes, "err-c\n");
}

TEST(Process, ArgumentsReachTheToolUnchangedWithoutAShell) {
  TempDir dir;
  // Each argument gets its own brackets, so splitting, globbing or command substitution on the way
  // would change the output. Passing it through '[%s]' also keeps "-y" from being read as an
  // option of printf.
  auto tool = fake_tool(dir.path(), "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  auto r = run_tool(Command{tool, {"$(touch x)", "a;b", "*", "-y"}}, "ffmpeg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "[$(touch x)][a;b][*][-y]");
}

TEST(Process, LongStderrOfAFailedToolKeepsItsLast8000Characters) {
  TempDir dir;
  // 10 000 characters: 2000 x "abcd" then 2000 x "é" (two bytes each), then exit 1.
  auto tool = fake_tool(dir.path(), "fail",
                        "i=0; while [ $i -lt 2000 ]; do printf abcd >&2; i=$((i+1)); done;"
                        "i=0; while [ $i -lt 2000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 1");
  // Both runners must build the same error. The flag stays false, so the second round takes the
  // stoppable path without stopping.
  for (bool stoppable : {false, true}) {
    SCOPED_TRACE(stoppable);
    std::atomic<bool> stop{false};
    auto r = stoppable ? run_tool_stoppable(Command{tool, {}}, "ffmpeg sample", stop)
                       : run_tool(Command{tool, {}}, "ffmpeg sample");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "media_error");
    EXPECT_EQ(r.error().message, "ffmpeg sample 执行失败");
    ASSERT_TRUE(r.error().details);
    std::string expected;
    // The limit counts characters, not bytes: of the last 8000, 2000 are "é" and 6000 are ASCII,
    // which is 1500 times "abcd". Counting bytes would leave only 1000 of them, since each "é"
    // takes two.
    for (int i = 0; i < 1500; ++i) expected += "abcd";
    for (int i = 0; i < 2000; ++i) expected += "é";
    EXPECT_EQ(*r.error().details, expected);
  }
}

TEST(Process, ChildKilledBySignalIsAFailureWithEmptyDetails) {
  TempDir dir;
  // $$ is the script's own pid, so it dies by signal before it has an exit code or any stderr.
  auto tool = fake_tool(dir.path(), "killself", "kill -9 $$");
  auto r = run_tool(Command{tool, {}}, "ffmpeg thumbnail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "media_error");
  // Details are present but empty here, whereas a cancelled run has none at all.
  EXPECT_EQ(r.error().details, std::optional<std::string>(""));
}

TEST(Process, MissingProgramIsToolUnavailableWithItsLabel) {
  // The first name holds a slash and is used as a path; the second has to be looked up on PATH.
  // Both must end in error 2, ENOENT.
  for (std::string program : {"/nonexistent/ffprobe", "zo-no-such-tool-anywhere"}) {
    SCOPED_TRACE(program);
    auto r = run_tool(Command{program, {}}, "ffprobe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "tool_unavailable");
    EXPECT_EQ(r.error().message, "无法启动 ffprobe");
    ASSERT_TRUE(r.error().details);
    EXPECT_NE(r.error().details->find("os error 2"), std::string::npos) << *r.error().details;
  }
}

TEST(Process, StopSetBeforehandStartsNothing) {
  TempDir dir;
  auto marker = dir / "started";
  // The script's only effect is this file, so its absence at the end shows that the script never
  // ran.
  auto tool = fake_tool(dir.path(), "touch", "touch " + quote(marker));
  std::atomic<bool> stop{true};
  auto r = run_tool_stoppable(Command{tool, {}}, "ffmpeg mix bgm", stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  EXPECT_EQ(r.error().message, "已停止");
  EXPECT_FALSE(r.error().details);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, StopDuringARunKillsTheChild) {
  TempDir dir;
  auto pidfile = dir / "pid";
  // exec puts sleep in the shell's place under the same pid, so the pid in the file is that of the
  // process to be killed and no separate sleep is left behind.
  auto tool = fake_tool(dir.path(), "sleepy", "echo $$ > " + quote(pidfile) + "; exec sleep 30");
  std::atomic<bool> stop{false};
  // The shell creates the file before echo fills it, so the wait is for content and not just
  // existence. The stop therefore falls while the child is running.
  std::thread setter([&] {
    while (!fs::exists(pidfile) || read_text(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true, std::memory_order_release);
  });
  auto r = run_tool_stoppable(Command{tool, {}}, "ffmpeg assemble video", stop);
  // Joined before any ASSERT can return, because destroying a joinable std::thread terminates the
  // program.
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  pid_t pid = std::stoi(read_text(pidfile));
  // The child was reaped by the runner: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, SecretsAreNotPassedToChildren) {
  TempDir dir;
  // The second variable is the control: it shows that the environment is otherwise inherited, so
  // "none" for the token is not just the result of an empty environment.
  zo_test::ScopedEnv token("ZORVANE_TOKEN", "secret-token"), visible("ZO_TEST_VISIBLE", "yes");
  auto tool = fake_tool(dir.path(), "env", "echo \"${ZORVANE_TOKEN:-none}/${ZO_TEST_VISIBLE:-none}\"");
  auto r = run_tool(Command{tool, {}}, "ffprobe");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "none/yes\n");
}

TEST(Process, SetVariablesReplaceInheritedOnesAndSecretsStayOut) {
  TempDir dir;
  zo_test::ScopedEnv token("ZORVANE_TOKEN", "secret-token"), kept("ZO_TEST_KEPT", "inherited"),
      replaced("ZO_TEST_SET", "inherited");
  auto tool = fake_tool(dir.path(), "env", "env | grep -E '^(ZORVANE_TOKEN|ZO_TEST_[A-Z]+)=' | sort");
  Command cmd{tool, {}};
  // ZO_TEST_SET is also inherited and must appear once, with the given value. The value "a=b"
  // checks that an equals sign inside a value survives.
  cmd.env = {{"ZO_TEST_SET", "given"}, {"ZO_TEST_NEW", "a=b"}};
  auto r = run_tool(cmd, "ffprobe");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_bytes, "ZO_TEST_KEPT=inherited\nZO_TEST_NEW=a=b\nZO_TEST_SET=given\n");
}

TEST(Process, FindProgramGivesAnAbsoluteExecutable) {
  TempDir dir;
  auto tool = fake_tool(dir.path(), "tool", "exit 0");
  // Two decoys come before the real tool on PATH: a file without execute permission and a
  // directory of the same name. A directory usually carries execute bits, so testing those alone
  // would accept it.
  write_text(dir / "plain" / "tool", "not executable");
  fs::create_directories(dir / "folder" / "tool");
  std::string path = (dir / "plain").string() + ":" + (dir / "folder").string() + ":" + dir.path().string();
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
      {"a path that is not executable", dir / "plain" / "tool", std::nullopt},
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
  // F_DUPFD returns the lowest free descriptor from 50 up and clears close-on-exec on the copy, so
  // the child would inherit it unless the launcher closes it.
  int fd = ::fcntl(low, F_DUPFD, 50);
  ::close(low);
  ASSERT_GE(fd, 50);
  auto tool = fake_tool(dir.path(), "fds", "ls /proc/self/fd | sort -n | tr '\\n' ' '");
  auto r = run_tool(Command{tool, {}}, "ffprobe");
  ::close(fd);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens to list the folder.
  EXPECT_EQ(r->stdout_bytes.rfind("0 1 2 ", 0), 0u) << r->stdout_bytes;
  // tr leaves a space after every number, so the search matches a whole number, even the last one,
  // and not part of a longer one.
  EXPECT_EQ(r->stdout_bytes.find(" " + std::to_string(fd) + " "), std::string::npos) << r->stdout_bytes;
}

TEST(Process, StandardInputIsEmpty) {
  TempDir dir;
  // cat returns only at end of input, so "end" alone means that the input was at its end from the
  // start.
  auto tool = fake_tool(dir.path(), "cat", "cat; echo end");
  auto r = run_tool(Command{tool, {}}, "ffprobe");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "end\n");
}

TEST(Process, StreamingChildDeliversExactChunksAndDropsAPartialTail) {
  TempDir dir;
  auto tool = fake_tool(dir.path(), "stream", "printf 'abcdefghij'; echo log >&2");
  auto child = StreamingChild::start(Command{tool, {}}, "ffmpeg shared video analysis");
  ASSERT_TRUE(child);
  char buf[4];
  std::vector<std::string> chunks;
  // Ten bytes in fours give "abcd" and "efgh"; the remaining "ij" cannot fill a chunk, so the
  // third read yields false. That is a normal end, separate from a failed result.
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
  auto pidfile = dir / "pid";
  auto tool = fake_tool(dir.path(), "forever", "echo $$ > " + quote(pidfile) + "; exec sleep 30");
  {
    // The block ends the child's life. The probe after it runs at once, so the destructor must
    // have reaped the child as well as killed it: a zombie still answers signal 0.
    auto child = StreamingChild::start(Command{tool, {}}, "x");
    ASSERT_TRUE(child);
    while (!fs::exists(pidfile) || read_text(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::kill(std::stoi(read_text(pidfile)), 0), -1);
}

TEST(Process, PipesHandedToTheOwner) {
  TempDir dir;
  auto tool = fake_tool(dir.path(), "upper", "tr a-z A-Z; echo done >&2; exit 3");
  auto p = Process::spawn(Command{tool, {}}, Stdio::pipe, Stdio::pipe, Stdio::pipe);
  ASSERT_TRUE(p) << p.error().message();
  Fd in = p->take_stdin();
  Fd out = p->take_stdout();
  Fd err = p->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(p->take_stdin());  // taken once
  ASSERT_EQ(::write(in.get(), "frames", 6), 6);
  // tr sees end of input only when the write end closes; without this the reads below would block
  // forever.
  in.reset();
  auto read_all = [](int fd) {
    std::string s;
    char buf[256];
    // Stops at end of file or on an error. Draining stdout fully before stderr works because the
    // script writes only a few bytes to stderr; a full stderr pipe would stall both sides.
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
  auto tool = fake_tool(dir.path(), "quiet", "cat; echo lost; echo lost >&2");
  auto p = Process::spawn(Command{tool, {}}, Stdio::null, Stdio::null, Stdio::null);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->take_stdout());
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  auto missing = Process::spawn(Command{"/nonexistent/ffmpeg", {}}, Stdio::pipe, Stdio::pipe, Stdio::pipe);
  ASSERT_FALSE(missing);
  // A failed launch is reported by spawn itself with the errno value, not as a child that starts
  // and then exits.
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(Process, DroppedProcessIsKilledAndReaped) {
  TempDir dir;
  auto tool = fake_tool(dir.path(), "forever", "exec sleep 30");
  pid_t pid = -1;
  {
    auto p = Process::spawn(Command{tool, {}}, Stdio::pipe, Stdio::pipe, Stdio::pipe);
    ASSERT_TRUE(p);
    pid = p->pid();
    Process moved = std::move(*p);  // the moved-from handle owns nothing
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means that no such process exists, which rules out a failure for lack of permission.
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  auto tool = fake_tool(dir.path(), "forever", "exec sleep 30");
  std::optional<Process> child;
  // A worker that starts the child and ends, as the threads of a pool do.
  std::thread([&] {
    // On Linux a parent-death signal fires when the thread that created the child ends, not the
    // whole process, so a child tied to this worker would die with it.
    auto p = Process::spawn(Command{tool, {}}, Stdio::null, Stdio::null, Stdio::null);
    if (p) child.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  siginfo_t info{};
  // WNOHANG returns at once and leaves si_pid at 0 if the child has not ended; WNOWAIT leaves any
  // status in place for the handle to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the child ended with signal " << info.si_status;
}

TEST(Process, LiveChildrenAreKilledTogether) {
  TempDir dir;
  auto tool = fake_tool(dir.path(), "forever", "exec sleep 30");
  auto a = Process::spawn(Command{tool, {}}, Stdio::null, Stdio::null, Stdio::null);
  auto b = Process::spawn(Command{tool, {}}, Stdio::pipe, Stdio::pipe, Stdio::null);
  ASSERT_TRUE(a && b);
  kill_live_children();
  // The call above takes no handles, yet both children must have died by signal, whatever their
  // streams. Each handle can still collect its own status.
  for (auto* p : {&*a, &*b}) {
    auto st = p->wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signaled);
  }
}

}  // namespace

namespace {

// A watched run keeps the end of a long standard output and the start of a long standard error,
// does not judge the exit, and a child past its time limit is killed and reported as timed out.
TEST(Process, WatchedRunKeepsBoundedOutputsAndEndsAtItsTimeLimit) {
  TempDir dir;
  auto chatty = fake_tool(dir.path(), "chatty",
                          "i=0; while [ $i -lt 2000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done; "
                          "echo last; exit 3");
  RunWatch bounded;
  // Five bytes hold exactly "last\n" from the end of stdout, and six hold "err 0\n" from the start
  // of stderr.
  bounded.stdout_keep = 5;
  bounded.stderr_keep = 6;
  auto r = run_watched(Command{chatty, {}}, "chatty", bounded);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_bytes, "last\n");
  EXPECT_EQ(r->stderr_bytes, "err 0\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);

  auto sleeper = fake_tool(dir.path(), "sleeper", "exec sleep 30");
  RunWatch limited;
  limited.time_limit = std::chrono::milliseconds(200);
  auto t = run_watched(Command{sleeper, {}}, "sleeper", limited);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->timed_out);
  EXPECT_TRUE(t->signaled);
}

}  // namespace
