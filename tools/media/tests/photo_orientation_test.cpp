// Phone photos: a JPEG's EXIF orientation in its record and in every picture made of it, a JPEG cut
// short refused wherever it is decoded, and one with a few corrupt bytes taken as it decodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/photo_orientation.hpp"
#include "zo_media/render_still.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::Clip;
using zo_media::FfmpegBackend;

// 160 x 96 of testsrc2, stored as a JPEG without EXIF: no turn or mirror of it looks like another.
ZO_MEDIA_FIXTURE(fx_stored, "stored.jpg", make_still(out, "160x96"))

// An APP1 "Exif" segment holding IFD0 with the one orientation tag, in either byte order.
std::string exif_segment(int orientation, bool big_endian) {
  auto u16 = [&](std::uint32_t v) {
    return big_endian ? std::string{char(v >> 8), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8)};
  };
  auto u32 = [&](std::uint32_t v) { return big_endian ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16); };
  std::string tiff = big_endian ? "MM" : "II";
  tiff += u16(42) + u32(8) + u16(1);
  // Tag 0x0112, SHORT, one value, the value in the first two bytes of the field.
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
  tiff += u32(0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = payload.size() + 2;
  return std::string{char(0xFF), char(0xE1), char(length >> 8), char(length & 0xFF)} + payload;
}

// The stored JPEG with the segment put right after its start of image.
fs::path tagged_copy(const fs::path& dir, int orientation, bool big_endian = false) {
  auto bytes = zo_basics::read_file(fx_stored());
  EXPECT_TRUE(bytes);
  const fs::path out = dir / ("photo-" + std::to_string(orientation) + (big_endian ? "-mm" : "") + ".jpg");
  write_text(out, bytes->substr(0, 2) + exif_segment(orientation, big_endian) + bytes->substr(2));
  return out;
}

// The stored picture turned by ffmpeg's own filter, as a PNG without any orientation.
fs::path turned_by_ffmpeg(const fs::path& dir, const std::string& filter, int orientation) {
  const fs::path out = dir / ("reference-" + std::to_string(orientation) + ".png");
  sh("ffmpeg -v error -y -i " + quote(fx_stored()) + " -vf " + filter + " -frames:v 1 -update 1 " + quote(out));
  return out;
}

Clip photo_clip() {
  Clip c;
  c.id = "c1";
  c.asset_id = "asset-1";
  c.image_duration_us = 300000;
  return c;
}

std::vector<std::uint8_t> decoder_frame(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset) {
  auto decoder = zo_media::render::Decoder::open(b, asset, 0, 0);
  EXPECT_TRUE(decoder) << decoder.error().to_string();
  if (!decoder) return {};
  auto frame = decoder->next_frame();
  EXPECT_TRUE(frame && *frame) << (frame ? "no frame" : frame.error().to_string());
  return frame && *frame ? (*frame)->pixels : std::vector<std::uint8_t>{};
}

double mean_distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

