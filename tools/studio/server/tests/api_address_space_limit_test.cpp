// The server under an address-space limit set on itself, as `ulimit -v` sets one: an export whose
// renderer needs more memory than the limit leaves fails named as memory short, the server goes on
// serving, and once not even a thread's stack fits, an export is refused named and SIGTERM still
// ends the server with status 0.
#include <gtest/gtest.h>

#include <string>

#include "api_support.hpp"
#include "zo_test/address_space_limit.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::Studio;
using zo_test::text_of;

// The photo's size and the output's: the renderer's frame alone is 96,000,000 bytes.
constexpr int kWidth = 6000, kHeight = 4000;

TEST(ApiAddressSpaceLimit, AnExportPastTheLimitFailsNamedAndTheServerServesOn) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  const std::uint64_t stack = zo_test::thread_stack_bytes();
  ASSERT_GE(stack, 1u << 16);
  // Room for the threads the export starts (its handler, its run, a trim), not for the frame.
  const std::uint64_t margin = 6 * stack + (16u << 20);
  ASSERT_LT(margin, std::uint64_t{kWidth} * kHeight * 4) << "a thread's stack of " << stack << " bytes";

  zo_test::TempDir outside;
  const fs::path photo = outside.path / "large.png";
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
                   "-frames:v", "1", photo.string()});
  Studio s;
  // No stack of an ended thread is kept for the next: a thread to be started needs room of its own.
  s.start({"GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0"});
  const std::string id = s.create_project("trip");
  auto imported = s.wait_run(zo_test::started(
      s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + photo.string() + R"("]})"), "import",
      id));
  ASSERT_EQ(imported["status"].as_string(), "succeeded") << text_of(imported);
  Value project = s.get("/api/projects/" + id).json();
  Value timeline = project["timeline"];
  Value clip = Value::object();
  clip.set("id", Value("c1"));
  clip.set("asset_id", project["assets"].as_array().at(0)["id"]);
  clip.set("source_in_us", Value(0));
  clip.set("source_out_us", Value(0));
  clip.set("timeline_start_us", Value(0));
  clip.set("image_duration_us", Value(1'000'000));
  Value clips = Value::array();
  clips.push(clip);
  timeline.set("clips", clips);
  Value output = timeline["output"];
  output.set("width", Value(kWidth));
  output.set("height", Value(kHeight));
  timeline.set("output", output);
  auto saved = s.send_json("PUT", "/api/projects/" + id + "/timeline", text_of(timeline));
  ASSERT_EQ(saved.status, 200u) << saved.body;

  const auto limit = zo_test::limit_address_space(s.pid, margin);
  ASSERT_TRUE(limit);
  const std::string mib = std::to_string(*limit >> 20) + " MiB";
  const std::string run =
      zo_test::started(s.request("POST", "/api/projects/" + id + "/exports"), "export_video", id);
  const Value ended = s.wait_run(run);
  ASSERT_EQ(ended["status"].as_string(), "failed") << text_of(ended) << zo_test::read_text(s.dir.path / "err");
  EXPECT_EQ(ended["error"]["code"].as_string(), "resource_exhausted") << text_of(ended);
  const std::string details = ended["error"]["details"].is_string() ? ended["error"]["details"].as_string() : "";
  EXPECT_NE(details.find("Cannot allocate memory (os error 12); address-space limit " + mib), std::string::npos)
      << details;
  EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");

  // Not even a thread's stack fits now. The export fails named wherever it first meets the limit
  // (a thread for its request or its run, unless one of the pool is idle, or its frame); the
  // drain, armed by the signal, needs no thread.
  ASSERT_TRUE(zo_test::limit_address_space(s.pid, stack / 2));
  auto again = s.request("POST", "/api/projects/" + id + "/exports");
  const Value error = again.status == 200u ? s.wait_run(again.json()["id"].as_string())["error"] : again.json();
  ASSERT_TRUE(error.is_object()) << again.body;
  EXPECT_EQ(error["code"].as_string(), "resource_exhausted") << text_of(error);
  EXPECT_NE(text_of(error).find("address-space limit"), std::string::npos) << text_of(error);
  EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  EXPECT_EQ(s.wait_exit(15), 0) << zo_test::read_text(s.dir.path / "err");
}

}  // namespace
