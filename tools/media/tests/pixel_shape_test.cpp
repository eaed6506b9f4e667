// Footage of non-square pixels (DVD, DV, HDV) shown at its display shape on every path that fits a
// picture into a frame: both export paths, proxies, thumbnails, frame samples and single frames.
// Square-pixel footage keeps its size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_basics::Command;
using zo_contracts::RenderProfile;
using zo_media::FfmpegBackend;

// One source of the table: a black picture of `width` × `height` stored pixels whose shape is
// `sar`, with a white box of half its width and height in the middle, 0.2 s long, encoded by
// `codec` into `file`.
struct ShapeRow {
  const char* name;
  const char* file;
  std::uint32_t width, height;
  const char* rate;
  const char* sar;  // the setsar value
  const char* codec;
  // Expected: the size shown, in square pixels, and whether the footage is interlaced.
  std::uint32_t display_width, display_height;
  bool interlaced;
  // Whether a clip at the source's own size and rate may take the one-process export.
  bool one_process;
};

const ShapeRow kRows[] = {
    {"DVD 16:9", "dvd-wide.mpg", 720, 576, "25", "64/45", "-c:v mpeg2video -q:v 2 -flags +ilme+ildct -top 1 -f vob",
     1024, 576, true, true},
    {"DVD 4:3", "dvd.mpg", 720, 576, "25", "16/15", "-c:v mpeg2video -q:v 2 -flags +ilme+ildct -top 1 -f vob", 768, 576,
     true, true},
    {"DV PAL", "dv-pal.avi", 720, 576, "25", "16/15", "-pix_fmt yuv420p -c:v dvvideo", 768, 576, true, false},
    {"DV NTSC", "dv-ntsc.avi", 720, 480, "30000/1001", "8/9", "-pix_fmt yuv411p -c:v dvvideo", 640, 480, true, false},
    {"HDV 1440x1080", "hdv.mp4", 1440, 1080, "25", "4/3", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", 1920, 1080,
     false, true},
    {"square 640x360", "square.mp4", 640, 360, "25", "1", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", 640, 360,
     false, true},
};

fs::path make_source(const fs::path& dir, const ShapeRow& row) {
  const fs::path out = dir / row.file;
  sh(
      fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i color=c=black:size={}x{}:rate={}:duration=0.2 "
                  "-vf drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:color=white:t=fill,setsar={} {} {}",
                  row.width, row.height, row.rate, row.sar, row.codec, quote(out)));
  return out;
}

// w × h fitted inside W × H, its shape kept.
std::pair<double, double> fitted(double w, double h, double W, double H) {
  const double s = std::min(W / w, H / h);
  return {w * s, h * s};
}

// What the first frame of a picture or video file shows: its stored size, its sample aspect ratio
// as ffprobe writes it, and the white area's size in stored pixels.
struct Shown {
  std::uint32_t width = 0, height = 0;
  std::string sar;
  std::uint32_t white_width = 0, white_height = 0;
};

Shown shown(const fs::path& file) {
  Shown s;
  auto probe = zo_media::run_tool(
      Command("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,sample_aspect_ratio", "-of", "csv=p=0", file.string()}),
      "ffprobe");
  EXPECT_TRUE(probe) << probe.error().to_string();
  if (!probe) return s;
  std::string text = probe->stdout_bytes;
  std::sscanf(text.c_str(), "%u,%u", &s.width, &s.height);
  s.sar = text.substr(text.rfind(',') + 1);
  while (!s.sar.empty() && (s.sar.back() == '\n' || s.sar.back() == '\r')) s.sar.pop_back();
  auto grey = zo_media::run_tool(Command("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(),
                                                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}),
                                 "ffmpeg");
  EXPECT_TRUE(grey) << grey.error().to_string();
  if (!grey || grey->stdout_bytes.size() != std::size_t(s.width) * s.height) return s;
  const auto& px = grey->stdout_bytes;
  auto white = [&](std::size_t x, std::size_t y) { return static_cast<unsigned char>(px[y * s.width + x]) > 128; };
  for (std::size_t x = 0; x < s.width; ++x) s.white_width += white(x, s.height / 2);
  for (std::size_t y = 0; y < s.height; ++y) s.white_height += white(s.width / 2, y);
  return s;
}

// Square pixels: none stated or 1:1.
bool square(const std::string& sar) { return sar == "1:1" || sar == "0:1" || sar == "N/A" || sar.empty(); }

// A file in square pixels whose picture, where it is `w` × `h`, shows the source's box at half
// that size (within two pixels).
void expect_shape(const Shown& got, double w, double h) {
  EXPECT_TRUE(square(got.sar)) << got.sar;
  EXPECT_NEAR(got.white_width, w / 2, 2.0) << got.width << "x" << got.height;
  EXPECT_NEAR(got.white_height, h / 2, 2.0) << got.width << "x" << got.height;
}

