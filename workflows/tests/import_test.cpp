// Importing real files made by ffmpeg into a project: assets, thumbnails, sources, capture cache,
// failure entries and the progress events.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <memory>
#include <condition_variable>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../basics/src/test_seams.hpp"
#include "../../tools/media/src/test_seams.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/descriptors.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/held_call.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/import.hpp"
#include "zo_workflows/project_update.hpp"
#include "zo_workflows/sampling.hpp"

namespace {

namespace json = zo_contracts::json;
using zo_test::workflows::fs::path;
using zo_test::workflows::read_text;
using zo_test::workflows::Studio;
using zo_test::workflows::write_text;
namespace fs = std::filesystem;

std::vector<std::string> names(const zo_contracts::Project& p) {
  std::vector<std::string> out;
  for (const auto& a : p.assets) out.push_back(a.name);
  return out;
}

// One entry of "sources.json" as it must be written.
struct Source {
  std::string asset_id;
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
  std::string source_path;
};
ZO_RECORD(Source, ZO_F(asset_id), ZO_F(modified_ms), ZO_F(size), ZO_F(source_path))
ZO_RECORD_DEFINE(Source)

// "capture/capture.json" of the project's artifacts.
zo_contracts::Result<std::map<std::string, zo_media::CaptureEntry>> capture_cache(const std::string& text) {
  auto cache = zo_contracts::from_json<zo_media::CaptureCache>(text);
  if (!cache) return std::unexpected(cache.error());
  return cache->assets;
}

// Sets a file's modification time `ago` before now.
void modified_ago(const path& file, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

TEST(ImportMedia, FolderGivesAssetsThumbnailsSourcesAndCaptures) {
  Studio s;
  const path folder = s.media / "trip";
  zo_test::workflows::make_video(folder / "clip.mp4");
  zo_test::workflows::make_still(folder / "photo.png");
  zo_test::workflows::make_still(folder / "IMG_1.JPG");
  zo_test::workflows::make_video(folder / "IMG_1.MOV");
  write_text(folder / "notes.txt", "not media");
  // A linked folder inside a walked folder is passed over.
  zo_test::workflows::make_video(s.media / "elsewhere" / "hidden.mp4");
  fs::create_directory_symlink(s.media / "elsewhere", folder / "linked");

  auto log = s.run("r1");
  // The clip is named twice: directly and through its folder.
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id,
                                           {{folder.string(), (folder / "clip.mp4").string()}}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->failures.empty()) << result->failures.front().path << ": "
                                        << result->failures.front().error.to_string();

  zo_contracts::Project project = s.project();
  ASSERT_EQ(names(project), (std::vector<std::string>{"IMG_1.MOV", "clip.mp4", "photo.png"}));
  std::vector<std::string> ids;
  for (const auto& a : project.assets) ids.push_back(a.id);
  EXPECT_EQ(result->imported, ids);

  const auto& live = project.assets[0];
  EXPECT_EQ(live.info.kind, zo_contracts::MediaKind::video);
  ASSERT_TRUE(live.live_photo.has_value());
  EXPECT_EQ(live.live_photo->still_path, (folder / "IMG_1.JPG").string());
  EXPECT_EQ(project.assets[1].info.kind, zo_contracts::MediaKind::video);
  EXPECT_FALSE(project.assets[1].live_photo.has_value());
  EXPECT_EQ(project.assets[2].info.kind, zo_contracts::MediaKind::image);

  for (const auto& a : project.assets) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.source_path, (folder / a.name).string());
    EXPECT_EQ(a.source_size, fs::file_size(folder / a.name));
    EXPECT_GT(a.source_modified_ms, 0u);
    ASSERT_TRUE(a.thumbnail_path.has_value());
    EXPECT_EQ(*a.thumbnail_path, "data/artifacts/" + s.project_id + "/thumbnails/" + a.id + ".jpg");
    EXPECT_GT(fs::file_size(s.root / *a.thumbnail_path), 0u);
    EXPECT_TRUE(a.samples.empty());
    EXPECT_FALSE(a.proxy.has_value());
  }

  const std::string sources_text = read_text(s.root / "data" / "inbox" / s.project_id / "sources.json");
  auto sources = zo_contracts::from_json<std::vector<Source>>(sources_text);
  ASSERT_TRUE(sources.has_value()) << sources_text;
  ASSERT_EQ(sources->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*sources)[i].asset_id, project.assets[i].id);
    EXPECT_EQ((*sources)[i].modified_ms, project.assets[i].source_modified_ms);
    EXPECT_EQ((*sources)[i].size, project.assets[i].source_size);
    EXPECT_EQ((*sources)[i].source_path, project.assets[i].source_path);
  }
  EXPECT_EQ(sources_text.substr(0, 19), "[\n  {\n    \"asset_id");

  auto cache = capture_cache(
      read_text(s.artifacts() / "capture" / "capture.json"));
  ASSERT_TRUE(cache.has_value());
  ASSERT_EQ(cache->size(), 3u);
  for (const auto& a : project.assets) {
    ASSERT_TRUE(cache->contains(a.id));
    EXPECT_EQ(cache->at(a.id).source_size, a.source_size);
  }

  // The folder passed over its text file and the linked folder; then three files: progress 0,
  // 1/3, 2/3, each naming its file as expanded.
  auto events = s.event_lines("r1");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["stage"].as_string(), "import_folder");
  EXPECT_EQ(events[0]["details"]["source"].as_string(), folder.string());
  EXPECT_EQ(events[0]["details"]["passed_over"].as_u64(), 2u);
  const std::vector<std::pair<std::string, double>> want = {
      {(folder / "IMG_1.MOV").string(), 0.0}, {(folder / "clip.mp4").string(), 1.0 / 3}, {(folder / "photo.png").string(), 2.0 / 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& event = events[i + 1];
    EXPECT_EQ(event["stage"].as_string(), "import");
    EXPECT_DOUBLE_EQ(event["progress"].number(), want[i].second);
    EXPECT_EQ(event["details"]["source"].as_string(), want[i].first);
    EXPECT_EQ(event["task_id"].as_string(), s.project_id);
  }
}

// A DVD's folders hold no file a folder walk takes: the import takes nothing and its result and
// events say how many files each folder passed over; a folder that passed none over says nothing.
// A macOS "._" sidecar is passed over whatever its extension. A name that ends in a dot or a space
// after a video's extension is passed over with a word that it looks like one. Named directly, the
// same files are taken (and fail as what they are).
TEST(ImportMedia, EachFolderSaysHowManyFilesItPassedOver) {
  Studio s;
  const path dvd = s.media / "dvd";
  write_text(dvd / "VIDEO_TS" / "VIDEO_TS.IFO", "ifo");
  write_text(dvd / "VIDEO_TS" / "VTS_01_1.VOB", "vob");
  write_text(dvd / "VIDEO_TS" / "VTS_01_0.BUP", "bup");
  fs::create_directories(dvd / "AUDIO_TS");
  const path card = s.media / "card";
  zo_test::workflows::make_video(card / "clip.mp4");
  write_text(card / "clip.THM", "thumbnail");
  write_text(card / "misc" / "index.xml", "<index/>");
  // A sidecar beside its video, and a folder whose name begins so, which is walked all the same.
  write_text(card / "._clip.mp4", "Mac OS X        attributes");
  write_text(card / "._IMG_0001.MOV", "Mac OS X        attributes");
  zo_test::workflows::make_video(card / "._trip" / "walk.mp4");
  write_text(card / "trail.mp4.", "a name Windows cannot hold");
  write_text(card / "clip.MOV ", "a name Windows cannot hold");

  auto log = s.run("r1");
  const std::string vob = (dvd / "VIDEO_TS" / "VTS_01_1.VOB").string();
  const std::string sidecar = (card / "._IMG_0001.MOV").string();
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id,
                                           {{dvd.string(), card.string(), vob, sidecar}}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(names(s.project()), (std::vector<std::string>{"walk.mp4", "clip.mp4"}));
  ASSERT_EQ(result->failures.size(), 2u);
  EXPECT_EQ(result->failures[0].path, vob);
  EXPECT_EQ(result->failures[1].path, sidecar);

  const std::vector<zo_contracts::ImportPassedOver> want = {
      {(dvd / "VIDEO_TS").string(), 3}, {card.string(), 5, {"clip.MOV ", "trail.mp4."}}, {(card / "misc").string(), 1}};
  EXPECT_EQ(result->passed_over, want);
  std::vector<json::Value> folders;
  for (const auto& e : s.event_lines("r1"))
    if (e["stage"].as_string() == "import_folder") folders.push_back(e);
  ASSERT_EQ(folders.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].folder);
    EXPECT_EQ(folders[i]["details"]["source"].as_string(), want[i].folder);
    EXPECT_EQ(folders[i]["details"]["passed_over"].as_u64(), want[i].files);
    std::vector<std::string> look_like;
    if (const json::Value* names = folders[i]["details"].find("look_like_media"))
      for (const json::Value& name : names->as_array()) look_like.push_back(name.as_string());
    EXPECT_EQ(look_like, want[i].look_like_media);
  }
}

