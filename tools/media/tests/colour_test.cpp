// Colour as players show it: rows of colour patches of known RGB, from sources that hold them in
// BT.709, in BT.601, in full range and as photos, tagged and untagged, through every output at SD
// and HD sizes. Each output is read the way its tags tell a player to (an untagged picture of
// 1280×720 or more as BT.709, a JPEG as full-range BT.601), and each patch comes out within a few
// levels of the RGB it was made of.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::RenderProfile;
using zo_media::FfmpegBackend;

using Rgb = std::array<int, 3>;

// Eight patches side by side, each an eighth of the width: saturated and skin tones, grey, dark.
constexpr std::array<Rgb, 8> kPatches = {{{200, 30, 30},
                                          {30, 180, 60},
                                          {40, 60, 200},
                                          {128, 128, 128},
                                          {220, 200, 40},
                                          {210, 150, 120},
                                          {40, 190, 200},
                                          {50, 40, 45}}};
// Levels a patch may be off in any channel: 4:2:0, the encoders and 8-bit steps on the way. A
// matrix taken for another is off by 10 to 30, a range by 10 to 20.
constexpr int kLevels = 8;

// The patches in RGB at w × h, 0.4 s at 30 frames a second.
std::string patches(std::uint32_t w, std::uint32_t h) {
  std::string graph, labels;
  for (std::size_t k = 0; k < kPatches.size(); ++k) {
    graph += fmt::format("color=c=0x{:02X}{:02X}{:02X}:s={}x{}:r=30:d=0.4,format=rgb24[p{}];", kPatches[k][0],
                         kPatches[k][1], kPatches[k][2], w / 8, h, k);
    labels += fmt::format("[p{}]", k);
  }
  return graph + labels + fmt::format("hstack=inputs={}", kPatches.size());
}

struct Source {
  std::string name;
  std::string file;
  std::uint32_t width, height;
  // ffmpeg's output arguments that store the RGB patches: the conversion and the tags.
  std::string args;
  bool photo = false;
};

std::vector<Source> sources() {
  const std::string h264 = " -c:v libx264 -preset veryfast -crf 12";
  auto yuv = [&](std::string_view matrix, std::string_view range, std::string_view tags) {
    return fmt::format("-vf scale=out_color_matrix={}:out_range={},format=yuv420p{} {}", matrix, range, h264, tags);
  };
  const std::string bt709 = "-colorspace bt709 -color_primaries bt709 -color_trc bt709";
  const std::string bt601 = "-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m";
  return {
      {"BT.709 tagged, HD", "bt709.mp4", 1280, 720, yuv("bt709", "tv", bt709 + " -color_range tv")},
      // A phone's or screen recorder's file that names no colour: a player reads it as BT.709.
      {"BT.709 untagged, HD", "bt709-untagged.mp4", 1280, 720, yuv("bt709", "tv", "")},
      {"BT.601 tagged, HD", "bt601-hd.mp4", 1280, 720, yuv("bt601", "tv", bt601 + " -color_range tv")},
      // An SD camcorder's file without tags: read as BT.601.
      {"BT.601 untagged, SD", "bt601-sd.mp4", 640, 360, yuv("bt601", "tv", "")},
      {"full range BT.709, HD", "full.mp4", 1280, 720, yuv("bt709", "pc", bt709 + " -color_range pc")},
      {"full range BT.601, SD", "full-sd.mp4", 640, 360, yuv("bt601", "pc", bt601 + " -color_range pc")},
      {"PNG photo", "photo.png", 1280, 720, "-frames:v 1 -update 1", true},
      {"JPEG photo", "photo.jpg", 640, 360, "-frames:v 1 -update 1 -q:v 2", true},
  };
}

