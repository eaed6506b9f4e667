#include "zo_media/run_tool.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/temp_folder.hpp"
#include "zo_test/address_space_limit.hpp"
#include "zo_test/env.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_basics::Command;
using zo_basics::RunFailure;
using zo_media::run_tool;
using zo_media::run_tool_stoppable;

TEST(RunTool, CapturesBothOutputsOfASuccessfulRun) {
  TempDir dir;
  auto tool = fake_tool(dir.path, "ok", "echo out-$1; echo err-$2 >&2; exit 0");
  auto r = run_tool(Command{tool, {"a b", "c"}}, "ffprobe");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_bytes, "out-a b\n");
  EXPECT_EQ(r->stderr_bytes, "err-c\n");
}

TEST(RunTool, LongStderrOfAFailedToolKeepsItsLast8000Characters) {
  TempDir dir;
  // 10 000 characters: 2000 x "abcd" then 2000 x "é" (two bytes each), then exit 1.
  auto tool = fake_tool(dir.path, "fail",
                        "i=0; while [ $i -lt 2000 ]; do printf abcd >&2; i=$((i+1)); done;"
                        "i=0; while [ $i -lt 2000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 1");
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
    for (int i = 0; i < 1500; ++i) expected += "abcd";
    for (int i = 0; i < 2000; ++i) expected += "é";
    EXPECT_EQ(*r.error().details, expected);
  }
}

TEST(RunTool, ChildKilledBySignalIsAFailureThatNamesTheSignal) {
  TempDir dir;
  auto tool = fake_tool(dir.path, "killself", "kill -9 $$");
  auto r = run_tool(Command{tool, {}}, "ffmpeg thumbnail");
  ASSERT_FALSE(r);
  // The out-of-memory killer's way: a resource ran out.
  EXPECT_EQ(r.error().code, "resource_exhausted");
  EXPECT_EQ(r.error().message, "系统资源不足，这项工作未能完成");
  EXPECT_EQ(r.error().details, std::optional<std::string>("ended by SIGKILL: the system may have run out of memory"));
}