TEST(ImportMedia, FailuresLetTheImportGoOn) {
  Studio s;
  zo_test::workflows::make_video(s.media / "clip.mp4");
  write_text(s.media / "broken.jpg", "this is no picture");
  write_text(s.media / "readme.txt", "text named directly");
  const path missing = s.media / "gone.mp4";
  // Relative paths, which the server would read from its own working folder: there, the clip.
  const std::string home = "~/" + (s.media / "clip.mp4").lexically_relative("/").string();
  const std::string relative = (s.media / "clip.mp4").lexically_relative(fs::current_path()).string();

  auto log = s.run("r1");
  auto result = zo_workflows::import_media(
      s.editor(), s.backend, s.project_id,
      {{(s.media / "broken.jpg").string(), missing.string(), home, relative, (s.media / "readme.txt").string(),
        (s.media / "clip.mp4").string()}},
      log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->imported.size(), 1u);
  EXPECT_EQ(names(s.project()), std::vector<std::string>{"clip.mp4"});

  // Expansion failures first, then the files' own in file order.
  ASSERT_EQ(result->failures.size(), 5u);
  EXPECT_EQ(result->failures[0].path, missing.string());
  EXPECT_EQ(result->failures[0].error, zo_contracts::ToolError("source_missing", "导入路径不存在"));
  for (std::size_t i : {1, 2}) {
    SCOPED_TRACE(result->failures[i].path);
    EXPECT_EQ(result->failures[i].path, i == 1 ? home : relative);
    EXPECT_EQ(result->failures[i].error.code, "invalid_path");
    EXPECT_EQ(result->failures[i].error.message, "路径必须是以 / 开头的完整路径");
  }
  result->failures.erase(result->failures.begin() + 1, result->failures.begin() + 3);
  EXPECT_EQ(result->failures[1].path, (s.media / "broken.jpg").string());
  EXPECT_EQ(result->failures[2].path, (s.media / "readme.txt").string());
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(result->failures[i].path);
    // The tool's own error, passed on unchanged.
    auto probed = s.backend.probe_capture(result->failures[i].path);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(result->failures[i].error, probed.error());
  }
  // No thumbnail of a failed file made it into the record; only the clip has its capture entry.
  auto cache = capture_cache(
      read_text(s.artifacts() / "capture" / "capture.json"));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(s.event_lines("r1").size(), 3u);
}

TEST(ImportMedia, NameThatIsNotUtf8IsRefusedNotMangled) {
  Studio s;
  const path folder = s.media / "odd";
  zo_test::workflows::make_video(folder / "good.mp4");
  const path bad = folder / std::string("bad\xff.mp4");
  fs::copy_file(folder / "good.mp4", bad);

  auto log = s.run("r1");
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{folder.string()}}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const std::string shown = (folder / "bad\xEF\xBF\xBD.mp4").string();
  ASSERT_EQ(result->failures.size(), 1u);
  EXPECT_EQ(result->failures[0].path, shown);
  EXPECT_EQ(result->failures[0].error.code, "invalid_path");
  // The details say why: the path, and that it is not UTF-8.
  EXPECT_EQ(result->failures[0].error.details,
            shown + ": the path is not valid UTF-8 text, which the project record cannot hold; rename the file or its "
                    "folder");
  EXPECT_EQ(names(s.project()), std::vector<std::string>{"good.mp4"});

  auto events = s.event_lines("r1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["details"]["source"].as_string(), shown);
  // Every file the import wrote is valid JSON text.
  EXPECT_TRUE(json::parse_value(read_text(s.root / "data" / "inbox" / s.project_id / "sources.json")).has_value());
}

TEST(ImportMedia, EmptyRequestRewritesSources) {
  Studio s;
  auto log = s.run("r1");
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, zo_contracts::ImportResult{});
  EXPECT_EQ(read_text(s.root / "data" / "inbox" / s.project_id / "sources.json"), "[]");
  EXPECT_TRUE(s.event_lines("r1").empty());
  EXPECT_FALSE(fs::exists(s.artifacts() / "capture" / "capture.json"));
}

TEST(ImportMedia, DamagedCaptureCacheHoldsOnlyTheNewEntries) {
  Studio s;
  zo_test::workflows::make_still(s.media / "a.png");
  write_text(s.artifacts() / "capture" / "capture.json", "{\"old\": [1,");
  auto log = s.run("r1");
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{(s.media / "a.png").string()}}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->imported.size(), 1u);
  auto cache = capture_cache(
      read_text(s.artifacts() / "capture" / "capture.json"));
  ASSERT_TRUE(cache.has_value());
  ASSERT_EQ(cache->size(), 1u);
  EXPECT_TRUE(cache->contains(result->imported[0]));
}

TEST(ImportMedia, StoreAndConfigurationErrorsEndTheImport) {
  struct Row {
    const char* label;
    std::string project_id;
    const char* paths_json;  // null: keep the configuration
    std::string code;
    std::string in_details;  // a piece of the details
  };
  const Row rows[] = {
      {"unknown project", "nope", nullptr, "not_found", "project.json"},
      {"invalid project id", "../x", nullptr, "invalid_id", ""},
      {"no inbox configured", "", R"({"tasks":"data/tasks","artifacts":"data/artifacts","runs":"data/runs"})",
       "invalid_json", "missing field `inbox`"},
      {"artifacts outside the root", "", R"({"tasks":"data/tasks","artifacts":"../out","inbox":"data/inbox","runs":"data/runs"})",
       "invalid_path", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    zo_test::workflows::make_still(s.media / "a.png");
    auto store = s.editor();
    auto log = s.run("r1");
    if (row.paths_json) write_text(s.root / "config" / "paths.json", row.paths_json);
    auto result = zo_workflows::import_media(store, s.backend, row.project_id.empty() ? s.project_id : row.project_id,
                                             {{(s.media / "a.png").string()}}, log);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, row.code);
    EXPECT_NE(result.error().details.value_or("").find(row.in_details), std::string::npos) << result.error().to_string();
    write_text(s.root / "config" / "paths.json",
               R"({"tasks":"data/tasks","artifacts":"data/artifacts","inbox":"data/inbox","runs":"data/runs"})");
    if (row.project_id.empty()) {
      EXPECT_TRUE(s.project().assets.empty());
    }
    EXPECT_TRUE(s.event_lines("r1").empty());
  }
}

// A photo beside a long clip of its stem (two phones' exports in one folder, each counting IMG_0001
// on its own) comes in as a photo and the clip as a video, in a walked folder; named alone, the
// photo comes in alone. A still beside a motion of a few seconds is still one Live Photo.
TEST(ImportMedia, APhotoBesideAnUnrelatedVideoOfItsStemStaysAPhoto) {
  Studio s;
  const path folder = s.media / "two-phones";
  zo_test::workflows::make_still(folder / "IMG_1234.JPG");
  zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=20", "-pix_fmt", "yuv420p",
                              "-c:v", "libx264", "-preset", "ultrafast", (folder / "IMG_1234.MOV").string()});
  zo_test::workflows::make_still(folder / "IMG_0002.JPG");
  zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-pix_fmt", "yuv420p",
                              "-c:v", "libx264", "-preset", "ultrafast", (folder / "IMG_0002.MOV").string()});
  struct Row {
    const char* label;
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"the folder", {folder.string()}, {"IMG_0002.MOV", "IMG_1234.MOV", "IMG_1234.JPG"}},
      {"the photo named alone", {(folder / "IMG_1234.JPG").string()}, {"IMG_1234.JPG"}},
      {"the Live Photo's still named alone", {(folder / "IMG_0002.JPG").string()}, {"IMG_0002.MOV"}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(zo_workflows::update_project(s.editor(), s.project_id, [](zo_contracts::Project& p) {
      p.assets.clear();
      return zo_contracts::Result<void>();
    }));
    auto log = s.run("r" + std::to_string(i));
    auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {row.paths}, log);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
    const zo_contracts::Project project = s.project();
    ASSERT_EQ(names(project), row.names);
    EXPECT_EQ(result->imported.size(), row.names.size());
    for (const auto& a : project.assets) {
      SCOPED_TRACE(a.name);
      const bool photo = a.name.ends_with(".JPG");
      EXPECT_EQ(a.info.kind, photo ? zo_contracts::MediaKind::image : zo_contracts::MediaKind::video);
      EXPECT_TRUE(a.thumbnail_path.has_value());
      // Only the short clip is the motion of its still.
      EXPECT_EQ(a.live_photo.has_value(), a.name == "IMG_0002.MOV");
      if (a.live_photo) {
        EXPECT_EQ(a.live_photo->still_path, (folder / "IMG_0002.JPG").string());
      }
    }
  }
}