// How a player reads a picture: the matrix and range its tags name, or the ones it takes without
// them (BT.709 at 1280×720 or more, BT.601 below; a JPEG full-range BT.601).
struct Reading {
  std::string matrix, range;
  bool rgb = false;
  std::uint32_t width = 0, height = 0;
};
Reading player_reading(const fs::path& file) {
  zo_basics::Command cmd("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,width,height,pix_fmt,color_space,color_range", "-of", "json"});
  cmd.arg(file.string());
  auto out = zo_media::run_tool(cmd, "ffprobe");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  auto root = zo_contracts::json::parse_value(out->stdout_bytes);
  EXPECT_TRUE(root);
  if (!root) return {};
  const auto& s = root->find("streams")->as_array().front();
  auto text = [&](std::string_view k) {
    const auto* v = s.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  Reading r;
  r.width = static_cast<std::uint32_t>(s.find("width")->as_u64());
  r.height = static_cast<std::uint32_t>(s.find("height")->as_u64());
  const std::string pix = text("pix_fmt"), space = text("color_space"), range = text("color_range");
  r.rgb = pix.starts_with("rgb") || pix.starts_with("pal") || pix.starts_with("gray");
  const bool jpeg = text("codec_name") == "mjpeg";
  if (space == "bt709")
    r.matrix = "bt709";
  else if (space == "smpte170m" || space == "bt470bg")
    r.matrix = "bt601";
  else
    r.matrix = !jpeg && (r.height >= 720 || r.width >= 1280) ? "bt709" : "bt601";
  if (range == "pc" || range == "tv")
    r.range = range;
  else
    r.range = jpeg || pix.starts_with("yuvj") ? "pc" : "tv";
  return r;
}

// The patches of a picture's first frame as a player shows them: the mean of the middle half of
// each patch.
std::vector<Rgb> shown_patches(const fs::path& file, const fs::path& raw) {
  const Reading r = player_reading(file);
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", file.string(), "-vf"});
  cmd.arg(r.rgb ? std::string("format=rgb24")
                : fmt::format("scale=in_color_matrix={}:in_range={},format=rgb24", r.matrix, r.range));
  cmd.add("-frames:v", "1", "-f", "rawvideo", raw.string());
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  const std::string bytes = read_text(raw);
  fs::remove(raw);
  if (!out || bytes.size() != std::size_t{r.width} * r.height * 3) return {};
  std::vector<Rgb> shown;
  for (std::size_t k = 0; k < kPatches.size(); ++k) {
    const std::size_t x0 = r.width * (4 * k + 1) / 32, x1 = r.width * (4 * k + 3) / 32;
    const std::size_t y0 = r.height / 4, y1 = r.height * 3 / 4;
    std::array<double, 3> sum{};
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(bytes[(y * r.width + x) * 3 + c]);
    const double n = double((y1 - y0) * (x1 - x0));
    shown.push_back({int(sum[0] / n + 0.5), int(sum[1] / n + 0.5), int(sum[2] / n + 0.5)});
  }
  return shown;
}

void expect_patches(const fs::path& file, const fs::path& raw) {
  SCOPED_TRACE(file.filename().string());
  const std::vector<Rgb> shown = shown_patches(file, raw);
  ASSERT_EQ(shown.size(), kPatches.size());
  int worst = 0;
  for (std::size_t k = 0; k < kPatches.size(); ++k) {
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(shown[k][c] - kPatches[k][c]));
    EXPECT_LE(std::abs(shown[k][0] - kPatches[k][0]), kLevels) << "patch " << k << " red";
    EXPECT_LE(std::abs(shown[k][1] - kPatches[k][1]), kLevels) << "patch " << k << " green";
    EXPECT_LE(std::abs(shown[k][2] - kPatches[k][2]), kLevels) << "patch " << k << " blue";
  }
  std::cout << "[ colour   ] " << file.filename().string() << ": " << worst << " levels at most\n";
}

