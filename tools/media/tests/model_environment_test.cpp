#include "zo_media/model_environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zo_test/fifo.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

// Every caller, however many start at once, gets the one environment of the process.
TEST(ModelEnvironment, ConcurrentFirstCallsShareOneEnvironment) {
  std::vector<const zo_media::ModelEnvironment*> seen(8, nullptr);
  std::vector<std::jthread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] {
      auto env = zo_media::model_environment();
      ASSERT_TRUE(env) << env.error().to_string();
      slot = *env;
    });
  threads.clear();
  auto again = zo_media::model_environment();
  ASSERT_TRUE(again);
  for (auto* p : seen) EXPECT_EQ(p, *again);
  EXPECT_NE((*again)->env, nullptr);
  EXPECT_FALSE((*again)->runtime_version.empty());
}

// The runtime's usage reporting stays off: it would leave its per-process debug log in the
// temporary folder and a device id in the home folder, and upload events.
TEST(ModelEnvironment, UsageReportingStaysOff) {
  ASSERT_TRUE(zo_media::model_environment());
  const auto log = std::filesystem::temp_directory_path() / ("mat-debug-" + std::to_string(::getpid()) + ".log");
  EXPECT_FALSE(std::filesystem::exists(log)) << log;
}

// A runtime status becomes its message once and is released; success is no text.
TEST(ModelEnvironment, StatusTextsAreTakenOnce) {
  auto env = zo_media::model_environment();
  ASSERT_TRUE(env);
  const OrtApi& api = *(*env)->api;
  EXPECT_EQ(zo_media::take_status(api, nullptr), std::nullopt);
  EXPECT_EQ(zo_media::take_status(api, api.CreateStatus(ORT_INVALID_ARGUMENT, "bad shape")), "bad shape");
}

// A model file that is not a regular file is refused, naming itself, never waited on.
TEST(ModelEnvironment, AModelFileThatIsNoRegularFileIsRefused) {
  auto env = zo_media::model_environment();
  ASSERT_TRUE(env);
  const zo_test::TempDir dir;
  const std::filesystem::path fifo = dir.path / "model.onnx";
  ASSERT_TRUE(zo_test::make_fifo(fifo));
  std::filesystem::create_directories(dir.path / "folder.onnx");
  for (const auto& [file, says] : {std::pair{fifo, "a FIFO, not a regular file"},
                                   std::pair{dir.path / "folder.onnx", "Is a directory"},
                                   std::pair{dir.path / "gone.onnx", "No such file or directory"}}) {
    SCOPED_TRACE(file.string());
    auto session = zo_test::beside_fifo(fifo, [&] { return zo_media::create_session(**env, file); });
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with(file.string() + ": ")) << session.error();
    EXPECT_NE(session.error().find(says), std::string::npos) << session.error();
  }
}

}  // namespace