TEST(ImportMedia, StillNamedAloneAndLinkedFile) {
  Studio s;
  zo_test::workflows::make_still(s.media / "live" / "IMG_2.jpg");
  zo_test::workflows::make_video(s.media / "live" / "IMG_2.mov");
  zo_test::workflows::make_video(s.media / "elsewhere" / "real.mp4");
  // A link to a file inside a walked folder is taken under the name of the file it points to; the
  // extension test looks at the link's own name, in any case.
  fs::create_directories(s.media / "picked");
  fs::create_symlink(s.media / "elsewhere" / "real.mp4", s.media / "picked" / "alias.Mov");

  auto log = s.run("r1");
  auto result = zo_workflows::import_media(
      s.editor(), s.backend, s.project_id,
      {{(s.media / "live" / "IMG_2.jpg").string(), (s.media / "picked").string()}}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->failures.empty());
  zo_contracts::Project project = s.project();
  ASSERT_EQ(names(project), (std::vector<std::string>{"IMG_2.mov", "real.mp4"}));
  ASSERT_TRUE(project.assets[0].live_photo.has_value());
  EXPECT_EQ(project.assets[0].live_photo->still_path, (s.media / "live" / "IMG_2.jpg").string());
  EXPECT_EQ(project.assets[1].source_path, (s.media / "elsewhere" / "real.mp4").string());
  EXPECT_FALSE(project.assets[1].live_photo.has_value());
  auto events = s.event_lines("r1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["details"]["source"].as_string(), (s.media / "picked" / "alias.Mov").string());
}

// Each locked append reads the record afresh: what another writer changed between two files stays.
TEST(ImportMedia, ChangesMadeDuringTheImportAreKept) {
  Studio s;
  zo_test::workflows::make_still(s.media / "a.png");
  zo_test::workflows::make_still(s.media / "b.png");
  auto store = s.editor();
  int thumbnails = 0;
  zo_test::workflows::HookedBackend backend(s.backend, [&] {
    if (++thumbnails == 1) {
      ASSERT_TRUE(store.rename(s.project_id, "renamed").has_value());
    }
  });
  auto result = zo_workflows::import_media(store, backend, s.project_id,
                                           {{(s.media / "a.png").string(), (s.media / "b.png").string()}}, s.run("r1"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  zo_contracts::Project project = s.project();
  EXPECT_EQ(project.name, "renamed");
  EXPECT_EQ(names(project), (std::vector<std::string>{"a.png", "b.png"}));
}

// A stop between two files ends the import as stopped; what was added stays, with its source entry
// and its capture entry.
TEST(ImportMedia, StopBetweenFilesKeepsWhatWasAdded) {
  Studio s;
  // Files at rest: nothing waits for them to stand still.
  for (auto n : {"a.png", "b.png", "c.png"}) {
    zo_test::workflows::make_still(s.media / n);
    modified_ago(s.media / n, std::chrono::hours(1));
  }
  std::atomic<bool> stop{false};
  zo_test::workflows::HookedBackend backend(s.backend, [&] { stop.store(true, std::memory_order_release); });
  auto result = zo_workflows::import_media(s.editor(), backend, s.project_id, {{s.media.string()}}, s.run("r1"), &stop);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), zo_contracts::ToolError("cancelled", "已停止"));

  zo_contracts::Project project = s.project();
  ASSERT_EQ(names(project), (std::vector<std::string>{"a.png"}));
  auto sources = zo_contracts::from_json<std::vector<Source>>(read_text(s.root / "data" / "inbox" / s.project_id / "sources.json"));
  ASSERT_TRUE(sources.has_value());
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].asset_id, project.assets[0].id);
  auto cache = capture_cache(read_text(s.artifacts() / "capture" / "capture.json"));
  ASSERT_TRUE(cache.has_value());
  EXPECT_TRUE(cache->contains(project.assets[0].id));
}

// A file whose look is held in the kernel (a source on a mount that stopped answering) still lets a
// stop end the import: it answers cancelled while the look is held, and the look left behind ends
// once it is let go.
TEST(ImportMedia, AStopEndsAnImportHeldAtASourcesLook) {
  Studio s;
  for (auto n : {"a.png", "b.png"}) {
    zo_test::workflows::make_still(s.media / n);
    modified_ago(s.media / n, std::chrono::hours(1));
  }
  auto hold = std::make_shared<zo_test::HeldCall>();
  zo_media::ScopedSourceLook seam([hold](const fs::path& path) {
    if (path.filename() == "b.png") hold->hold();
  });
  std::atomic<bool> stop{false};
  std::thread stopper([&] { hold->stop_when_held(stop); });
  auto result =
      zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{s.media.string()}}, s.run("r1"), &stop);
  stopper.join();
  EXPECT_TRUE(hold->release()) << "the import waited for the held look";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), zo_contracts::ToolError("cancelled", "已停止"));
  EXPECT_EQ(names(s.project()), (std::vector<std::string>{"a.png"}));
}

// The looks at a file that an import takes, in order: registration's, then the one after its reads.
struct HeldLookRow {
  const char* name;
  int look;  // which look at the file is held, from 1
};

void PrintTo(const HeldLookRow& row, std::ostream* os) { *os << row.name; }

class ImportHeldAtALook : public ::testing::TestWithParam<HeldLookRow> {};

// A stop while any of a file's looks is held in the kernel ends the import as stopped, at once,
// never the file as a failure of its own; the files before it stay.
TEST_P(ImportHeldAtALook, AStopEndsTheImportAsStopped) {
  Studio s;
  for (auto n : {"a.png", "b.png"}) {
    zo_test::workflows::make_still(s.media / n);
    modified_ago(s.media / n, std::chrono::hours(1));
  }
  auto hold = std::make_shared<zo_test::HeldCall>();
  auto looks = std::make_shared<std::atomic<int>>(0);
  zo_media::ScopedSourceLook seam([hold, looks, held = GetParam().look](const fs::path& path) {
    if (path.filename() == "b.png" && ++*looks == held) hold->hold();
  });
  std::atomic<bool> stop{false};
  std::thread stopper([&] { hold->stop_when_held(stop); });
  auto result =
      zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{s.media.string()}}, s.run("r1"), &stop);
  stopper.join();
  EXPECT_TRUE(hold->release()) << "the import waited for the held look";
  ASSERT_FALSE(result.has_value()) << "b.png failed alone: " << result->failures.size();
  EXPECT_EQ(result.error(), zo_contracts::ToolError("cancelled", "已停止"));
  EXPECT_EQ(names(s.project()), (std::vector<std::string>{"a.png"}));
}

