// The server started under a file size limit with SIGXFSZ at its default, as a program started from
// a shell after `ulimit -f` is: its own writes past the limit are answered as io_error naming the
// file, and it goes on serving.
#include <gtest/gtest.h>

#include <functional>

#include "api_support.hpp"
#include "understood_video.hpp"
#include "zo_test/tiny_search_models.hpp"

namespace {

using zo_test::Studio;
namespace fs = std::filesystem;

// Every file the server writes stays under this, but for the song's copy and the big timeline's.
constexpr std::uint64_t kLimit = 400'000;

// A timeline of `count` clips of the asset, one after the other.
std::string long_timeline(const std::string& project, const std::string& asset, int count) {
  std::string clips;
  for (int i = 0; i < count; ++i) {
    if (i) clips += ",";
    clips += R"({"id":"clip-)" + std::to_string(i) + R"(","asset_id":")" + asset +
             R"(","source_in_us":0,"source_out_us":100000,"timeline_start_us":)" + std::to_string(i * 100'000) + "}";
  }
  return R"({"project_id":")" + project +
         R"(","version":0,"output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}},"clips":[)" + clips +
         R"(],"original_audio_muted":false})";
}

TEST(ApiFileSizeLimit, WritesPastTheLimitAreNamedAndTheServerServesOn) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  const fs::path song = outside.path / "tune.wav";  // 1,152,044 bytes
  zo_test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=6", "-ac", "2", "-c:a",
                   "pcm_s16le", song.string()});
  Studio s;
  s.file_size_limit = kLimit;
  s.start();
  const std::string id = s.create_project("trip");
  auto imported = s.wait_run(zo_test::started(
      s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + (folder / "b.mp4").string() + R"("]})"),
      "import", id));
  ASSERT_EQ(imported["status"].as_string(), "succeeded") << zo_test::text_of(imported);
  const std::string asset = s.get("/api/projects/" + id).json()["assets"].as_array().at(0)["id"].as_string();

  struct Row {
    std::string name;
    std::function<zo_contracts::json::Value()> error;  // the error answered
    std::string file;                                  // a part of the file's path it names
  };
  const Row rows[] = {
      {"a song import",
       [&] {
         auto r = s.send_json("POST", "/api/projects/" + id + "/bgm", R"({"path":")" + song.string() + R"("})");
         EXPECT_EQ(r.status, 200u) << r.body;
         auto run = s.wait_run(r.json()["id"].as_string());
         EXPECT_EQ(run["status"].as_string(), "failed") << zo_test::text_of(run);
         return run["error"];
       },
       "data/artifacts/" + id + "/bgm/"},
      {"a timeline of 3,000 clips saved",
       [&] {
         auto r = s.send_json("PUT", "/api/projects/" + id + "/timeline", long_timeline(id, asset, 3000));
         EXPECT_EQ(r.status / 100, 5u) << r.body.substr(0, 2000);
         return r.json();
       },
       "data/tasks/" + id + "/project.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const zo_contracts::json::Value error = row.error();
    ASSERT_TRUE(error.is_object()) << zo_test::text_of(error) << zo_test::read_text(s.dir.path / "err");
    EXPECT_EQ(error["code"].as_string(), "io_error") << zo_test::text_of(error);
    const std::string details = error["details"].is_string() ? error["details"].as_string() : "";
    EXPECT_NE(details.find(row.file), std::string::npos) << details;
    EXPECT_NE(details.find("File too large"), std::string::npos) << details;
    auto health = s.get("/api/health");
    EXPECT_EQ(health.status, 200u) << "the server is gone: " << zo_test::read_text(s.dir.path / "err");
  }
  EXPECT_FALSE(s.wait_exit(0)) << "the server ended";
}

// The search index past the limit: the search answers the index error naming the index's file and
// that it is too large, and the server goes on serving.
TEST(ApiFileSizeLimit, ASearchIndexPastTheLimitNamesItsFile) {
  // Above the shared memory of the index's log (32 KiB), far below what the index holds.
  constexpr std::uint64_t kIndexLimit = 48 << 10;
  Studio s;
  const fs::path models = s.dir.path / ".tools" / "models";
  fs::create_directories(models);
  fs::copy(zo_test::search::made_search_models(), models, fs::copy_options::recursive);
  s.file_size_limit = kIndexLimit;
  s.start();
  const std::string id = s.create_project("trip");
  // 40 windows of about 2,000 bytes each.
  std::vector<zo_contracts::visual::VisualSegment> segments(40);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].id = "w" + std::to_string(i);
    segments[i].range = {static_cast<std::int64_t>(i) * 250'000, static_cast<std::int64_t>(i + 1) * 250'000};
    segments[i].output.title = "beach " + std::to_string(i);
    for (int word = 0; word < 250; ++word) segments[i].output.description += "sea " + std::to_string(word) + " ";
  }
  zo_test::give_understood_video(s, id, std::move(segments));

  const std::string search = "/api/projects/" + id + "/search";
  const std::string beach = R"({"query":"beach"})";
  zo_test::HttpAnswer answer = s.send_json("POST", search, beach);
  EXPECT_EQ(answer.body, R"({"status":"indexing"})");
  EXPECT_TRUE(zo_test::eventually(
      [&] {
        answer = s.send_json("POST", search, beach);
        return answer.body != R"({"status":"indexing"})";
      },
      120));
  EXPECT_EQ(answer.code(), "search_index_error") << answer.body;
  const std::string details = answer.details();
  EXPECT_NE(details.find(".cache/media-search/" + id + "/index-v5.sqlite"), std::string::npos) << answer.body;
  EXPECT_NE(details.find("File too large"), std::string::npos) << answer.body;
  EXPECT_NE(details.find("file-size limit " + std::to_string(kIndexLimit) + " bytes"), std::string::npos)
      << answer.body;
  EXPECT_EQ(s.get("/api/health").status, 200u) << "the server is gone: " << zo_test::read_text(s.dir.path / "err");
}

}  // namespace
