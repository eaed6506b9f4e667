#include <gtest/gtest.h>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_test/env.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;

TEST(Backend, ProgramsFromTheEnvironment) {
  {
    zo_test::ScopedEnv ffmpeg("ZORVANE_FFMPEG", std::nullopt), ffprobe("ZORVANE_FFPROBE", std::nullopt);
    FfmpegBackend plain;
    EXPECT_EQ(plain.ffmpeg(), "ffmpeg");
    EXPECT_EQ(plain.ffprobe(), "ffprobe");
  }
  zo_test::ScopedEnv ffmpeg("ZORVANE_FFMPEG", " ./my ffmpeg "), ffprobe("ZORVANE_FFPROBE", "/opt/ffprobe");
  FfmpegBackend custom;
  EXPECT_EQ(custom.ffmpeg(), " ./my ffmpeg ");
  EXPECT_EQ(custom.ffprobe(), "/opt/ffprobe");
  EXPECT_FALSE(custom.stop()->load());
}

TEST(Backend, VersionIsTheFirstLine) {
  TempDir dir;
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
    auto tool = fake_tool(dir.path, "ff" + std::to_string(n++), "printf '" + row.output + "'");
    FfmpegBackend b(tool, "ffprobe");
    auto v = b.version();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, row.want);
  }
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
  bool seven = v->find("version 7") != std::string::npos || v->find("version n7") != std::string::npos;
  EXPECT_EQ(f.option_files, seven);
  EXPECT_EQ(f.stream_groups, seven);
}

TEST(Backend, MissingProbeProgramIsUnavailable) {
  FfmpegBackend b("ffmpeg", "/nonexistent/ffprobe");
  auto r = b.probe(fx_jpeg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "tool_unavailable");
  EXPECT_EQ(r.error().message, "无法启动 ffprobe");
}

TEST(Backend, StopDuringARunOfTheBackend) {
  TempDir dir;
  auto tool = fake_tool(dir.path, "slow", "exec sleep 20");
  FfmpegBackend b(tool, "ffprobe");
  auto flag = b.stop();
  std::thread t([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true, std::memory_order_release);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = b.run_stoppable(zo_basics::Command(tool), "ffmpeg mix bgm");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // run ignores the flag.
  auto quick = fake_tool(dir.path, "quick", "echo done");
  auto plain = b.run(zo_basics::Command(quick), "ffprobe");
  ASSERT_TRUE(plain);
}

}  // namespace