INSTANTIATE_TEST_SUITE_P(Looks, ImportHeldAtALook,
                         ::testing::Values(HeldLookRow{"registration", 1}, HeldLookRow{"after_the_reads", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stand-ins for ffprobe and ffmpeg that read every file as the real ones do, except one named
// "slow.mp4": the tool named in `held` blocks on a pipe that nobody writes until `release`.
struct SlowTools {
  zo_test::TempDir dir;
  explicit SlowTools(std::string_view held) {
    if (mkfifo((dir.path / "never").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    for (std::string_view tool : {"ffprobe", "ffmpeg"}) {
      std::string script = "#!/bin/sh\n";
      if (tool == held)
        script += "for a; do case \"$a\" in *slow.mp4) echo $$ > " + (dir.path / "held").string() + "; exec cat " +
                  (dir.path / "never").string() + ";; esac; done\n";
      script += "exec " + std::string(tool) + " \"$@\"\n";
      dir.write(std::string(tool), script, true);
    }
  }
  fs::path program(std::string_view tool) const { return dir.path / tool; }
  // The held tool's process, once it holds.
  std::optional<pid_t> held() const {
    const std::string pid = read_text(dir.path / "held");
    if (pid.empty() || pid.back() != '\n') return std::nullopt;
    return static_cast<pid_t>(std::stol(pid));
  }
  // Every held read ends (the pipe gets a writer that closes at once).
  void release() const {
    int fd = open((dir.path / "never").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
};

// A tool that reads a file past its time limit fails that file, named, and the import goes on: the
// clip beside it comes in. The limit is small here, yet far above any read of the tiny clip: only the
// held read reaches it.
TEST(ImportMedia, AFileReadPastTheTimeLimitFailsNamedAndTheImportGoesOn) {
  for (std::string_view tool : {"ffprobe", "ffmpeg"}) {
    SCOPED_TRACE(tool);
    Studio s;
    zo_test::workflows::make_video(s.media / "clip.mp4");
    zo_test::workflows::make_video(s.media / "slow.mp4");
    SlowTools tools(tool);
    zo_media::ToolLimits limits;
    limits.read = std::chrono::seconds(15);
    zo_media::FfmpegBackend backend(tools.program("ffmpeg"), tools.program("ffprobe"), limits);
    auto log = s.run("r1");
    auto running = std::async(std::launch::async, [&] {
      return zo_workflows::import_media(s.editor(), backend, s.project_id, {{s.media.string()}}, log);
    });
    // Without a limit the read never ends: the test lets it go rather than wait for ever.
    if (running.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the import is still held in a read";
      while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) tools.release();
    }
    auto result = running.get();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(result->failures[0].path, (s.media / "slow.mp4").string());
    EXPECT_EQ(result->failures[0].error.code, "media_error");
    EXPECT_EQ(result->failures[0].error.message, "读取文件 slow.mp4 用时过长");
    EXPECT_NE(result->failures[0].error.details.value_or("").find("at its time limit"), std::string::npos)
        << result->failures[0].error.to_string();
    EXPECT_EQ(names(s.project()), (std::vector<std::string>{"clip.mp4"}));
  }
}

// A stop ends an import whose probe or picture child the kernel holds past its kill (its kills held
// here, as the kernel holds a SIGKILL for a child in an uninterruptible wait): the import answers
// cancelled while the child is still held, keeping the file before it, and the child is reaped once
// its kill takes effect.
TEST(ImportMedia, AStopEndsAnImportWhoseChildTheKernelHolds) {
  for (std::string_view tool : {"ffprobe", "ffmpeg"}) {
    SCOPED_TRACE(tool);
    Studio s;
    zo_test::workflows::make_video(s.media / "a.mp4");
    zo_test::workflows::make_video(s.media / "slow.mp4");
    SlowTools tools(tool);
    zo_media::FfmpegBackend backend(tools.program("ffmpeg"), tools.program("ffprobe"));
    // One flag for the import and its children, as the server gives it.
    std::atomic<bool>& stop = *backend.stop();
    auto log = s.run("r1");
    zo_basics::HeldChildKills kills;
    auto running = std::async(std::launch::async, [&] {
      return zo_workflows::import_media(s.editor(), backend, s.project_id, {{s.media.string()}}, log, &stop);
    });
    EXPECT_TRUE(zo_test::eventually([&] { return tools.held().has_value(); }));
    stop.store(true, std::memory_order_release);
    const bool answered = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    const pid_t pid = tools.held().value_or(-1);
    const bool held = pid > 0 && ::kill(pid, 0) == 0;
    kills.release();
    tools.release();
    EXPECT_TRUE(answered && held) << "the stop waited for the held child";
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zo_contracts::ToolError("cancelled", "已停止"));
    EXPECT_EQ(names(s.project()), (std::vector<std::string>{"a.mp4"}));
    EXPECT_TRUE(zo_test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "left unreaped";
  }
}

// Imports into one project at the same time each add their capture entries and sources: nothing
// written by one is lost to another's older copy.
TEST(ImportMedia, ParallelImportsKeepEveryCaptureEntryAndSource) {
  Studio s;
  constexpr int kImports = 16;
  constexpr int kRounds = 3;  // a lost write needs two imports to overlap: a few rounds all but ensure one
  zo_test::workflows::make_still(s.media / "0.png");
  for (int i = 1; i < kImports * kRounds; ++i) fs::copy_file(s.media / "0.png", s.media / fmt::format("{}.png", i));
  auto store = s.editor();
  // Every import of a round waits after its thumbnail until all have one, so their last steps meet.
  std::barrier meet(kImports);
  zo_test::workflows::HookedBackend backend(s.backend, [&] { meet.arrive_and_wait(); });
  std::vector<std::string> imported(kImports * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::jthread> threads;
    for (int i = round * kImports; i < (round + 1) * kImports; ++i) {
      threads.emplace_back([&, i] {
        auto log = s.run(fmt::format("r{}", i));
        auto result = zo_workflows::import_media(store, backend, s.project_id,
                                                 {{(s.media / fmt::format("{}.png", i)).string()}}, log);
        if (result && result->imported.size() == 1) imported[i] = result->imported[0];
      });
    }
  }
  std::sort(imported.begin(), imported.end());
  ASSERT_TRUE(std::none_of(imported.begin(), imported.end(), [](const auto& id) { return id.empty(); }));

  auto cache = capture_cache(read_text(s.artifacts() / "capture" / "capture.json"));
  ASSERT_TRUE(cache.has_value());
  std::vector<std::string> cached;
  for (const auto& [id, entry] : *cache) cached.push_back(id);
  EXPECT_EQ(cached, imported);

  auto sources = zo_contracts::from_json<std::vector<Source>>(
      read_text(s.root / "data" / "inbox" / s.project_id / "sources.json"));
  ASSERT_TRUE(sources.has_value());
  std::vector<std::string> listed;
  for (const auto& source : *sources) listed.push_back(source.asset_id);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, imported);
}

// An event that cannot be written ends the import at once: no asset, no sources file.
TEST(ImportMedia, UnwritableEventEndsTheImport) {
  Studio s;
  zo_test::workflows::make_still(s.media / "a.png");
  auto log = s.run("r1");
  fs::create_directories(s.events("r1"));
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{(s.media / "a.png").string()}}, log);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "io_error");
  EXPECT_TRUE(s.project().assets.empty());
  EXPECT_FALSE(fs::exists(s.root / "data" / "inbox" / s.project_id / "sources.json"));
}


// A user's file is read as the file of its name, and only as media.
namespace input_names {


// A picture of one colour and size.
void solid(const fs::path& out, const std::string& colour, const std::string& size) {
  fs::create_directories(out.parent_path());
  zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":size=" + size, "-frames:v", "1", "-update",
                              "1", "-f", "image2", "-c:v", out.extension() == ".png" ? "png" : "mjpeg", "-pix_fmt",
                              out.extension() == ".png" ? "rgb24" : "yuvj444p", "file:" + out.string()});
}

// The mean colour of a picture, as red, green and blue.
std::vector<int> colour_of(const fs::path& picture) {
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-f", "image2", "-pattern_type", "none",
                                    "-i", "file:" + picture.string(), "-vf", "scale=1:1:flags=area", "-frames:v", "1",
                                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  if (!out || out->stdout_bytes.size() != 3) return {};
  return {static_cast<unsigned char>(out->stdout_bytes[0]), static_cast<unsigned char>(out->stdout_bytes[1]),
          static_cast<unsigned char>(out->stdout_bytes[2])};
}

bool reddish(const std::vector<int>& c) { return c.size() == 3 && c[0] > 180 && c[1] < 80 && c[2] < 80; }

const zo_contracts::MediaAsset* asset_named(const zo_contracts::Project& p, const std::string& name) {
  for (const auto& a : p.assets)
    if (a.name == name) return &a;
  return nullptr;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Files that name other files (a clip outside the imported folder), each named as media.
struct Lists {
  fs::path outside;
  fs::path hls, dash, concat;

  explicit Lists(const Studio& s) : outside(s.base.path / "elsewhere") {
    fs::create_directories(outside);
    zo_test::workflows::make_video(outside / "secret.mp4");
    zo_test::workflows::ffmpeg({"-i", (outside / "secret.mp4").string(), "-c", "copy", "-f", "mpegts",
                                (outside / "secret.ts").string()});
    zo_test::workflows::ffmpeg({"-i", (outside / "secret.mp4").string(), "-c", "copy", "-f", "dash",
                                (outside / "secret.mpd").string()});
    const fs::path folder = s.media / "card";
    fs::create_directories(folder);
    auto playlist = [](const fs::path& segment) {
      return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + segment.string() +
             "\n#EXT-X-ENDLIST\n";
    };
    hls = folder / "clip.mp4";
    write_text(hls, playlist(outside / "secret.ts"));
    std::string manifest = read_all(outside / "secret.mpd");
    const auto period = manifest.find("<Period");
    EXPECT_NE(period, std::string::npos);
    if (period != std::string::npos) manifest.insert(period, "<BaseURL>" + outside.string() + "/</BaseURL>");
    dash = folder / "manifest.mp4";
    write_text(dash, manifest);
    concat = folder / "list.mov";
    write_text(concat, "ffconcat version 1.0\nfile '" + (outside / "secret.mp4").string() + "'\n");
  }
};

}  // namespace input_names

TEST(ImportMedia, APercentSignInANameIsPartOfTheName) {
  Studio s;
  struct Row {
    std::string name;
    std::string neighbour;  // a file the name would match read as a frame-number pattern
  };
  const std::vector<Row> rows = {
      {"beach%20day.jpg", ""},
      {"img%03d.jpg", "img001.jpg"},
      {"shot%d.png", "shot1.png"},
      {"100%%.jpg", ""},
      {"50%%%d.jpg", "50%1.jpg"},
  };
  // Each row on its own: a row that fails ends only itself.
  auto check = [&s](const Row& row, const fs::path& folder) {
    SCOPED_TRACE(row.name);
    input_names::solid(folder / row.name, "red", "48x32");
    if (!row.neighbour.empty()) input_names::solid(folder / row.neighbour, "blue", "32x48");

    auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{(folder / row.name).string()}},
                                             s.run(zo_basics::new_id()));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    for (const auto& f : result->failures) ADD_FAILURE() << f.path << ": " << f.error.to_string();
    ASSERT_EQ(result->imported.size(), 1u);

    const auto project = s.project();
    const auto* asset = input_names::asset_named(project, row.name);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->info.width, 48u);
    EXPECT_EQ(asset->info.height, 32u);
    ASSERT_TRUE(asset->thumbnail_path.has_value());
    EXPECT_TRUE(input_names::reddish(input_names::colour_of(s.root / *asset->thumbnail_path))) << "thumbnail";

    auto samples = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, asset->id, {},
                                              s.run(zo_basics::new_id()));
    ASSERT_TRUE(samples.has_value()) << samples.error().to_string();
    ASSERT_EQ(samples->size(), 1u);
    EXPECT_GT((*samples)[0].width, (*samples)[0].height);  // its own shape, not the neighbour's
    EXPECT_TRUE(input_names::reddish(input_names::colour_of(s.root / (*samples)[0].image_path))) << "sample";

    auto proxy = zo_workflows::proxy_asset(s.editor(), s.backend, s.project_id, asset->id, s.run(zo_basics::new_id()));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().to_string();
    EXPECT_TRUE(input_names::reddish(input_names::colour_of(s.root / proxy->path))) << "proxy";
  };
  for (std::size_t i = 0; i < rows.size(); ++i) check(rows[i], s.media / ("row" + std::to_string(i)));
}

TEST(ImportMedia, PlaylistsManifestsAndListsAreNotMedia) {
  Studio s;
  input_names::Lists lists(s);
  zo_test::workflows::make_video(s.media / "card" / "real.mp4");

  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{(s.media / "card").string()}},
                                           s.run("r1"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const auto project = s.project();
  ASSERT_EQ(project.assets.size(), 1u);
  EXPECT_EQ(project.assets[0].name, "real.mp4");

  for (const fs::path& file : {lists.hls, lists.dash, lists.concat}) {
    SCOPED_TRACE(file.filename().string());
    const zo_contracts::ImportFailure* failure = nullptr;
    for (const auto& f : result->failures)
      if (f.path == file.string()) failure = &f;
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.code, "unsupported_media");
    ASSERT_TRUE(failure->error.details.has_value());
    EXPECT_NE(failure->error.details->find(file.string()), std::string::npos) << *failure->error.details;
  }
  EXPECT_EQ(result->failures.size(), 3u);
  // No thumbnail but the real clip's.
  std::size_t thumbnails = 0;
  for (fs::directory_iterator it(s.artifacts() / "thumbnails"), end; it != end; ++it) ++thumbnails;
  EXPECT_EQ(thumbnails, 1u);
}