// The stated colour of a video output: its tags name BT.709 at HD size, BT.601 below, limited range.
void expect_tags(const fs::path& file, bool hd) {
  SCOPED_TRACE(file.filename().string());
  zo_basics::Command cmd("ffprobe",
                         {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=color_space,color_primaries,color_transfer,color_range", "-of", "csv=p=0"});
  cmd.arg(file.string());
  auto out = zo_media::run_tool(cmd, "ffprobe");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_bytes, hd ? "tv,bt709,bt709,bt709\n" : "tv,smpte170m,smpte170m,smpte170m\n");
}

TEST(Colour, EveryOutputShowsTheSourcesColourAndNamesItsOwn) {
  TempDir dir;
  const fs::path refuse = dir.path / "refuse-one-process";
  FfmpegBackend backend(path_switching_ffmpeg(dir.path, refuse), "ffprobe");
  const RenderProfile projects[] = {{640, 360, {30, 1}}, {1280, 720, {30, 1}}};
  std::vector<zo_contracts::VideoSegment> joined;
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.name);
    const fs::path file = dir.path / source.file;
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i '{}' {} {}",
                   patches(source.width, source.height), source.args, quote(file)));
    const auto asset = probed_asset(backend, file);
    zo_contracts::Clip clip = video_clip(0, source.photo ? 0 : 300'000);
    if (source.photo) clip.image_duration_us = 300'000;
    // Both export paths (the hand-off's clips are the same trims), at SD and HD sizes.
    for (const RenderProfile& profile : projects) {
      for (const bool one_process : {true, false}) {
        const fs::path out =
            dir.path / fmt::format("{}-{}p-{}.mp4", source.file, profile.height, one_process ? "direct" : "rendered");
        take_export_path(refuse, one_process);
        auto done = zo_media::render::trim(backend, asset, clip, profile, out);
        ASSERT_TRUE(done) << done.error().to_string();
        expect_tags(out, profile.height >= 720);
        expect_patches(out, dir.path / "frame.raw");
        if (profile.height >= 720 && one_process) joined.push_back({out.string(), 300'000});
      }
    }
    // The proxy at the source's size, the thumbnail, a sample and a single frame (JPEG pictures).
    if (!source.photo) {
      const fs::path proxy = dir.path / (source.file + "-proxy.mp4");
      auto made = backend.create_proxy(asset, proxy);
      ASSERT_TRUE(made) << made.error().to_string();
      expect_tags(proxy, source.height >= 720);
      expect_patches(proxy, dir.path / "frame.raw");
    }
    const fs::path thumbnail = dir.path / (source.file + "-thumbnail.jpg");
    auto thumb = backend.thumbnail(file, thumbnail);
    ASSERT_TRUE(thumb) << thumb.error().to_string();
    expect_patches(thumbnail, dir.path / "frame.raw");
    const fs::path single = dir.path / (source.file + "-frame.jpg");
    auto taken = backend.frame_at(asset, 100'000, 640, single);
    ASSERT_TRUE(taken) << taken.error().to_string();
    expect_patches(single, dir.path / "frame.raw");
    zo_contracts::SampleRequest req;
    req.max_width = 320;
    req.max_height = 320;
    if (!source.photo) req.timestamps_us = std::vector<std::int64_t>{100'000};
    auto sampled = backend.sample_frames(asset, req, dir.path / (source.file + "-samples"));
    ASSERT_TRUE(sampled) << sampled.error().to_string();
    ASSERT_EQ(sampled->size(), 1u);
    expect_patches(sampled->front().image_path, dir.path / "frame.raw");
  }
  // The export's join of clips from every source.
  const fs::path video = dir.path / "export.mp4";
  auto assembled = backend.assemble_video(joined, projects[1], video);
  ASSERT_TRUE(assembled) << assembled.error().to_string();
  expect_tags(video, true);
  expect_patches(video, dir.path / "frame.raw");
}

// A picture a pixel across fits the thumbnail's, the samples', a frame's and the analyses' sizes
// at a pixel, not at none.
TEST(Colour, PicturesOfAPixelAcrossKeepAPixel) {
  TempDir dir;
  FfmpegBackend backend;
  for (const char* size : {"1x1000", "1000x1", "1x2000"}) {
    SCOPED_TRACE(size);
    const fs::path file = dir.path / fmt::format("{}.png", size);
    sh(
        fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i color=c=0x336699:s=2000x2000 -vf "
                    "scale={},format=rgb24 -frames:v 1 -update 1 {}",
                    std::string(size).replace(std::string(size).find('x'), 1, ":"), quote(file)));
    auto thumb = backend.thumbnail(file, dir.path / fmt::format("{}-thumbnail.jpg", size));
    EXPECT_TRUE(thumb) << thumb.error().to_string();
    const auto asset = probed_asset(backend, file);
    auto single = backend.frame_at(asset, 0, 320, dir.path / fmt::format("{}-frame.jpg", size));
    EXPECT_TRUE(single) << single.error().to_string();
    zo_contracts::SampleRequest req;
    req.max_width = 320;
    req.max_height = 320;
    auto sampled = backend.sample_frames(asset, req, dir.path / fmt::format("{}-samples", size));
    EXPECT_TRUE(sampled) << sampled.error().to_string();
    // A photo's quality pass reads its normalised picture.
    auto metadata = zo_media::analysis::video_metadata(backend, asset, "signalstats");
    EXPECT_TRUE(metadata) << metadata.error().to_string();
  }
}

}  // namespace
