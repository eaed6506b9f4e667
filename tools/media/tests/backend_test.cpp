/*
 * Checks how the ffmpeg backend picks its programs, reads their version and ends their runs. Small
 * scripts stand in for the programs where a test needs a set output or a child that hangs; other
 * tests use the installed ffmpeg or a path that does not exist. The stopping tests use two
 * threads: one waits in a runner for the child while the other sets the backend's stop flag. A set
 * flag also refuses later runs, so each stopping case builds a backend of its own.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/seek.hpp"
#include "zo_test/env.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;

TEST(Backend, ProgramsFromTheEnvironment) {
  {
    // The inner block takes both variables out of the environment and ends before the second pair
    // is set, so the two settings never overlap.
    zo_test::ScopedEnv ffmpeg("ZORVANE_FFMPEG", std::nullopt), ffprobe("ZORVANE_FFPROBE", std::nullopt);
    FfmpegBackend plain;
    EXPECT_EQ(plain.ffmpeg(), "ffmpeg");
    EXPECT_EQ(plain.ffprobe(), "ffprobe");
  }
  // The value must be kept to the character: the spaces around and inside it are neither trimmed
  // nor taken as breaks between arguments.
  zo_test::ScopedEnv ffmpeg("ZORVANE_FFMPEG", " ./my ffmpeg "), ffprobe("ZORVANE_FFPROBE", "/opt/ffprobe");
  FfmpegBackend custom;
  EXPECT_EQ(custom.ffmpeg(), " ./my ffmpeg ");
  EXPECT_EQ(custom.ffprobe(), "/opt/ffprobe");
  EXPECT_FALSE(custom.stop()->load());
}

TEST(Backend, VersionIsTheFirstLine) {
  TempDir dir;
  // The backslashes are doubled so that printf in the script, not the C++ compiler, makes the line
  // ends. The first row therefore ends its first line with a carriage return and a line feed, and
  // neither may stay in the version.
  struct Row {
    std::string output;  // printf format
    std::string want;
  } rows[] = {{"ffmpeg version 9.9 x\\r\\nbuilt with\\n", "ffmpeg version 9.9 x"},
              {"one line only", "one line only"},
              {"", "unknown"},
              {"\\nsecond", ""}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // Each row gets a script name of its own, ff0 to ff3, so no row overwrites the script of
    // another.
    auto tool = fake_tool(dir.path, "ff" + std::to_string(n++), "printf '" + row.output + "'");
    FfmpegBackend b(tool, "ffprobe");
    auto v = b.version();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, row.want);
  }
  // A program that cannot be started is an error, unlike one that runs and prints nothing, which
  // gives a version of "unknown".
  auto missing = FfmpegBackend("/nonexistent/ffmpeg", "ffprobe").version();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法启动 ffmpeg version");
}

TEST(Backend, InstalledFfmpegSwitches) {
  FfmpegBackend b;
  auto v = b.version();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rfind("ffmpeg version", 0), 0u);
  auto f = b.features();
  // The version line may write the major number as 7 or as n7. Both switches are expected on for
  // these spellings and off for every other line.
  bool seven = v->find("version 7") != std::string::npos || v->find("version n7") != std::string::npos;
  EXPECT_EQ(f.option_files, seven);
  EXPECT_EQ(f.stream_groups, seven);
}

TEST(Backend, MissingProbeProgramIsUnavailable) {
  FfmpegBackend b("ffmpeg", "/nonexistent/ffprobe");
  // The picture itself is readable, so the error must speak of the program that could not start
  // and not of the file.
  auto r = b.probe(fx_jpeg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "tool_unavailable");
  EXPECT_EQ(r.error().message, "无法启动 ffprobe");
}

TEST(Backend, StopDuringARunOfTheBackend) {
  TempDir dir;
  // exec puts sleep in the shell's place under the same process id, so ending the started child
  // ends the sleep too.
  auto tool = fake_tool(dir.path, "slow", "exec sleep 20");
  FfmpegBackend b(tool, "ffprobe");
  auto flag = b.stop();
  // The delay gives the child time to start, so the flag is met during the run and not before it.
  std::thread t([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true, std::memory_order_release);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = b.run_stoppable(zo_basics::Command(tool), "ffmpeg mix bgm");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  // Ten seconds is half of the child's sleep, so a pass here means the child was ended and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Once set, the flag starts nothing in any runner.
  auto quick = fake_tool(dir.path, "quick", "echo done");
  auto plain = b.run(zo_basics::Command(quick), "ffprobe");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "cancelled");
}

// Every runner of the backend ends a child that reads a file and never ends, at the stop flag and
// at its time limit; one killed at its limit names the file it read. So do the readings of a file
// (its container, its interlacing), which run ffprobe through the backend; a reading ended at its
// limit tells nothing of the file and fails as the others do. The limits are small here; only the
// held child reaches them.
TEST(Backend, EveryRunnerEndsAHeldChildAtTheStopAndAtItsLimit) {
  using Runner =
      std::function<zo_contracts::Result<void>(const FfmpegBackend&, const zo_basics::Command&, const fs::path&)>;
  struct Row {
    std::string name;
    Runner run;
  };
  // Drops the value and keeps the error, so runners with different result types fit into one
  // table.
  auto ran = [](auto r) -> zo_contracts::Result<void> {
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  };
  const std::vector<Row> rows = {
      {"run",
       [&](const FfmpegBackend& b, const zo_basics::Command& c, const fs::path&) { return ran(b.run(c, "ffprobe")); }},
      {"run_stoppable", [&](const FfmpegBackend& b, const zo_basics::Command& c,
                            const fs::path&) { return ran(b.run_stoppable(c, "ffmpeg frame")); }},
      {"run over a length", [&](const FfmpegBackend& b, const zo_basics::Command& c,
                                const fs::path&) { return ran(b.run(c, "ffmpeg proxy", 1'000'000, {})); }},
      {"run_stoppable over a length",
       [&](const FfmpegBackend& b, const zo_basics::Command& c, const fs::path&) {
         return ran(b.run_stoppable(c, "ffmpeg sample", 1'000'000, zo_contracts::ProgressSink([](double) {})));
       }},
      {"the reading of the deinterlacer",
       [&](const FfmpegBackend& b, const zo_basics::Command&, const fs::path& file) {
         return ran(leading_filters_for(b, file, std::nullopt));
       }},
      {"the reading of the seek", [&](const FfmpegBackend& b, const zo_basics::Command&,
                                      const fs::path& file) { return ran(detail::without_index(b, file)); }},
  };
  for (const Row& row : rows) {
    for (bool stop : {true, false}) {
      SCOPED_TRACE(row.name + (stop ? ", stopped" : ", at its limit"));
      TempDir dir;
      const fs::path started = dir.path / "started";
      // The script writes its process id to a side file and then renames it, so "started" is
      // complete as soon as it exists. The id stays right after exec, and the kill below relies on
      // it.
      auto tool = fake_tool(dir.path, "held",
                            "echo $$ > " + started.string() + ".tmp && mv " + started.string() + ".tmp " +
                                started.string() + "\nexec sleep 1000");
      ToolLimits limits;
      // Short limits are set only for the case without a stop. With a stop the defaults stay, and
      // a child ended by a limit would show as media_error instead of cancelled.
      if (!stop) limits = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::milliseconds(0)};
      // The script stands for both programs, because the two readings ignore the command and start
      // ffprobe themselves.
      FfmpegBackend b(tool, tool, limits);
      const fs::path file = dir.path / "clip.mp4";
      zo_basics::Command cmd(tool, {"-i", "file:" + file.string(), "-f", "null", "-"});
      // The future of std::async waits in its destructor for the runner to return, so a child that
      // hangs must be killed below; it cannot simply be left behind.
      auto running = std::async(std::launch::async, [&] { return row.run(b, cmd, file); });
      // The flag may be set only once the child is running; set earlier, it would test a refused
      // start and not the end of a held child.
      ASSERT_TRUE(zo_test::eventually([&] { return fs::exists(started); }, 30));
      if (stop) b.stop()->store(true, std::memory_order_release);
      // Without a stop or a limit the child would run on: it is ended here instead of waited for.
      if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the child still runs";
        kill(static_cast<pid_t>(std::stol(read_text(started))), SIGKILL);
      }
      auto r = running.get();
      if (stop) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), cancelled());
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "media_error");
        EXPECT_EQ(r.error().message, "读取文件 clip.mp4 用时过长");
        EXPECT_NE(r.error().details.value_or("").find("at its time limit"), std::string::npos) << r.error().to_string();
      }
    }
  }
}

}  // namespace