// A file still being copied into the folder while the import reads it (a phone's MP4 with its
// index first, an MKV, an AVCHD stream, an AVI). The copy goes on between the import's first look and
// the end of its reads (here: once its first thumbnail is made), or it stalls across the reads and
// goes on while the import waits (a phone over MTP, a network share, a card reader): the copy then
// ends as copy tools end, the file stamped with its original's time. A copy that set the file's full
// size first fills it the same way. A screen recording goes on for longer than the import waits.
// The file is read again once it has settled and comes in whole; one that moves again during the
// second reads, or does not settle, fails as still being written, by name, and the import goes on.
// Never an asset shorter than the finished file, without a word; but a copy cut short and left so
// comes in at the pictures it holds, once the import has watched it standing still. A file's time,
// stamped long ago by a copy that keeps times or by a writer whose clock is off the server's (an
// hour behind or ahead), neither shortens that watch nor skips it, in formats that state their end
// and in those that state none (a TS or M2TS stalled on a whole packet, a program stream, a live
// recorder's WebM or MKV, an FLV without its size). A stall longer than a short wait is waited out.
// A still stalled before its end, or a copy not begun, fails as still being written, not as damaged.
TEST(ImportMedia, AFileStillBeingWrittenIsReadAgainOrFailsByName) {
  enum class Copy {
    during_reads,  // a piece more after each thumbnail
    stalled,       // nothing during the reads; the rest at the import's first look after them
    preallocated,  // the full size first, zeros after the piece; the rest filled in at the first look
    stalled_4s,    // the rest 4 s after the import began: longer than a short wait, at its real length
    recording,     // a little more at each look, without end
    left_cut,      // nothing more: a copy cut short
    not_begun,     // an empty file, nothing more
  };
  enum class Outcome { whole, fails, as_it_holds };
  struct Row {
    const char* label;
    const char* name;
    std::vector<std::string> encode;  // the ffmpeg output options of the finished file
    Copy copy;
    int pieces;                       // during_reads: the file comes in so many pieces
    std::chrono::seconds modified;    // how long ago the first piece was written by its own time (0: now)
    Outcome outcome;
    std::size_t unit = 0;  // the first piece ends on a whole number of these bytes (a TS packet)
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<std::string> mp4 = {"-c:v", "libx264", "-movflags", "+faststart", "-f", "mp4"};
  const std::vector<std::string> mkv = {"-c:v", "libx264", "-f", "matroska"};
  const std::vector<std::string> mts = {"-c:v", "libx264", "-f", "mpegts"};
  const std::vector<std::string> m2ts = {"-c:v", "libx264", "-f", "mpegts", "-mpegts_m2ts_mode", "1"};
  const std::vector<std::string> avi = {"-c:v", "mpeg4", "-f", "avi"};
  const std::vector<std::string> live = {"-c:v", "libx264", "-f", "matroska", "-live", "1"};
  const std::vector<std::string> ps = {"-c:v", "mpeg2video", "-f", "vob"};
  const std::vector<std::string> webm_live = {"-c:v", "libvpx", "-deadline", "realtime", "-f", "webm", "-live", "1"};
  const std::vector<std::string> flv = {"-c:v", "flv", "-flvflags", "no_duration_filesize", "-f", "flv"};
  const std::vector<std::string> still = {"-frames:v", "1", "-update", "1", "-f", "image2"};
  const Row rows[] = {
      {"mp4, index first", "VID_0001.mp4", mp4, Copy::during_reads, 2, seconds(0), Outcome::whole},
      {"mkv", "clip.mkv", mkv, Copy::during_reads, 2, seconds(0), Outcome::whole},
      {"AVCHD stream", "00001.MTS", mts, Copy::during_reads, 2, seconds(0), Outcome::whole},
      {"still growing when read again", "clip.mkv", mkv, Copy::during_reads, 3, seconds(0), Outcome::fails},
      {"AVCHD stream stalled across the reads", "00002.MTS", mts, Copy::stalled, 2, seconds(0), Outcome::whole},
      // Told by what its header or its own format says, though its time lies past the wait for any file.
      {"mp4 stalled across the reads", "VID_0002.mp4", mp4, Copy::stalled, 2, minutes(30), Outcome::whole},
      {"mkv stalled across the reads", "clip2.mkv", mkv, Copy::stalled, 2, minutes(30), Outcome::whole},
      {"AVCHD stream stalled, stamped long ago", "00003.MTS", mts, Copy::stalled, 2, minutes(30), Outcome::whole},
      {"Blu-ray stream stalled, stamped long ago", "00004.m2ts", m2ts, Copy::stalled, 2, minutes(30), Outcome::whole},
      {"avi stalled, stamped long ago", "MVI_0001.AVI", avi, Copy::stalled, 2, minutes(30), Outcome::whole},
      {"mp4 filled in after its full size", "VID_0004.mp4", mp4, Copy::preallocated, 2, minutes(30), Outcome::whole},
      {"mkv filled in after its full size", "clip3.mkv", mkv, Copy::preallocated, 2, minutes(30), Outcome::whole},
      {"AVCHD stream filled in after its full size", "00005.MTS", mts, Copy::preallocated, 2, minutes(30),
       Outcome::whole},
      {"avi filled in after its full size", "MVI_0002.AVI", avi, Copy::preallocated, 2, minutes(30), Outcome::whole},
      // Written on a clock off the server's.
      {"mp4 stalled, stamped by a clock 2 h ahead", "VID_0005.mp4", mp4, Copy::stalled, 2, hours(-2), Outcome::whole},
      {"mkv stalled, stamped by a clock 2 h behind", "clip4.mkv", mkv, Copy::stalled, 2, hours(2), Outcome::whole},
      {"AVCHD stream stalled 4 s, stamped long ago", "00006.MTS", mts, Copy::stalled_4s, 2, minutes(30),
       Outcome::whole},
      {"program stream stalled 4 s", "VTS_01_1.VOB", ps, Copy::stalled_4s, 2, seconds(0), Outcome::whole, 4096},
      // Formats that state no end, stalled where a whole file could end, by clocks an hour off.
      {"AVCHD stream stalled on a packet, 1 h behind", "00007.MTS", m2ts, Copy::stalled, 2, hours(1), Outcome::whole,
       192},
      {"AVCHD stream stalled on a packet, 1 h ahead", "00008.MTS", m2ts, Copy::stalled, 2, hours(-1), Outcome::whole,
       192},
      {"TS stalled on a packet, 1 h behind", "rec1.ts", mts, Copy::stalled, 2, hours(1), Outcome::whole, 188},
      {"TS stalled on a packet, 1 h ahead", "rec2.ts", mts, Copy::stalled, 2, hours(-1), Outcome::whole, 188},
      {"program stream stalled, 1 h behind", "clip1.mpg", ps, Copy::stalled, 2, hours(1), Outcome::whole, 4096},
      {"program stream stalled, 1 h ahead", "clip2.mpg", ps, Copy::stalled, 2, hours(-1), Outcome::whole, 4096},
      {"live WebM stalled, 1 h behind", "rec1.webm", webm_live, Copy::stalled, 2, hours(1), Outcome::whole},
      {"live WebM stalled, 1 h ahead", "rec2.webm", webm_live, Copy::stalled, 2, hours(-1), Outcome::whole},
      {"live MKV stalled, 1 h behind", "rec1.mkv", live, Copy::stalled, 2, hours(1), Outcome::whole},
      {"live MKV stalled, 1 h ahead", "rec2.mkv", live, Copy::stalled, 2, hours(-1), Outcome::whole},
      {"FLV without its size stalled, 1 h behind", "rec1.flv", flv, Copy::stalled, 2, hours(1), Outcome::whole},
      {"FLV without its size stalled, 1 h ahead", "rec2.flv", flv, Copy::stalled, 2, hours(-1), Outcome::whole},
      {"screen recording under way", "Screen Recording.mkv", live, Copy::recording, 2, seconds(0), Outcome::fails},
      {"mp4 cut short long ago", "VID_0003.mp4", mp4, Copy::left_cut, 2, hours(3), Outcome::as_it_holds},
      // Stalled before what a reader needs (a MOV's index, written last; a JPEG's end), moments ago.
      {"mov with its index last, stalled",
       "IMG_0002.MOV",
       {"-c:v", "libx264", "-f", "mov"},
       Copy::left_cut,
       2,
       seconds(0),
       Outcome::fails},
      {"jpeg stalled", "IMG_0003.JPG", still, Copy::left_cut, 2, seconds(0), Outcome::fails},
      {"png stalled", "Screenshot_1.png", still, Copy::left_cut, 2, seconds(0), Outcome::fails},
      {"webp stalled", "photo.webp", still, Copy::left_cut, 2, seconds(0), Outcome::fails},
      {"copy not begun", "IMG_0004.JPG", still, Copy::not_begun, 2, seconds(0), Outcome::fails},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The watch scaled down: a file whose format does not say its end is there is watched for 2 s
    // (5 s for a real stall of 4 s, whose rest comes during the watch).
    zo_media::ScopedWriteWaits waits(zo_media::WriteWaits{
        .settle = std::chrono::milliseconds(1000),
        .within =
            std::chrono::milliseconds(row.copy == Copy::during_reads || row.copy == Copy::stalled_4s ? 10000 : 2000),
        .stall = row.copy == Copy::stalled_4s ? seconds(5) : seconds(2)});
    Studio s;
    const path finished = s.base.path / "finished" / row.name;
    fs::create_directories(finished.parent_path());
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=4", "-pix_fmt",
                                     "yuv420p"};
    args.insert(args.end(), row.encode.begin(), row.encode.end());
    args.push_back(finished.string());
    zo_test::workflows::ffmpeg(args);
    const std::string bytes = read_text(finished);
    const path folder = s.media / "card";
    const path growing = folder / row.name;
    zo_test::workflows::make_video(folder / "other.mp4");
    modified_ago(folder / "other.mp4", hours(5));

    // Piece k of the copy: the bytes up to k/pieces of the file, the first pieces within its first
    // 2/5.
    std::size_t written = 0;
    int piece = 0;
    auto append_upto = [&](std::size_t upto) {
      {
        std::fstream out(growing, std::ios::binary | std::ios::in | std::ios::out);
        if (!out.is_open()) out.open(growing, std::ios::binary | std::ios::out);
        out.seekp(static_cast<std::streamoff>(written));
        out.write(bytes.data() + written, static_cast<std::streamsize>(upto - written));
      }
      written = upto;
      if (row.copy == Copy::preallocated) fs::resize_file(growing, bytes.size());
    };
    auto append_next = [&] {
      if (piece == row.pieces) return;
      ++piece;
      std::size_t upto = piece == row.pieces ? bytes.size() : bytes.size() * 2 / 5 * piece / (row.pieces - 1);
      if (row.unit && piece < row.pieces) upto -= upto % row.unit;
      append_upto(upto);
    };
    if (row.copy == Copy::not_begun)
      write_text(growing, "");
    else
      append_next();
    if (row.modified.count() != 0) modified_ago(growing, row.modified);
    const auto began = std::chrono::steady_clock::now();
    zo_test::workflows::HookedBackend backend(s.backend, [&] {
      if (row.copy == Copy::during_reads) append_next();
    });
    std::size_t looks = 0;
    zo_media::ScopedWaitLook look([&](const fs::path& file) {
      if (file != growing) return;
      ++looks;
      const bool resumes = row.copy == Copy::stalled || row.copy == Copy::preallocated ||
                           (row.copy == Copy::stalled_4s && std::chrono::steady_clock::now() - began >= seconds(4));
      if (resumes && piece < row.pieces) {
        append_next();
        modified_ago(growing, row.modified.count() != 0 ? row.modified : hours(4));
      } else if (row.copy == Copy::recording) {
        std::ofstream(growing, std::ios::binary | std::ios::app) << std::string(64, '\0');
      }
    });

    auto log = s.run("r1");
    auto result = zo_workflows::import_media(s.editor(), backend, s.project_id, {{growing.string(), folder.string()}}, log);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const zo_contracts::Project project = s.project();
    if (row.outcome == Outcome::whole) {
      EXPECT_EQ(written, bytes.size());
      EXPECT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
      EXPECT_EQ(names(project), (std::vector<std::string>{row.name, "other.mp4"}));
    } else if (row.outcome == Outcome::as_it_holds) {
      EXPECT_GT(looks, 0u) << "a copy cut short was taken by its time, not watched";
      EXPECT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
      EXPECT_EQ(names(project), (std::vector<std::string>{row.name, "other.mp4"}));
    } else {
      EXPECT_EQ(names(project), (std::vector<std::string>{"other.mp4"}));
      ASSERT_EQ(result->failures.size(), 1u);
      EXPECT_EQ(result->failures[0].path, growing.string());
      EXPECT_EQ(result->failures[0].error.code, "source_writing") << result->failures[0].error.to_string();
      EXPECT_EQ(result->failures[0].error.message, "文件仍在写入，请等复制完成后再导入");
      EXPECT_NE(result->failures[0].error.details.value_or("").find(growing.string()), std::string::npos);
    }
    // Only the thumbnails of the assets made stay.
    std::size_t thumbnails = 0;
    for (fs::directory_iterator it(s.artifacts() / "thumbnails"), end; it != end; ++it) ++thumbnails;
    EXPECT_EQ(thumbnails, project.assets.size());
    // An asset holds what the file holds now: all of the finished file, or the pictures of a copy
    // left cut short. A copy stalled before what it needs to be read at all reads as damaged now.
    auto now = s.backend.probe(growing);
    if ((row.copy == Copy::left_cut || row.copy == Copy::not_begun) && row.outcome == Outcome::fails) {
      EXPECT_FALSE(now.has_value());
      continue;
    }
    ASSERT_TRUE(now.has_value()) << now.error().to_string();
    auto whole = s.backend.probe(finished);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    if (row.outcome == Outcome::as_it_holds) {
      EXPECT_LT(now->duration_us, whole->duration_us);
    }
    for (const auto& a : project.assets) {
      SCOPED_TRACE(a.name);
      if (a.name == "other.mp4") continue;
      EXPECT_EQ(a.source_size, fs::file_size(growing));
      EXPECT_EQ(a.info.duration_us, now->duration_us);
      if (row.outcome == Outcome::whole) {
        EXPECT_EQ(a.info.duration_us, whole->duration_us);
      }
    }
  }
}