TEST(RunTool, MissingProgramIsToolUnavailableWithItsLabel) {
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

TEST(RunTool, StopSetBeforehandStartsNothing) {
  TempDir dir;
  auto marker = dir.path / "started";
  auto tool = fake_tool(dir.path, "touch", "touch " + quote(marker));
  std::atomic<bool> stop{true};
  auto r = run_tool_stoppable(Command{tool, {}}, "ffmpeg mix bgm", stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  EXPECT_EQ(r.error().message, "已停止");
  EXPECT_FALSE(r.error().details);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunTool, StopDuringARunKillsTheChild) {
  TempDir dir;
  auto pidfile = dir.path / "pid";
  auto tool = fake_tool(dir.path, "sleepy", "echo $$ > " + quote(pidfile) + "; exec sleep 30");
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!fs::exists(pidfile) || read_text(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true, std::memory_order_release);
  });
  auto r = run_tool_stoppable(Command{tool, {}}, "ffmpeg assemble video", stop);
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  pid_t pid = std::stoi(read_text(pidfile));
  // The child was reaped by the runner: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

// A run without output fails as the media backend says: stopped is cancelled, a program that
// cannot start is tool_unavailable under the run's label, anything else an io_error.
TEST(RunTool, RunsWithoutOutputMapToTheirToolErrors) {
  struct Row {
    const char* label;
    RunFailure failure;
    zo_contracts::ToolError expected;
  };
  const std::error_code broken = std::make_error_code(std::errc::broken_pipe);
  const Row rows[] = {
      {"stopped", {RunFailure::Kind::stopped, {}}, zo_contracts::ToolError("cancelled", "已停止")},
      {"not started", {RunFailure::Kind::not_started, std::error_code(ENOENT, std::system_category())},
       zo_contracts::ToolError("tool_unavailable", "无法启动 ffmpeg sample")
           .with_details(zo_contracts::io_error_text(std::error_code(ENOENT, std::system_category())))},
      {"a failed wait", {RunFailure::Kind::io, broken}, zo_contracts::io_error(broken)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = zo_media::run_failure("ffmpeg sample", row.failure);
    EXPECT_EQ(got.code, row.expected.code);
    EXPECT_EQ(got.message, row.expected.message);
    EXPECT_EQ(got.details, row.expected.details);
  }
}

// A tool that says too little is still named: one that fails without a word by its exit code, one
// that answers half a JSON by the tool and the file it read.
TEST(RunTool, AToolThatSaysTooLittleIsNamedByHowItEndedAndWhatItRead) {
  TempDir dir;
  const fs::path clip = dir.path / "clip.mp4";
  make_video(clip, 0.3, 10, 10, false);
  struct Row {
    const char* name;
    const char* body;
    const char* code;
    std::vector<std::string> named;
  };
  const Row rows[] = {
      {"silent, exit 3", "exit 3", "media_error", {"exited with code 3"}},
      {"half a JSON", "printf '{\"streams\": [{\"index\": 0,'", "invalid_json", {"ffprobe", clip.string()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path tool = fake_tool(dir.path, "ffprobe", row.body);
    const zo_media::FfmpegBackend b("ffmpeg", tool);
    auto probed = b.probe(clip);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().code, row.code) << probed.error().to_string();
    for (const std::string& named : row.named)
      EXPECT_NE(probed.error().details.value_or("").find(named), std::string::npos) << probed.error().to_string();
  }
}

// A folder for temporary files that cannot be had names the path it tried and TMPDIR, as set.
TEST(TempFolder, AFolderForTemporaryFilesThatCannotBeHadNamesThePathAndTmpdir) {
  TempDir dir;
  write_text(dir.path / "a-file", "");
  for (const fs::path& tmp : {dir.path / "missing", dir.path / "a-file"}) {
    SCOPED_TRACE(tmp.string());
    zo_test::ScopedEnv set("TMPDIR", tmp.string());
    auto made = zo_media::TempFolder::make("zo-test");
    ASSERT_FALSE(made);
    const std::string details = made.error().details.value_or("");
    EXPECT_EQ(made.error().code, "io_error") << made.error().to_string();
    EXPECT_NE(details.find(tmp.string()), std::string::npos) << details;
    EXPECT_NE(details.find("TMPDIR"), std::string::npos) << details;
  }
}

// The status of the child of the test below: 0 when every failed child, run under the
// address-space limit the process runs under (and passes on to its children), failed with that
// limit first in its details, whatever its own words: an encode that needs more memory than the
// limit (x264 says only "Error while opening encoder … maybe incorrect parameters"), and a decoder
// of the frame pipes whose ffmpeg fails in words of no shortage.
int fail_under_a_limit() {
  TempDir dir;
  const fs::path clip = dir.path / "clip.mp4";
  make_video(clip, 0.5, 10, 10, false);
  const zo_media::FfmpegBackend well("ffmpeg", "ffprobe");
  const zo_contracts::MediaAsset asset = probed_asset(well, clip);
  const fs::path failing = fake_tool(dir.path, "ffmpeg", "echo 'maybe incorrect parameters' >&2; exit 1");
  const zo_media::FfmpegBackend failing_decoder(failing, "ffprobe");
  struct Row {
    const char* name;
    std::function<zo_contracts::Result<void>()> run;
  };
  const Row rows[] = {
      {"an encode past the limit",
       [&]() -> zo_contracts::Result<void> {
         ZO_TRY(run_tool(Command{"ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc2=size=7680x4320", "-frames:v", "1", "-c:v", "libx264", "-y",
                                            "file:" + (dir.path / "big.mp4").string()}},
                         "ffmpeg export"));
         return {};
       }},
      {"a decoder of the frame pipes",
       [&]() -> zo_contracts::Result<void> {
         auto decoder = ZO_TRY(zo_media::render::Decoder::open(failing_decoder, asset, 0, 500'000, 0, std::nullopt,
                                                       zo_media::LeadingFilters{}));
         while (ZO_TRY(decoder.next_frame())) {
         }
         return {};
       }},
  };
  const std::uint64_t margin = std::uint64_t{512} << 20;
  const auto limit = zo_test::limit_address_space(::getpid(), margin);
  if (!limit) return 2;
  const std::string named = "it ran under an address-space limit of " + std::to_string(*limit >> 20) + " MiB";
  int status = 0;
  for (const Row& row : rows) {
    auto r = row.run();
    if (r) {
      std::fprintf(stderr, "%s: did not fail\n", row.name);
      status = 3;
      continue;
    }
    const std::string details = r.error().details.value_or("");
    std::fprintf(stderr, "%s: %s %s\n", row.name, r.error().code.c_str(), details.c_str());
    if (!details.starts_with(named)) status = 1;
  }
  return status;
}

// A child that fails under the address-space limit the server runs under names that limit first in
// its error's details, whatever its own words; one that fails without a limit names none.
TEST(RunTool, AChildFailedUnderAnAddressSpaceLimitNamesIt) {
  TempDir dir;
  auto tool = fake_tool(dir.path, "fail", "echo 'maybe incorrect parameters' >&2; exit 1");
  auto plain = run_tool(Command{tool, {}}, "ffmpeg export");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().details.value_or("").find("address-space limit"), std::string::npos)
      << plain.error().to_string();
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(fail_under_a_limit()), testing::ExitedWithCode(0), "address-space limit");
}

}  // namespace