TEST(PixelShape, EveryPathShowsTheDisplayShape) {
  TempDir dir;
  // An ffmpeg that logs its command lines, so that the test sees which export path a clip took.
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.log";
  const fs::path tool = path_switching_ffmpeg(dir.path, refuse, log);
  FfmpegBackend b(tool, "ffprobe");
  for (const ShapeRow& row : kRows) {
    SCOPED_TRACE(row.name);
    const fs::path source = make_source(dir.path, row);
    const auto asset = probed_asset(b, source);
    ASSERT_EQ(asset.info.width, row.width);
    ASSERT_EQ(asset.info.height, row.height);
    const auto shown_size = zo_contracts::display_size(asset.info);
    EXPECT_EQ(shown_size, (zo_contracts::DisplaySize{row.display_width, row.display_height}));
    auto leading = zo_media::leading_filters_for(b, asset);
    ASSERT_TRUE(leading) << leading.error().to_string();
    EXPECT_EQ(!leading->filter.empty(), row.interlaced);
    const double dw = row.display_width, dh = row.display_height;
    // Stated for non-square pixels only.
    EXPECT_EQ(asset.info.sample_aspect_ratio.has_value(), row.display_width != row.width);
    const auto rate = asset.info.frame_rate.value_or(zo_contracts::Rational{25, 1});

    // Exports, the one-process path allowed: into a 16:9 frame (the rendered path), at the display
    // size at the source's own rate (the one-process path where the codec allows it), and at the
    // stored size (the rendered path, unless the pixels are square).
    struct Export {
      const char* name;
      RenderProfile profile;
      bool one_process;
    };
    const Export exports[] = {
        {"16:9 frame", {320, 180, rate}, false},
        {"display size", {row.display_width, row.display_height, rate}, row.one_process},
        {"stored size", {row.width, row.height, rate}, row.one_process && dw == row.width},
    };
    take_export_path(refuse, true);
    for (const Export& e : exports) {
      SCOPED_TRACE(e.name);
      fs::remove(log);
      const fs::path out = dir.path / fmt::format("{}-{}.mp4", row.file, e.name);
      auto done = zo_media::render::trim(b, asset, video_clip(0, 120'000), e.profile, out);
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(fs::exists(log) && read_text(log).find("tpad=") != std::string::npos, e.one_process);
      const Shown got = shown(out);
      EXPECT_EQ(got.width, e.profile.width);
      EXPECT_EQ(got.height, e.profile.height);
      const auto [w, h] = fitted(dw, dh, e.profile.width, e.profile.height);
      expect_shape(got, w, h);
    }

    SCOPED_TRACE("proxy, thumbnail, sample and frame");
    // The proxy at the display size (even sides).
    const fs::path proxy = dir.path / fmt::format("{}-proxy.mp4", row.file);
    ASSERT_TRUE(b.create_proxy(asset, proxy));
    expect_shape(shown(proxy), dw, dh);
    // The thumbnail fitted into 480 × 480.
    const fs::path thumb = dir.path / fmt::format("{}-thumb.jpg", row.file);
    ASSERT_TRUE(b.thumbnail(source, thumb));
    const auto [tw, th] = fitted(dw, dh, 480, 480);
    expect_shape(shown(thumb), tw, th);
    // A frame sample fitted into 640 × 640.
    zo_contracts::SampleRequest req;
    req.timestamps_us = std::vector<std::int64_t>{0};
    auto samples = b.sample_frames(asset, req, dir.path / fmt::format("{}-samples", row.file));
    ASSERT_TRUE(samples) << samples.error().to_string();
    ASSERT_EQ(samples->size(), 1u);
    const auto [sw, sh] = fitted(dw, dh, 640, 640);
    const Shown sample = shown(samples->front().image_path);
    expect_shape(sample, sw, sh);
    EXPECT_EQ(samples->front().width, sample.width);
    // A single frame no wider than its display width.
    const fs::path frame = dir.path / fmt::format("{}-frame.jpg", row.file);
    ASSERT_TRUE(b.frame_at(asset, 0, 4000, frame));
    expect_shape(shown(frame), dw, dh);
  }
}

// The probe's record: the sample aspect ratio of non-square pixels only; the display size takes it
// through a turn.
TEST(PixelShape, DisplaySizeOfTheRecord) {
  struct Row {
    const char* name;
    std::uint32_t width, height;
    std::int32_t rotation;
    std::optional<zo_contracts::Rational> sar;
    zo_contracts::DisplaySize want;
  };
  const Row rows[] = {
      {"square", 640, 360, 0, std::nullopt, {640, 360}},
      {"one to one", 640, 360, 0, zo_contracts::Rational{1, 1}, {640, 360}},
      {"unknown", 640, 360, 0, zo_contracts::Rational{0, 1}, {640, 360}},
      {"DVD 16:9", 720, 576, 0, zo_contracts::Rational{64, 45}, {1024, 576}},
      {"NTSC DV", 720, 480, 0, zo_contracts::Rational{8, 9}, {640, 480}},
      // Stored 1440 x 1080 turned upright: the stored width is the height shown.
      {"HDV turned", 1080, 1440, 90, zo_contracts::Rational{4, 3}, {810, 1440}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zo_contracts::MediaInfo info;
    info.width = row.width;
    info.height = row.height;
    info.rotation_degrees = row.rotation;
    info.sample_aspect_ratio = row.sar;
    EXPECT_EQ(zo_contracts::display_size(info), row.want);
  }
}

}  // namespace