// Files whose formats state no end (program streams here) are watched standing still before they
// are taken, and an import's files are watched together, counted from its first look at them all: a
// folder of them pays one watch, however many they are. Imported again once this kernel's change
// times of them, on a local file system, lie further back than the watch, they pay none.
TEST(ImportMedia, AFolderOfFilesWithoutAnEndSignPaysOneWatch) {
  Studio s;
  const path folder = s.media / "VIDEO_TS";
  const std::vector<std::string> files = {"VTS_01_1.mpg", "VTS_01_2.mpg", "VTS_01_3.mpg"};
  fs::create_directories(folder);
  for (const std::string& name : files)
    zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "mpeg2video",
                                "-f", "vob", (folder / name).string()});
  // The watches an import of the folder waits, with this kernel's change times heeded or not (as on
  // a share or a card, whose times it does not keep).
  auto import = [&](const char* run, bool local_change_times) {
    zo_media::ScopedWriteWaits waits(zo_media::WriteWaits{.settle = std::chrono::milliseconds(1000),
                                                          .stall = std::chrono::seconds(2),
                                                          .local_change_times = local_change_times});
    const std::size_t before = zo_media::watches_waited();
    auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{folder.string()}}, s.run(run));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    if (result) {
      EXPECT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
    }
    return zo_media::watches_waited() - before;
  };
  // Each file is watched from the import's first look at them all: the first watch ends all of them
  // (none when the import took longer than the watch to reach the first).
  EXPECT_LE(import("r1", false), 1u);
  EXPECT_EQ(names(s.project()), files);
  const int fd = ::open((folder / files[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool kept = zo_basics::kernel_keeps_times(fd);
  ::close(fd);
  if (!kept) GTEST_SKIP() << "the test folder's file system keeps no times of its own";
  // Their change times now lie further back than the watch.
  EXPECT_EQ(import("r2", true), 0u);
}

// A browser's download not finished: Firefox keeps an empty file of the name beside the
// "<name>.part" it downloads into. Found in a folder or named directly, it fails as still being
// downloaded, by name, and the import goes on; an empty file alone fails as what it is.
TEST(ImportMedia, ABrowsersDownloadNotFinishedSaysSo) {
  struct Row {
    const char* label;
    bool part;   // a "<name>.part" beside it
    bool named;  // named directly, not found in its folder
    const char* code;
    const char* message;
  };
  // An empty file alone, made moments ago (by this kernel's change time, whatever its own time
  // says), is a copy not begun: it is watched, then named as still being copied.
  const Row rows[] = {
      {"in a folder", true, false, "source_writing", "文件仍在下载，请等下载完成后再导入"},
      {"named directly", true, true, "source_writing", "文件仍在下载，请等下载完成后再导入"},
      {"empty alone", false, true, "source_writing", "文件仍在写入，请等复制完成后再导入"},
  };
  zo_media::ScopedWriteWaits waits(zo_media::WriteWaits{.stall = std::chrono::seconds(2)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    const path folder = s.media / "Downloads";
    zo_test::workflows::make_video(folder / "clip.mp4");
    const path placeholder = folder / "beach.mp4";
    write_text(placeholder, "");
    if (row.part) write_text(folder / "beach.mp4.part", std::string(4096, 'x'));
    for (const auto& e : fs::directory_iterator(folder)) modified_ago(e.path(), std::chrono::hours(1));
    auto log = s.run("r1");
    const path input = row.named ? placeholder : folder;
    auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id,
                                             {{input.string(), (folder / "clip.mp4").string()}}, log);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(names(s.project()), std::vector<std::string>{"clip.mp4"});
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(result->failures[0].path, placeholder.string());
    const zo_contracts::ToolError& error = result->failures[0].error;
    EXPECT_EQ(error.code, row.code) << error.to_string();
    EXPECT_EQ(error.message, row.message);
    if (row.part) {
      EXPECT_NE(error.details.value_or("").find("beach.mp4.part"), std::string::npos) << error.to_string();
    }
  }
}

// A clip whose time lies before 1970 (a camera whose clock was never set) imports with its time
// unknown, and every later use that checks the source is still the file imported takes it.
TEST(ImportMedia, AClipDatedBefore1970StaysUsable) {
  for (const std::int64_t seconds : {std::int64_t{-150'000'000}, std::int64_t{-1}}) {
    SCOPED_TRACE(seconds);
    Studio s;
    const path clip = s.media / "MVI_0001.MOV";
    zo_test::workflows::make_video(clip);
    const timespec old[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), old, 0), 0);
    auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{clip.string()}}, s.run("r1"));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
    const zo_contracts::Project project = s.project();
    ASSERT_EQ(project.assets.size(), 1u);
    EXPECT_EQ(project.assets[0].source_modified_ms, 0u);
    auto samples = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, project.assets[0].id, {},
                                              s.run("r2"));
    EXPECT_TRUE(samples.has_value()) << samples.error().to_string();
    auto proxy = zo_workflows::proxy_asset(s.editor(), s.backend, s.project_id, project.assets[0].id, s.run("r3"));
    EXPECT_TRUE(proxy.has_value()) << proxy.error().to_string();
  }
}

