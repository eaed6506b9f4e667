/*
 * Checks how the capture time and place of an asset are found and kept: from the clock in its
 * name, from the tags of a video, and from a cache saved for the project. A clock in the name wins
 * over the tags, and an image is read without starting a program. The captures call joins these
 * parts: it uses cache entries that are still current, reads the other assets and saves what it
 * could read. The expected clocks differ by source, so a result shows where it came from.
 */
#include <gtest/gtest.h>

#include "zo_media/capture_probe.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_media::files::MediaFiles;

// The first is the clock that 20230506_123456 in a name gives, the second the one in the tags of
// the tagged clip. They lie 28800 s apart, so one can't pass for the other.
const std::int64_t kNameClock = *parse_capture_time("2023-05-06T12:34:56Z");
const std::int64_t kTagClock = *parse_capture_time("2023-05-06T04:34:56Z");

// Size 10 and modification time 20 are made-up numbers, not read from the source. Cache entries
// are judged by them, so a test makes an entry out of date by changing the entry and leaves the
// file alone.
MediaAsset asset(std::string id, std::string name, const fs::path& source, MediaKind kind, std::uint64_t size = 10,
                 std::uint64_t mtime = 20) {
  MediaAsset a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.source_path = source.string();
  a.source_size = size;
  a.source_modified_ms = mtime;
  a.info.kind = kind;
  return a;
}

// A data root with "config/paths.json".
struct Root {
  TempDir dir;
  // The file must exist before MediaFiles::open is called on this root. With the default value,
  // the cache of "proj" lies at media/proj/capture/capture.json.
  Root(const std::string& artifacts = "media") {
    write_text(dir.path / "config/paths.json", R"({"inbox":"inbox","artifacts":")" + artifacts + R"(","runs":"runs"})");
  }
};

TEST(CaptureEntry, FromProbeNameFirst) {
  CaptureReading reading{kTagClock, zo_contracts::visual::VisualLocation{"metadata-location", 1.5, 2.5, "location"}};
  // Both sources offer a clock here and the name's is taken, while the place still comes from the
  // reading.
  auto video = capture_entry_from_probe(asset("a", "VID_20230506_123456.mp4", "/x", MediaKind::video), reading);
  EXPECT_EQ(video.wall_clock, kNameClock);
  EXPECT_EQ(video.location, (std::pair{1.5, 2.5}));
  EXPECT_EQ(video.location_tag, std::optional<std::string>("location"));
  EXPECT_EQ(video.source_size, 10u);
  EXPECT_EQ(video.source_modified_ms, 20u);
  ASSERT_TRUE(video.visual_location());
  EXPECT_EQ(video.visual_location()->source_tag, "location");

  auto plain = capture_entry_from_probe(asset("a", "clip.mp4", "/x", MediaKind::video), reading);
  EXPECT_EQ(plain.wall_clock, kTagClock);
  // An image takes nothing from the reading: with no clock in its name it has none, although the
  // reading holds both a clock and a place.
  auto image = capture_entry_from_probe(asset("a", "IMG_1234.JPG", "/x", MediaKind::image), reading);
  EXPECT_FALSE(image.wall_clock);
  EXPECT_FALSE(image.location);

  // A place without the tag it was read from can't be turned into a visual location.
  CaptureEntry no_tag;
  no_tag.location = std::pair{1.0, 2.0};
  EXPECT_FALSE(no_tag.visual_location());
}