// Each orientation imports with its shown size and turn, and the exported clip, the decoder child's
// frame, the thumbnail and a sample show the picture as ffmpeg's own filter turns it.
TEST(PhotoOrientation, EveryPictureOfAJpegIsUprightAsItsExifTurnsIt) {
  TempDir dir;
  FfmpegBackend b;
  struct Row {
    int orientation;
    bool big_endian;
    std::int32_t rotation;
    std::uint32_t width, height;
    std::string filter;
  };
  const Row rows[] = {
      {1, false, 0, 160, 96, "null"},
      {3, false, 180, 160, 96, "hflip,vflip"},
      {6, false, 90, 96, 160, "transpose=clock"},
      {8, false, 270, 96, 160, "transpose=cclock"},
      {6, true, 90, 96, 160, "transpose=clock"},
      // Mirrored: the turn as EXIF gives it, the mirror first.
      {2, false, 0, 160, 96, "hflip"},
      {5, false, 270, 96, 160, "transpose=cclock_flip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.orientation) + (row.big_endian ? " big-endian" : ""));
    const fs::path photo = tagged_copy(dir.path, row.orientation, row.big_endian);
    const auto want = luma_thumb(turned_by_ffmpeg(dir.path, row.filter, row.orientation));

    const auto asset = probed_asset(b, photo);
    EXPECT_EQ(asset.info.rotation_degrees, row.rotation);
    ASSERT_EQ(asset.info.width, row.width);
    ASSERT_EQ(asset.info.height, row.height);

    // The exported clip, at the picture's own size: decoded here.
    const fs::path clip = dir.path / "clip.mp4";
    auto done = zo_media::render::trim(b, asset, photo_clip(), {row.width, row.height, {10, 1}}, clip);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_LT(luma_distance(luma_thumb(clip), want), 3.0);
    // The decoder child, which exports other stills, gives the same frame.
    auto here = zo_media::render::decoded_still(asset, {asset.info.width, asset.info.height});
    ASSERT_TRUE(here && *here);
    EXPECT_LT(mean_distance(decoder_frame(b, asset), (*here)->pixels), 2.0);

    // The thumbnail and a sample.
    const fs::path thumb = dir.path / "thumb.jpg";
    ASSERT_TRUE(b.thumbnail(photo, thumb));
    EXPECT_LT(luma_distance(luma_thumb(thumb), want), 3.0);
    zo_contracts::SampleRequest request;
    request.interval_us = 1000000;
    request.max_width = 160;
    request.max_height = 160;
    auto samples = b.sample_frames(asset, request, dir.path / "samples");
    ASSERT_TRUE(samples && samples->size() == 1) << (samples ? "" : samples.error().to_string());
    EXPECT_EQ(samples->front().width, row.width);
    EXPECT_EQ(samples->front().height, row.height);
    EXPECT_LT(luma_distance(luma_thumb(samples->front().image_path), want), 3.0);
  }
}

// The orientation read from the first bytes of a file, by the bounded reader.
zo_media::Orientation orientation_of(std::string bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
  EXPECT_TRUE(f);
  return f ? zo_media::jpeg_orientation(f.get()).value_or(0) : 0;
}

// Only a well-formed tag in IFD0 of an Exif segment before the first scan counts; anything else is
// taken as stored, without reading past the segment.
TEST(PhotoOrientation, TheReaderTakesOnlyAWellFormedTag) {
  const std::string soi{char(0xFF), char(0xD8)};
  const std::string sos{char(0xFF), char(0xDA), 0, 2};
  const std::string app0 = std::string{char(0xFF), char(0xE0), 0, 7} + std::string("JFIF\0", 5);
  std::string far_ifd = exif_segment(6, false);
  far_ifd[4 + 6 + 4] = char(0x7F);  // IFD0's offset past the segment's end
  std::string many_entries = exif_segment(6, false);
  many_entries[4 + 6 + 8] = char(0xFF);  // more entries than the segment holds, the tag not among them
  many_entries[4 + 6 + 10] = 0;
  std::string short_segment = exif_segment(6, false);
  short_segment[3] = 1;  // a length below its own two bytes
  struct Row {
    std::string name;
    std::string bytes;
    zo_media::Orientation want;
  };
  const Row rows[] = {
      {"tag after JFIF", soi + app0 + exif_segment(8, false) + sos, 8},
      {"big-endian tag", soi + exif_segment(3, true) + sos, 3},
      {"tag after the first scan", soi + sos + exif_segment(6, false), 1},
      {"value outside 1 to 8", soi + exif_segment(9, false) + sos, 1},
      {"IFD past the segment", soi + far_ifd + sos, 1},
      {"entries past the segment", soi + many_entries + sos, 1},
      {"segment shorter than its length", soi + short_segment, 1},
      {"cut inside the segment", soi + exif_segment(6, false).substr(0, 20), 1},
      {"not a JPEG", "\x89PNG\r\n\x1a\n" + exif_segment(6, false), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(orientation_of(row.bytes), row.want);
  }
}

// A JPEG cut short is refused with the decoder's word when it is imported, and when a clip of it is
// exported, whether it is decoded here or by the decoder child.
TEST(PhotoOrientation, AJpegCutShortIsNamedDamagedWhereverItIsDecoded) {
  TempDir dir;
  FfmpegBackend b;
  const fs::path whole = tagged_copy(dir.path, 6);
  const auto asset_of_whole = probed_asset(b, whole);
  const fs::path cut = dir.path / "cut.jpg";
  cut_off_copy(whole, cut, 0.6);
  auto expect_damaged = [&](const zo_contracts::ToolError& e) {
    EXPECT_EQ(e.code, "media_error");
    EXPECT_EQ(e.message, "照片没有完整解码，文件可能不完整");
    EXPECT_NE(e.details.value_or("").find("Premature end of JPEG file"), std::string::npos) << e.to_string();
    EXPECT_NE(e.details.value_or("").find(cut.string()), std::string::npos) << e.to_string();
  };

  auto probed = b.probe(cut);
  EXPECT_FALSE(probed);
  if (!probed) expect_damaged(probed.error());

  // Imported whole, cut afterwards: as its record says (decoded here) and as another record says
  // (left to the decoder child).
  auto as_recorded = asset_of_whole;
  as_recorded.source_path = cut.string();
  auto other_record = as_recorded;
  other_record.info.rotation_degrees = 0;
  std::swap(other_record.info.width, other_record.info.height);
  for (const auto& asset : {as_recorded, other_record}) {
    SCOPED_TRACE(asset.info.rotation_degrees);
    auto done = zo_media::render::trim(b, asset, photo_clip(), {160, 160, {10, 1}}, dir.path / "clip.mp4");
    EXPECT_FALSE(done);
    if (!done) expect_damaged(done.error());
  }
}

// A copy of `whole` with three bytes in the middle of its compressed picture data set to 0xFE (all
// ones but the last bit, which no Huffman code of it begins with), none next to a 0xFF: no marker
// is made, the decoder reads on past them.
void corrupt_copy(const fs::path& whole, const fs::path& out) {
  auto bytes = zo_basics::read_file(whole);
  ASSERT_TRUE(bytes);
  std::string b = *bytes;
  const std::size_t sos = b.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  const std::size_t data = sos + 2 + ((std::size_t(std::uint8_t(b[sos + 2])) << 8) | std::uint8_t(b[sos + 3]));
  std::size_t at = (data + b.size() - 2) / 2;
  auto clear = [&](std::size_t i) {
    for (std::size_t j = i - 1; j <= i + 3; ++j)
      if (std::uint8_t(b[j]) == 0xFF) return false;
    return true;
  };
  while (at + 4 < b.size() && !clear(at)) ++at;
  ASSERT_LT(at + 4, b.size());
  for (std::size_t j = at; j < at + 3; ++j) b[j] = char(0xFE);
  write_text(out, b);
}

// The JPEG's pixels as this codec decodes them.
zo_media::CodecResult<zo_media::Pixels> decode_file(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  EXPECT_TRUE(f) << file;
  if (!f) return std::unexpected(std::string("cannot open"));
  return zo_media::decode_jpeg(f.get(), zo_media::PixelFormat::rgb, {});
}

// A JPEG with a few corrupt bytes that the decoder still reads whole ("Corrupt JPEG data" only)
// imports, renders and decodes; only one whose decode ends early is refused.
TEST(PhotoOrientation, AJpegWithAFewCorruptBytesTheDecoderReadsWholeImports) {
  TempDir dir;
  FfmpegBackend b;
  const fs::path whole = tagged_copy(dir.path, 6);
  const fs::path damaged = dir.path / "damaged.jpg";
  corrupt_copy(whole, damaged);
  // The damage shows in the picture, which is whole: every row decoded.
  auto whole_pixels = decode_file(whole);
  auto damaged_pixels = decode_file(damaged);
  ASSERT_TRUE(damaged_pixels) << damaged_pixels.error();
  ASSERT_TRUE(whole_pixels);
  EXPECT_EQ(damaged_pixels->width, whole_pixels->width);
  EXPECT_EQ(damaged_pixels->height, whole_pixels->height);
  EXPECT_NE(damaged_pixels->pixels, whole_pixels->pixels);

  auto imported = zo_media::register_with_capture(damaged.string(), b);
  ASSERT_TRUE(imported) << imported.error().to_string();
  auto asset = imported->first;
  EXPECT_EQ(asset.info.rotation_degrees, 90);
  asset.id = "asset-1";
  // Rendered as its record says (decoded here) and as another record says (left to the decoder child).
  auto other_record = asset;
  other_record.info.rotation_degrees = 0;
  std::swap(other_record.info.width, other_record.info.height);
  for (const auto& a : {asset, other_record}) {
    SCOPED_TRACE(a.info.rotation_degrees);
    auto done = zo_media::render::trim(b, a, photo_clip(), {160, 160, {10, 1}}, dir.path / "clip.mp4");
    EXPECT_TRUE(done) << done.error().to_string();
  }
  EXPECT_FALSE(decoder_frame(b, asset).empty());
}

}  // namespace