// A Live Photo whose video cannot be read (a cloud library's placeholder of 0 bytes, a file of
// holes only, bytes that are no video) keeps its photo: the still comes in alone, as a photo, and
// the video's failure is listed by its path; also when the still is named directly.
TEST(ImportMedia, ALivePhotoWhoseVideoCannotBeReadKeepsItsPhoto) {
  struct Row {
    const char* label;
    std::function<void(const path&)> make_video;
  };
  const Row rows[] = {
      {"0 bytes", [](const path& p) { write_text(p, ""); }},
      {"all holes",
       [](const path& p) {
         write_text(p, "");
         fs::resize_file(p, 4 << 20);
       }},
      {"no video", [](const path& p) { write_text(p, "placeholder of a file kept in the cloud"); }},
  };
  for (const Row& row : rows) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(row.label) + (named ? ", still named" : ", folder"));
      Studio s;
      const path folder = s.media / "live";
      zo_test::workflows::make_still(folder / "IMG_1.JPG");
      row.make_video(folder / "IMG_1.MOV");
      auto log = s.run("r1");
      const path input = named ? folder / "IMG_1.JPG" : folder;
      auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{input.string()}}, log);
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      const zo_contracts::Project project = s.project();
      ASSERT_EQ(names(project), std::vector<std::string>{"IMG_1.JPG"});
      EXPECT_EQ(project.assets[0].info.kind, zo_contracts::MediaKind::image);
      EXPECT_FALSE(project.assets[0].live_photo.has_value());
      EXPECT_EQ(result->imported, std::vector<std::string>{project.assets[0].id});
      ASSERT_EQ(result->failures.size(), 1u);
      EXPECT_EQ(result->failures[0].path, (folder / "IMG_1.MOV").string());
      EXPECT_FALSE(result->failures[0].error.code.empty());
    }
  }
}