TEST(CaptureEntry, CacheJsonForms) {
  CaptureCache cache;
  cache.assets["a"] = CaptureEntry{1, 2, -5, std::pair{1.5, -2.0}, "location"};
  cache.assets["b"] = CaptureEntry{3, 4, std::nullopt, std::nullopt, std::nullopt};
  auto text = zo_contracts::to_json_pretty(cache);
  ASSERT_TRUE(text);
  // Empty fields are written as null and not left out, and the place becomes an array of two
  // numbers.
  EXPECT_EQ(*text, R"({
  "assets": {
    "a": {
      "source_size": 1,
      "source_modified_ms": 2,
      "wall_clock": -5,
      "location": [
        1.5,
        -2.0
      ],
      "location_tag": "location"
    },
    "b": {
      "source_size": 3,
      "source_modified_ms": 4,
      "wall_clock": null,
      "location": null,
      "location_tag": null
    }
  }
})");
  EXPECT_EQ(*zo_contracts::from_json<CaptureCache>(*text), cache);
  // Structs may also come as arrays in field order: size 1, modification time 2, no clock, then
  // the place. The last field, location_tag, may be missing.
  auto arrays = zo_contracts::from_json<CaptureCache>(R"([{"x":[1,2,null,[3,4]]}])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->assets.at("x").location, (std::pair{3.0, 4.0}));
  EXPECT_TRUE(zo_contracts::from_json<CaptureCache>("[]")->assets.empty());
  EXPECT_TRUE(zo_contracts::from_json<CaptureCache>("{}")->assets.empty());
  // Refused are an object without its modification time, an array one element shorter than the one
  // accepted above, a negative size and text after the end of the JSON.
  for (const char* bad : {R"({"assets":{"a":{"source_size":1}}})", R"({"assets":{"a":[1,2,null]}})",
                          R"({"assets":{"a":{"source_size":-1,"source_modified_ms":2}}})", R"({"assets":{}} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(zo_contracts::from_json<CaptureCache>(bad));
  }
}

TEST(ReadCapture, ImageNeedsNoProcessAndVideoReadsTags) {
  // Neither program exists, so a read that succeeds with this backend can't have started one.
  FfmpegBackend none("/nonexistent/ffmpeg", "/nonexistent/ffprobe");
  auto img = none.read_capture(asset("i", "IMG_20230506_123456.jpg", "/nowhere.jpg", MediaKind::image));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->wall_clock, kNameClock);
  // An image without a clock in its name is a successful read with an empty clock, not an error.
  auto plain = none.read_capture(asset("i", "IMG_1234.JPG", "/nowhere.jpg", MediaKind::image));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->wall_clock);

  FfmpegBackend b;
  auto tagged = b.read_capture(asset("v", "tagged.mov", fx_tagged(), MediaKind::video));
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(tagged->wall_clock, kTagClock);
  EXPECT_EQ(tagged->location, (std::pair{37.7858, -122.4064}));
  EXPECT_EQ(tagged->location_tag, std::optional<std::string>("location"));
  auto named = b.read_capture(asset("v", "VID_20230506_123456.mov", fx_tagged(), MediaKind::video));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->wall_clock, kNameClock);
  auto loc = b.video_location(fx_tagged());
  ASSERT_TRUE(loc);
  // Two layers are checked: the outer result says whether the file could be read, the inner one
  // whether it holds a place.
  ASSERT_TRUE(*loc);
  EXPECT_EQ((*loc)->id, "metadata-location");
  auto failed = none.read_capture(asset("v", "x.mov", fx_tagged(), MediaKind::video));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "tool_unavailable");
}

TEST(Captures, CacheHitsMissesAndFailures) {
  Root root;
  auto files = MediaFiles::open(root.dir.path);
  ASSERT_TRUE(files) << files.error().to_string();
  TempDir src;
  write_text(src.path / "broken.mov", "not a video");
  FfmpegBackend b;
  std::vector<MediaAsset> assets = {asset("v1", "tagged.mov", fx_tagged(), MediaKind::video),
                                    asset("v2", "VID_20230506_123456.mov", src.path / "broken.mov", MediaKind::video),
                                    asset("i1", "IMG_20230506_123456.jpg", fx_jpeg(), MediaKind::image)};
  // With no assets there is nothing to keep, so no cache file may appear.
  EXPECT_TRUE(b.captures(*files, "proj", {}).value().empty());
  EXPECT_FALSE(fs::exists(root.dir.path / "media/proj/capture/capture.json"));

  auto first = b.captures(*files, "proj", assets).value();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at("v1").wall_clock, kTagClock);
  EXPECT_EQ(first.at("v2").wall_clock, kNameClock);  // fallback: the name's clock
  EXPECT_FALSE(first.at("v2").location);
  // Only results that were really read are saved. v2 got its clock from its name after its broken
  // file failed to read, so it is returned but not cached.
  auto cache = files->load_capture_cache("proj");
  EXPECT_EQ(cache.count("v1"), 1u);
  EXPECT_EQ(cache.count("i1"), 1u);
  EXPECT_EQ(cache.count("v2"), 0u);  // read again next time

  // A current entry is used as it is; a changed modification time is read again.
  cache["v1"].wall_clock = 42;
  // 42 and 43 can't come from the files, so they show whether the cache was used. v1 still matches
  // its asset and gives 42; i1 now says 999 where its asset says 20, so it is read again.
  cache["i1"].wall_clock = 43;
  cache["i1"].source_modified_ms = 999;
  ASSERT_TRUE(files->save_capture_cache("proj", cache));
  auto second = b.captures(*files, "proj", assets).value();
  EXPECT_EQ(second.at("v1").wall_clock, 42);
  EXPECT_EQ(second.at("i1").wall_clock, kNameClock);
  // The second reading must also replace the outdated entry on disk, or i1 would be read again on
  // every call.
  EXPECT_EQ(files->load_capture_cache("proj").at("i1").source_modified_ms, 20u);
}

}  // namespace