// A Live Photo whose video was still being copied came in as its still alone; imported again once
// the video is whole, the pair takes the still's place: one asset of the photo, not two. A still
// the timeline shows stays as it is, and the pair is refused saying so, whether its still was met
// again or not: the still alone is not imported in the pair's place.
TEST(ImportMedia, ALivePhotoImportedAgainOnceItsVideoSettledComesInOnce) {
  struct Case {
    bool on_timeline, with_still;
  };
  for (const auto [on_timeline, with_still] :
       {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(on_timeline ? "the still on the timeline" : "the still in the project only");
    SCOPED_TRACE(with_still ? "video and still named" : "video named");
    Studio s;
    const path folder = s.media / "DCIM";
    zo_test::workflows::make_video(folder / "IMG_0001.MOV");
    const std::string video = read_text(folder / "IMG_0001.MOV");
    zo_test::workflows::make_still(folder / "IMG_0001.JPG");
    zo_test::workflows::make_still(folder / "IMG_0002.JPG");
    // The video's first bytes only: no picture yet.
    write_text(folder / "IMG_0001.MOV", video.substr(0, 16));
    for (const auto& e : fs::directory_iterator(folder)) modified_ago(e.path(), std::chrono::hours(2));
    auto first = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {{folder.string()}}, s.run("r1"));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_EQ(names(s.project()), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
    const std::string still_id = s.project().assets[0].id;
    // Person groups made with the still, and the still on the timeline where the case says.
    auto grouped = [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
      p.person_groups = zo_contracts::analysis::AnalysisReference{};
      if (on_timeline) {
        zo_contracts::Clip clip;
        clip.id = "c1";
        clip.asset_id = still_id;
        clip.image_duration_us = 3'000'000;
        p.timeline.clips.push_back(clip);
      }
      return {};
    };
    ASSERT_TRUE(zo_workflows::update_project(s.editor(), s.project_id, grouped));

    write_text(folder / "IMG_0001.MOV", video);
    modified_ago(folder / "IMG_0001.MOV", std::chrono::hours(1));
    std::vector<std::string> inputs = {(folder / "IMG_0001.MOV").string()};
    if (with_still) inputs.push_back((folder / "IMG_0001.JPG").string());
    auto again = zo_workflows::import_media(s.editor(), s.backend, s.project_id, {inputs}, s.run("r2"));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    const zo_contracts::Project project = s.project();
    if (!on_timeline) {
      EXPECT_TRUE(again->failures.empty()) << again->failures.front().error.to_string();
      ASSERT_EQ(names(project), (std::vector<std::string>{"IMG_0001.MOV", "IMG_0002.JPG"}));
      EXPECT_EQ(again->imported, std::vector<std::string>{project.assets[0].id});
      ASSERT_TRUE(project.assets[0].live_photo.has_value());
      EXPECT_EQ(project.assets[0].live_photo->still_path, (folder / "IMG_0001.JPG").string());
      // The groups were made with the still.
      EXPECT_FALSE(project.person_groups.has_value());
    } else {
      EXPECT_EQ(names(project), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
      EXPECT_EQ(project.assets[0].id, still_id);
      ASSERT_EQ(again->failures.size(), 1u);
      EXPECT_EQ(again->failures[0].path, (folder / "IMG_0001.MOV").string());
      EXPECT_EQ(again->failures[0].error.code, "already_imported") << again->failures[0].error.to_string();
      EXPECT_NE(again->failures[0].error.details.value_or("").find(still_id), std::string::npos);
      ASSERT_EQ(project.timeline.clips.size(), 1u);
      EXPECT_EQ(project.timeline.clips[0].asset_id, still_id);
      EXPECT_TRUE(project.person_groups.has_value());
    }
    // The sources written at the end name the assets the project holds.
    auto sources = zo_contracts::from_json<std::vector<Source>>(
        read_text(s.root / "data" / "inbox" / s.project_id / "sources.json"));
    ASSERT_TRUE(sources.has_value());
    ASSERT_EQ(sources->size(), project.assets.size());
    for (std::size_t i = 0; i < sources->size(); ++i) EXPECT_EQ((*sources)[i].asset_id, project.assets[i].id);
  }
}

// The data root beside the footage, under the folder imported: its data folder (thumbnails,
// samples, exports) is not taken as footage and the root counts it as passed over, while the
// user's clip beside it is taken; a file of it named directly is taken. The root an earlier
// server left among the footage (copied from a card with it), known by its lock file and data
// folder, is passed over whole.
TEST(ImportMedia, TheDataRootUnderTheImportedFolderIsPassedOver) {
  Studio s;
  zo_test::workflows::make_video(s.media / "clip.mp4");
  zo_test::workflows::make_video(s.root / "beside.mp4");
  const path thumbnail = s.root / "data" / "artifacts" / "old" / "thumbnails" / "a.jpg";
  zo_test::workflows::make_still(thumbnail);
  write_text(s.media / "Zorvane" / "zo-studio.lock", "4242\n");
  zo_test::workflows::make_still(s.media / "Zorvane" / "data" / "artifacts" / "old" / "thumbnails" / "b.jpg");
  auto log = s.run("r1");
  auto result = zo_workflows::import_media(s.editor(), s.backend, s.project_id,
                                           {{s.base.path.string(), thumbnail.string()}}, log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
  EXPECT_EQ(names(s.project()), (std::vector<std::string>{"clip.mp4", "beside.mp4", "a.jpg"}));
  const std::vector<zo_contracts::ImportPassedOver> want = {
      {s.media.string(), 1}, {s.root.string(), 1}, {(s.root / "config").string(), 1}};
  EXPECT_EQ(result->passed_over, want);
}

}  // namespace

using zo_test::sleeping;

// The lines of the file open as `fd`, read without a new descriptor.
std::size_t lines_of(int fd) {
  std::size_t lines = 0;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  return lines;
}

// The real backend, with a say over this process's descriptors: the first probe of `starts` takes
// them all, as other work holding every one does (the soft open-file limit lowered to 0: no new
// descriptor, whatever this import lets go meanwhile), after opening what the test watches the
// import by: the run's event file and the importing thread's current system call.
class ShortOfDescriptors final : public zo_contracts::MediaBackend {
 public:
  ShortOfDescriptors(const zo_contracts::MediaBackend& real, std::string starts, fs::path events)
      : real_(real), starts_(std::move(starts)), events_path_(std::move(events)) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
  }
  ~ShortOfDescriptors() override { give_back(); }

  void give_back() const { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool begun() const { return begun_.load(); }
  int events() const { return events_.get(); }
  int syscall() const { return syscall_.get(); }

  zo_contracts::Result<zo_contracts::CaptureProbe> probe_capture(const fs::path& file) const override {
    const std::string name = file.filename().string();
    if (name == starts_ && !begun_.load()) {
      events_ = zo_basics::Fd(::open(events_path_.c_str(), O_RDONLY | O_CLOEXEC));
      syscall_ = zo_basics::Fd(::open("/proc/thread-self/syscall", O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(events_ && syscall_);
      rlimit none = saved_;
      none.rlim_cur = 0;
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
      begun_ = true;
    }
    ++probes_[name];
    return real_.probe_capture(file);
  }
  int probes(const std::string& name) const { return probes_[name]; }

  zo_contracts::Result<zo_contracts::MediaInfo> probe(const fs::path& file) const override { return real_.probe(file); }
  zo_contracts::Result<void> thumbnail(const fs::path& source, const fs::path& target) const override {
    return real_.thumbnail(source, target);
  }
  zo_contracts::Result<std::vector<zo_contracts::FrameSample>> sample_frames(
      const zo_contracts::MediaAsset& asset, const zo_contracts::SampleRequest& request, const fs::path& folder,
      const zo_contracts::ProgressSink& progress) const override {
    return real_.sample_frames(asset, request, folder, progress);
  }
  zo_contracts::Result<zo_contracts::ProxyReference> create_proxy(const zo_contracts::MediaAsset& asset,
                                                                  const fs::path& target,
                                                                  const zo_contracts::ProgressSink& progress) const override {
    return real_.create_proxy(asset, target, progress);
  }
  zo_contracts::Result<void> trim(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                                  const zo_contracts::RenderProfile& output, const fs::path& target,
                                  const zo_contracts::ProgressSink& progress) const override {
    return real_.trim(asset, clip, output, target, progress);
  }
  zo_contracts::Result<void> assemble_video(const std::vector<zo_contracts::VideoSegment>& segments,
                                            const zo_contracts::RenderProfile& output, const fs::path& target,
                                            const zo_contracts::ProgressSink& progress) const override {
    return real_.assemble_video(segments, output, target, progress);
  }
  zo_contracts::Result<void> mix_bgm(const fs::path& video, const fs::path& song, const zo_contracts::bgm::BgmClip& bgm,
                                     bool muted, const fs::path& target,
                                     const zo_contracts::ProgressSink& progress) const override {
    return real_.mix_bgm(video, song, bgm, muted, target, progress);
  }
  zo_contracts::Result<void> render_bgm(const fs::path& song, const zo_contracts::bgm::BgmClip& bgm,
                                        std::int64_t duration_us, const fs::path& target) const override {
    return real_.render_bgm(song, bgm, duration_us, target);
  }
  zo_contracts::Result<void> check_bgm_format(const fs::path& song) const override {
    return real_.check_bgm_format(song);
  }

 private:
  const zo_contracts::MediaBackend& real_;
  std::string starts_;
  fs::path events_path_;
  rlimit saved_{};
  mutable std::atomic<bool> begun_{false};
  mutable zo_basics::Fd events_, syscall_;
  mutable std::map<std::string, int> probes_;
};

// Descriptors taken by other work while a file is imported, and given back only once the next
// file, its line written, has met the shortage and waits: the first file fails named, having waited
// in vain; the run's own event and record are written through the shortage; the next file waits
// and comes in once descriptors are back, as does the one after it.
TEST(ImportMedia, AShortageFailsTheFileItOutlastsNotTheRunNorTheFilesAfterIt) {
  Studio s;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) zo_test::workflows::make_still(s.media / name);
  // UBSan checks a virtual call's object once per type, through a pipe: checked here, while
  // descriptors are left, the error's category is known when the shortage names it.
  for (const auto* category : {&std::system_category(), &std::generic_category()})
    (void)zo_contracts::io_error(std::error_code(EMFILE, *category));
  // And so are the objects an import's looks share with their threads: one import of a still first.
  {
    Studio warm;
    zo_test::workflows::make_still(warm.media / "w.jpg");
    auto warmed = zo_workflows::import_media(warm.editor(), warm.backend, warm.project_id,
                                             {{(warm.media / "w.jpg").string()}}, warm.run("r0"));
    ASSERT_TRUE(warmed.has_value()) << warmed.error().to_string();
  }
  ShortOfDescriptors backend(s.backend, "a.jpg", s.events("r1"));
  auto log = s.run("r1");
  std::thread other_work([&] {
    // Given back once b.jpg's line is written (the run's first line, a.jpg's, then b.jpg's) and the
    // import sleeps, waiting for descriptors.
    zo_test::eventually([&] { return backend.begun() && lines_of(backend.events()) >= 2 && sleeping(backend.syscall()); },
                        120);
    backend.give_back();
  });
  auto result = zo_workflows::import_media(s.editor(), backend, s.project_id, {{s.media.string()}}, log);
  other_work.join();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->failures.size(), 1u);
  EXPECT_EQ(result->failures[0].path, (s.media / "a.jpg").string());
  EXPECT_EQ(result->failures[0].error.code, "resource_exhausted") << result->failures[0].error.to_string();
  EXPECT_EQ(names(s.project()), (std::vector<std::string>{"b.jpg", "c.jpg"}));
  // One line per file, the one written while descriptors were short included.
  std::vector<std::string> sources;
  for (const auto& line : s.event_lines("r1"))
    if (line["stage"].as_string() == "import") sources.push_back(fs::path(line["details"]["source"].as_string()).filename());
  EXPECT_EQ(sources, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  // The record took the change kept through the shortage with the next save.
  auto record = zo_observability::files::RunFiles::open(s.root)->read_run("r1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->stage, "import");
  EXPECT_DOUBLE_EQ(record->progress, 2.0 / 3.0);
}

namespace {

// Where ffmpeg's own decode of a file's picture ends, as a player shows it: the latest frame's time
// plus its duration (a frame of these 10 per second where the container states none), on the file's
// axis less the first frame's time.
double played_seconds(const path& file) {
  zo_basics::Command cmd("ffprobe", {"-v", "error", "-select_streams", "V:0", "-show_entries",
                                     "frame=best_effort_timestamp_time,duration_time", "-of", "csv=p=0",
                                     file.string()});
  auto out = zo_media::run_tool(cmd, "ffprobe");
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  std::optional<double> first, end;
  std::istringstream lines(out ? out->stdout_bytes : "");
  for (std::string line; std::getline(lines, line);) {
    double t = 0, d = 0;
    const int fields = std::sscanf(line.c_str(), "%lf,%lf", &t, &d);
    if (fields < 1) continue;
    if (fields < 2 || d <= 0) d = 0.1;
    first = std::min(first.value_or(t), t);
    end = std::max(end.value_or(t + d), t + d);
  }
  return first ? *end - *first : 0.0;
}

}  // namespace

// A file comes in as long as a player plays it. A phone's variable-rate recording with B-frames
// whose picture ends on a pause: its track's length sums its frames in decode order and ends 5 s
// before the frame shown last does; one probe of the file reads both. Two recordings joined by `cat`
// whose stamps start again, or whose second one is another programme: ffmpeg plays the second part
// on after the first, but no time of it can be sought, so the file is named as two recordings
// rather than taken as its first. Joined recordings whose stamps run on come in whole.
TEST(ImportMedia, AnAssetIsAsLongAsThePictureAPlayerPlays) {
  struct Row {
    const char* label;
    const char* name;
    std::vector<std::string> encode;   // the output options of one recording
    std::vector<std::string> second;   // those of a second recording joined to it by `cat`, if any
    bool two_recordings;               // named as two recordings
  };
  // An ffprobe that notes each of its runs, one line each.
  zo_test::TempDir tools;
  tools.write("ffprobe", "#!/bin/sh\necho run >> " + (tools.path / "runs").string() + "\nexec ffprobe \"$@\"\n", true);
  const zo_media::FfmpegBackend backend("ffmpeg", tools.path / "ffprobe", zo_media::ToolLimits{});
  auto probes = [&] {
    const std::string runs = read_text(tools.path / "runs");
    fs::remove(tools.path / "runs");
    return std::count(runs.begin(), runs.end(), '\n');
  };
  const std::vector<std::string> pause = {"-vf", "setpts='if(gte(N,29),(N-29+75)/10/TB,PTS)'", "-c:v", "libx264",
                                          "-bf", "2", "-c:a", "aac", "-fps_mode", "vfr", "-t", "7.6"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> ts = {"-c:v", "libx264", "-bf", "2", "-c:a", "aac", "-f", "mpegts"};
  const Row rows[] = {
      {"mp4 ending on a pause", "VID_0001.mp4", with(pause, {"-f", "mp4"}), {}, false},
      {"mov ending on a pause", "IMG_0001.MOV", with(pause, {"-f", "mov"}), {}, false},
      {"ts joined, stamps again", "joined.ts", ts, ts, true},
      {"m2ts joined, stamps again", "00001.m2ts", with(ts, {"-mpegts_m2ts_mode", "1"}),
       with(ts, {"-mpegts_m2ts_mode", "1"}), true},
      {"mpeg-ps joined, stamps again", "joined.mpg", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"},
       {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}, true},
      {"ts joined, another programme", "programmes.ts", ts,
       with(ts, {"-mpegts_service_id", "7", "-mpegts_pmt_start_pid", "0x300", "-mpegts_start_pid", "0x310"}), true},
      {"ts joined, stamps run on", "run-on.ts", ts, with(ts, {"-output_ts_offset", "4"}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    const path file = s.media / row.name;
    fs::create_directories(s.media);
    auto record = [&](const path& out, const std::vector<std::string>& encode) {
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=3", "-f", "lavfi",
                                       "-i", "sine=sample_rate=48000:duration=7.5", "-pix_fmt", "yuv420p"};
      if (row.second.empty()) args[7] = "sine=sample_rate=48000:duration=7.5";
      else args[7] = "sine=sample_rate=48000:duration=3";
      args.insert(args.end(), encode.begin(), encode.end());
      if (!row.second.empty()) args.insert(args.end(), {"-t", "3"});
      args.push_back(out.string());
      zo_test::workflows::ffmpeg(args);
    };
    record(file, row.encode);
    if (!row.second.empty()) {
      const path second = s.base.path / (std::string("second-") + row.name);
      record(second, row.second);
      std::ofstream(file, std::ios::binary | std::ios::app) << read_text(second);
    }
    // Finished an hour ago: a file changed moments ago whose reads fail is taken for a copy under way.
    modified_ago(file, std::chrono::hours(1));
    const double played = played_seconds(file);
    (void)probes();
    auto result = zo_workflows::import_media(s.editor(), backend, s.project_id, {{file.string()}}, s.run("r1"));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const zo_contracts::Project project = s.project();
    // An MP4's or MOV's length and the end of its last frame shown come from its one probe.
    if (!row.two_recordings && row.second.empty()) {
      EXPECT_EQ(probes(), 1) << "ffprobe runs of the import";
    }
    if (row.two_recordings) {
      EXPECT_TRUE(project.assets.empty());
      ASSERT_EQ(result->failures.size(), 1u);
      EXPECT_EQ(result->failures[0].error.code, "unsupported_media") << result->failures[0].error.to_string();
      EXPECT_EQ(result->failures[0].error.message, "视频由两段录像接成，请分开后再导入");
      EXPECT_NE(result->failures[0].error.details.value_or("").find(file.string()), std::string::npos);
      continue;
    }
    ASSERT_TRUE(result->failures.empty()) << result->failures.front().error.to_string();
    ASSERT_EQ(project.assets.size(), 1u);
    EXPECT_GT(played, row.second.empty() ? 7.0 : 6.5);
    EXPECT_NEAR(static_cast<double>(project.assets[0].info.duration_us) / 1e6, played, 0.101);
  }
}
