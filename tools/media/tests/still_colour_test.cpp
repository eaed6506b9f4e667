// Photos shown in the colour their file states: patches of known values written with a Display P3
// or Adobe RGB profile (JPEG APP2, PNG iCCP, WebP ICCP, TIFF ICC tag, HEIC colr), or a HEIC colour box naming P3
// primaries, come out of every path that decodes a still (export, the decoder, the in-process JPEG decode, thumbnail,
// sample, single frame, proxy) within a few levels of the profile's own conversion to sRGB; an sRGB profile and no
// profile leave the values as they are. The quality analysis measures a photo as it is shown.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/render_still.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::RenderProfile;
using zo_media::FfmpegBackend;

using Rgb = std::array<int, 3>;

// Eight patches side by side, each 48 × 96: saturated colours (where wide gamuts part from sRGB
// most), grey, a skin tone, a dark one.
constexpr std::array<Rgb, 8> kPatches = {{{230, 20, 20},
                                          {20, 210, 40},
                                          {30, 40, 230},
                                          {128, 128, 128},
                                          {240, 220, 20},
                                          {220, 150, 110},
                                          {20, 200, 220},
                                          {60, 40, 50}}};
constexpr std::uint32_t kSide = 48, kWidth = kSide * 8, kHeight = 96;
// Levels a patch may be off in any channel: the photo's own codec, 4:2:0, the outputs' encoders
// and the 3D table's interpolation. A profile ignored is off by 20 to 90.
constexpr int kLevels = 8;

// --- profiles, made with Little CMS from their primaries -----------------------------------------

struct ProfileDel {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileDel>;

Profile rgb_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile p(cmsCreateRGBProfile(&d65, &primaries, curves));
  cmsFreeToneCurve(curve);
  return p;
}
cmsToneCurve* srgb_curve() {
  const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}
Profile display_p3() { return rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, srgb_curve()); }
Profile adobe_rgb() {
  return rgb_profile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, cmsBuildGamma(nullptr, 563.0 / 256.0));
}
Profile srgb() { return Profile(cmsCreate_sRGBProfile()); }

std::vector<std::uint8_t> bytes_of(void* profile) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(profile, nullptr, &n);
  std::vector<std::uint8_t> out(n);
  cmsSaveProfileToMem(profile, out.data(), &n);
  return out;
}

// The profile's own answer: the patch values converted to sRGB, relative colorimetric.
std::vector<Rgb> converted(void* from) {
  Profile to = srgb();
  cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to.get(), TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  std::vector<Rgb> out;
  for (const Rgb& p : kPatches) {
    const std::uint8_t in[3] = {std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2])};
    std::uint8_t o[3];
    cmsDoTransform(t, in, o, 1);
    out.push_back({o[0], o[1], o[2]});
  }
  cmsDeleteTransform(t);
  return out;
}

// --- fixtures ----------------------------------------------------------------------------------

std::vector<std::uint8_t> patch_pixels(const std::vector<Rgb>& patches = {kPatches.begin(), kPatches.end()}) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) px.push_back(std::uint8_t(patches[x / kSide][c]));
  return px;
}

std::string encoded_patches(bool jpeg, const std::vector<Rgb>& patches = {kPatches.begin(), kPatches.end()}) {
  const auto px = patch_pixels(patches);
  const zo_media::PixelRows rows{px.data(), kWidth * 3, kWidth, kHeight, zo_media::PixelFormat::rgb};
  auto bytes = zo_media::encoded(
      [&](std::FILE* f) { return jpeg ? zo_media::encode_jpeg(f, rows, 95) : zo_media::encode_png(f, rows); });
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(p.c_str(), "wb"), &std::fclose);
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A JPEG with the profile in APP2 segments right after its start, in chunks of at most 60000 bytes
// (so a profile may take several), as cameras write it; after `metadata` bytes (about) of XMP's
// extension segments (APP1, 32 KB each) when asked, as an editor writes a long history.
std::string jpeg_with(const std::vector<std::uint8_t>& icc, std::size_t metadata = 0) {
  const std::string plain = encoded_patches(true);
  std::string segments;
  static constexpr char kXmpExtension[] = "http://ns.adobe.com/xmp/extension/";  // with its zero
  while (segments.size() < metadata) {
    constexpr std::size_t kSegment = 32'000;
    segments += std::string("\xFF\xE1", 2) + char(kSegment >> 8) + char(kSegment & 0xFF) +
                std::string(kXmpExtension, sizeof kXmpExtension) +
                std::string(kSegment - 2 - sizeof kXmpExtension, 'x');
  }
  const std::size_t step = 60000, n = (icc.size() + step - 1) / step;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = std::min(step, icc.size() - i * step);
    const std::size_t seg = 2 + 12 + 2 + len;
    segments += std::string("\xFF\xE2", 2) + char(seg >> 8) + char(seg & 0xFF) + std::string("ICC_PROFILE\0", 12) +
                char(i + 1) + char(n) + std::string(icc.begin() + long(i * step), icc.begin() + long(i * step + len));
  }
  return plain.substr(0, 2) + segments + plain.substr(2);
}

// A PNG with an iCCP chunk right after its header chunk.
std::string png_with(const std::vector<std::uint8_t>& icc) {
  const std::string plain = encoded_patches(false);
  uLongf size = compressBound(uLong(icc.size()));
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, icc.data(), uLong(icc.size())), Z_OK);
  packed.resize(size);
  const std::string body = std::string("iCCP") + std::string("photo\0\0", 7) + packed;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  // Signature (8) and IHDR (4 + 4 + 13 + 4).
  return plain.substr(0, 33) + be32(std::uint32_t(body.size() - 4)) + body + be32(std::uint32_t(crc)) +
         plain.substr(33);
}

std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le24(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16)}; }

// A lossless WebP of the patches (ffmpeg's libwebp); with a profile, in the extended form: a VP8X
// header naming the ICCP chunk that follows it, then the picture.
void make_webp(const fs::path& out, const fs::path& png, const std::vector<std::uint8_t>& icc) {
  ASSERT_NO_FATAL_FAILURE(write_file(png, encoded_patches(false)));
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -i {} -c:v libwebp -lossless 1 {}", quote(png), quote(out)));
  fs::remove(png);
  if (icc.empty()) return;
  const std::string plain = read_text(out);
  ASSERT_GT(plain.size(), 12u);
  std::string chunks = "VP8X" + le32(10) + std::string(1, '\x20') + std::string(3, '\0') + le24(kWidth - 1) +
                       le24(kHeight - 1) + "ICCP" + le32(std::uint32_t(icc.size())) +
                       std::string(icc.begin(), icc.end());
  if (icc.size() % 2) chunks += '\0';
  chunks += plain.substr(12);
  ASSERT_NO_FATAL_FAILURE(write_file(out, "RIFF" + le32(std::uint32_t(chunks.size() + 4)) + "WEBP" + chunks));
}

std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }

// An uncompressed little-endian RGB TIFF of the patches in one strip, with the profile in its ICC
// tag when there is one.
std::string tiff_with(const std::vector<std::uint8_t>& icc) {
  const auto px = patch_pixels();
  struct Entry {
    std::uint32_t tag, type, count, value;
  };
  const std::uint32_t entries = icc.empty() ? 10 : 11;
  const std::uint32_t ifd_end = 8 + 2 + entries * 12 + 4;
  const std::uint32_t bits_at = ifd_end, icc_at = bits_at + 6, pixels_at = icc_at + std::uint32_t(icc.size());
  std::vector<Entry> tags = {{256, 4, 1, kWidth}, {257, 4, 1, kHeight}, {258, 3, 3, bits_at},
                             {259, 3, 1, 1},      {262, 3, 1, 2},       {273, 4, 1, pixels_at},
                             {277, 3, 1, 3},      {278, 4, 1, kHeight}, {279, 4, 1, std::uint32_t(px.size())},
                             {284, 3, 1, 1}};
  if (!icc.empty()) tags.push_back({34675, 7, std::uint32_t(icc.size()), icc_at});
  std::string out = std::string("II*\0", 4) + le32(8) + le16(entries);
  for (const Entry& e : tags)
    out += le16(e.tag) + le16(e.type) + le32(e.count) +
           (e.type == 3 && e.count == 1 ? le16(e.value) + le16(0) : le32(e.value));
  out +=
      le32(0) + le16(8) + le16(8) + le16(8) + std::string(icc.begin(), icc.end()) + std::string(px.begin(), px.end());
  return out;
}

template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};

// A HEIC of the patches with a profile, or with a colour box naming primaries (H.273 codes) and
// the sRGB curve; the failing step's message, empty on success.
std::string encode_heic(const fs::path& out, const std::vector<std::uint8_t>& icc, int primaries) {
  auto failed = [](heif_error e) { return e.code != heif_error_Ok; };
  std::unique_ptr<heif_context, Del<heif_context, heif_context_free>> ctx(heif_context_alloc());
  heif_encoder* enc = nullptr;
  if (heif_error e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &enc); failed(e))
    return e.message;
  std::unique_ptr<heif_encoder, Del<heif_encoder, heif_encoder_release>> encoder(enc);
  if (heif_error e = heif_encoder_set_lossy_quality(enc, 95); failed(e)) return e.message;
  heif_image* raw = nullptr;
  if (heif_error e =
          heif_image_create(int(kWidth), int(kHeight), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw);
      failed(e))
    return e.message;
  std::unique_ptr<heif_image, Del<const heif_image, heif_image_release>> img(raw);
  if (heif_error e = heif_image_add_plane(raw, heif_channel_interleaved, int(kWidth), int(kHeight), 8); failed(e))
    return e.message;
  int stride = 0;
  std::uint8_t* px = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  const auto pixels = patch_pixels();
  for (std::uint32_t y = 0; y < kHeight; ++y) std::copy_n(pixels.data() + y * kWidth * 3, kWidth * 3, px + y * stride);
  std::unique_ptr<heif_color_profile_nclx, Del<heif_color_profile_nclx, heif_nclx_color_profile_free>> nclx(
      heif_nclx_color_profile_alloc());
  nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
  nclx->full_range_flag = 1;
  nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
  if (heif_error e = heif_nclx_color_profile_set_color_primaries(nclx.get(), std::uint16_t(primaries)); failed(e))
    return e.message;
  if (!icc.empty()) {
    if (heif_error e = heif_image_set_raw_color_profile(raw, "prof", icc.data(), icc.size()); failed(e))
      return e.message;
  } else if (heif_error e = heif_image_set_nclx_color_profile(raw, nclx.get()); failed(e)) {
    return e.message;
  }
  std::unique_ptr<heif_encoding_options, Del<heif_encoding_options, heif_encoding_options_free>> opts(
      heif_encoding_options_alloc());
  opts->output_nclx_profile = nclx.get();
  opts->macOS_compatibility_workaround_no_nclx_profile = 0;
  if (heif_error e = heif_context_encode_image(ctx.get(), raw, enc, opts.get(), nullptr); failed(e)) return e.message;
  if (heif_error e = heif_context_write_to_file(ctx.get(), out.c_str()); failed(e)) return e.message;
  return {};
}

// In a child: x265 keeps allocations past its release, which would fail the leak check here.
void make_heic(const fs::path& out, const std::vector<std::uint8_t>& icc, int primaries) {
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::string error = encode_heic(out, icc, primaries);
    if (!error.empty()) std::fprintf(stderr, "encoding %s: %s\n", out.c_str(), error.c_str());
    ::_exit(error.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "encoding " << out;
}

// --- reading the outputs as a viewer does ------------------------------------------------------

// The mean of the middle half of each patch of interleaved pixels, `step` bytes a pixel.
std::vector<Rgb> patches_of(const std::uint8_t* px, std::size_t w, std::size_t h, std::size_t step) {
  std::vector<Rgb> shown;
  for (std::size_t k = 0; k < kPatches.size(); ++k) {
    const std::size_t x0 = w * (4 * k + 1) / 32, x1 = w * (4 * k + 3) / 32;
    const std::size_t y0 = h / 4, y1 = h * 3 / 4;
    std::array<double, 3> sum{};
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += px[(y * w + x) * step + c];
    const double n = double((y1 - y0) * (x1 - x0));
    shown.push_back({int(sum[0] / n + 0.5), int(sum[1] / n + 0.5), int(sum[2] / n + 0.5)});
  }
  return shown;
}

// A picture file's first frame as a player shows it: a video by its tags (the outputs name
// theirs), a JPEG as full-range BT.601, RGB as it is. `boxed`: the photo lies in the middle of a
// wider frame, its bars cut off first.
std::vector<Rgb> shown_patches(const fs::path& file, const fs::path& raw, bool boxed = false) {
  zo_basics::Command probe("ffprobe",
                           {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,pix_fmt,color_space,color_range", "-of", "json"});
  probe.arg(file.string());
  auto probed = zo_media::run_tool(probe, "ffprobe");
  EXPECT_TRUE(probed) << probed.error().to_string();
  if (!probed) return {};
  auto root = zo_contracts::json::parse_value(probed->stdout_bytes);
  const auto& s = root->find("streams")->as_array().front();
  auto text = [&](std::string_view k) {
    const auto* v = s.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const auto w = std::size_t(s.find("width")->as_u64()), h = std::size_t(s.find("height")->as_u64());
  const std::string pix = text("pix_fmt"), space = text("color_space"), range = text("color_range");
  std::string reading = "format=rgb24";
  if (!pix.starts_with("rgb") && !pix.starts_with("pal")) {
    const bool jpeg = text("codec_name") == "mjpeg";
    const std::string matrix = space == "bt709" ? "bt709" : "bt601";
    reading = fmt::format("scale=in_color_matrix={}:in_range={},format=rgb24", matrix,
                          jpeg || pix.starts_with("yuvj") ? "pc"
                          : range == "pc"                 ? "pc"
                                                          : "tv");
  }
  if (boxed) reading += fmt::format(",crop=iw:trunc(iw*{}/{})", kHeight, kWidth);
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", file.string(), "-vf",
                                    reading, "-frames:v", "1", "-f", "rawvideo", raw.string()});
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  const std::string bytes = read_text(raw);
  fs::remove(raw);
  const std::size_t shown_h = boxed ? w * kHeight / kWidth : h;
  if (!out || bytes.size() != w * shown_h * 3) return {};
  return patches_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), w, shown_h, 3);
}

// Each patch within kLevels of the expected values; the largest distance is returned.
int expect_near(const std::vector<Rgb>& shown, const std::vector<Rgb>& expected, std::string_view path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(shown.size(), expected.size());
  if (shown.size() != expected.size()) return 255;
  int worst = 0;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      const int off = std::abs(shown[k][c] - expected[k][c]);
      worst = std::max(worst, off);
      EXPECT_LE(off, kLevels) << "patch " << k << " channel " << c << ": " << shown[k][c] << " for " << expected[k][c];
    }
  }
  return worst;
}

struct Row {
  std::string name;
  std::string file;
  enum class Kind { jpeg, png, webp, tiff, heic } kind;
  Profile profile;    // the profile embedded; none for the untagged control and the nclx HEIC
  int primaries = 1;  // a HEIC colour box's primaries (H.273)
  Profile says;       // what the file states, for the expected values
  std::size_t metadata = 0;  // bytes of a JPEG's metadata segments before its profile
};

std::vector<Row> rows() {
  std::vector<Row> r;
  using K = Row::Kind;
  r.push_back({"Display P3 JPEG", "p3.jpg", K::jpeg, display_p3(), 1, display_p3()});
  r.push_back({"Display P3 JPEG after 3.5 MB of metadata", "p3-metadata.jpg", K::jpeg, display_p3(), 1, display_p3(),
               3'500'000});
  r.push_back({"Adobe RGB JPEG", "adobe.jpg", K::jpeg, adobe_rgb(), 1, adobe_rgb()});
  r.push_back({"sRGB JPEG (control)", "srgb.jpg", K::jpeg, srgb(), 1, srgb()});
  r.push_back({"JPEG without a profile (control)", "plain.jpg", K::jpeg, nullptr, 1, srgb()});
  r.push_back({"Display P3 PNG", "p3.png", K::png, display_p3(), 1, display_p3()});
  r.push_back({"Adobe RGB PNG", "adobe.png", K::png, adobe_rgb(), 1, adobe_rgb()});
  r.push_back({"sRGB PNG (control)", "srgb.png", K::png, srgb(), 1, srgb()});
  r.push_back({"PNG without a profile (control)", "plain.png", K::png, nullptr, 1, srgb()});
  r.push_back({"Display P3 WebP", "p3.webp", K::webp, display_p3(), 1, display_p3()});
  r.push_back({"WebP without a profile (control)", "plain.webp", K::webp, nullptr, 1, srgb()});
  r.push_back({"Adobe RGB TIFF", "adobe.tif", K::tiff, adobe_rgb(), 1, adobe_rgb()});
  r.push_back({"TIFF without a profile (control)", "plain.tif", K::tiff, nullptr, 1, srgb()});
  r.push_back({"Display P3 HEIC (profile)", "p3.heic", K::heic, display_p3(), 1, display_p3()});
  r.push_back({"Adobe RGB HEIC (profile)", "adobe.heic", K::heic, adobe_rgb(), 1, adobe_rgb()});
  r.push_back({"P3 HEIC (colour box primaries)", "p3-nclx.heic", K::heic, nullptr, 12, display_p3()});
  r.push_back({"HEIC with BT.709 primaries (control)", "plain.heic", K::heic, nullptr, 1, srgb()});
  return r;
}

TEST(StillColour, EveryStillPathShowsThePhotoInItsOwnProfile) {
  TempDir dir;
  FfmpegBackend backend;
  const RenderProfile project{640, 360, {30, 1}};
  const fs::path raw = dir.path / "frame.raw";
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.file;
    const std::vector<std::uint8_t> icc = row.profile ? bytes_of(row.profile.get()) : std::vector<std::uint8_t>();
    if (row.kind == Row::Kind::jpeg) {
      ASSERT_NO_FATAL_FAILURE(write_file(file, jpeg_with(icc, row.metadata)));
    } else if (row.kind == Row::Kind::png) {
      ASSERT_NO_FATAL_FAILURE(write_file(file, png_with(icc)));
    } else if (row.kind == Row::Kind::tiff) {
      ASSERT_NO_FATAL_FAILURE(write_file(file, tiff_with(icc)));
    } else if (row.kind == Row::Kind::webp) {
      ASSERT_NO_FATAL_FAILURE(make_webp(file, dir.path / "webp-source.png", icc));
    } else {
      ASSERT_NO_FATAL_FAILURE(make_heic(file, icc, row.primaries));
    }
    const std::vector<Rgb> expected = converted(row.says.get());
    const auto asset = probed_asset(backend, file);
    int worst = 0;

    // Export: a clip of the photo (a JPEG decoded in this process, other stills by the decoder).
    const fs::path exported = dir.path / (row.file + ".mp4");
    zo_contracts::Clip clip = video_clip(0, 0);
    clip.image_duration_us = 200'000;
    auto done = zo_media::render::trim(backend, asset, clip, project, exported);
    ASSERT_TRUE(done) << done.error().to_string();
    worst = std::max(worst, expect_near(shown_patches(exported, raw, true), expected, "export"));

    // The decoder child, which takes every still the in-process decode does not.
    auto decoder = zo_media::render::Decoder::open(backend, asset, 0, 0);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    auto frame = decoder->next_frame();
    ASSERT_TRUE(frame && *frame) << (frame ? "no frame" : frame.error().to_string());
    worst = std::max(worst, expect_near(patches_of((*frame)->pixels.data(), (*frame)->width, (*frame)->height, 4),
                                        expected, "decoder"));
    if (row.kind == Row::Kind::jpeg) {
      auto still = zo_media::render::decoded_still(asset, {kWidth, kHeight});
      ASSERT_TRUE(still && *still);
      worst = std::max(worst, expect_near(patches_of((*still)->pixels.data(), (*still)->width, (*still)->height, 4),
                                          expected, "decoded in this process"));
    }

    const fs::path thumbnail = dir.path / (row.file + "-thumb.jpg");
    ASSERT_TRUE(backend.thumbnail(file, thumbnail));
    worst = std::max(worst, expect_near(shown_patches(thumbnail, raw), expected, "thumbnail"));

    zo_contracts::SampleRequest req;
    req.interval_us = 1'000'000;
    req.max_width = kWidth;
    req.max_height = kHeight;
    auto samples = backend.sample_frames(asset, req, dir.path / (row.file + "-frames"));
    ASSERT_TRUE(samples) << samples.error().to_string();
    ASSERT_EQ(samples->size(), 1u);
    worst = std::max(worst, expect_near(shown_patches(samples->front().image_path, raw), expected, "sample"));

    const fs::path single = dir.path / (row.file + "-frame.jpg");
    ASSERT_TRUE(backend.frame_at(asset, 0, kWidth, single));
    worst = std::max(worst, expect_near(shown_patches(single, raw), expected, "frame at a time"));

    const fs::path proxy = dir.path / (row.file + "-proxy.png");
    auto made = backend.create_proxy(asset, proxy);
    ASSERT_TRUE(made) << made.error().to_string();
    worst = std::max(worst, expect_near(shown_patches(proxy, raw), expected, "proxy"));

    int moved = 0;
    for (std::size_t k = 0; k < kPatches.size(); ++k)
      for (int c = 0; c < 3; ++c) moved = std::max(moved, std::abs(expected[k][c] - kPatches[k][c]));
    // The pictures written from a converted photo hold sRGB and state no profile, so a viewer
    // converts nothing again (an sRGB photo's profile may stay: it says what they hold).
    for (const fs::path& out : {thumbnail, single, proxy, fs::path(samples->front().image_path)}) {
      if (moved == 0) break;
      zo_basics::Command cmd("ffprobe", {"-v", "error", "-show_frames", "-read_intervals", "%+#1", "-of", "json"});
      cmd.arg(out.string());
      auto frames = zo_media::run_tool(cmd, "ffprobe");
      ASSERT_TRUE(frames);
      EXPECT_EQ(frames->stdout_bytes.find("ICC"), std::string::npos) << out.filename();
    }
    std::cout << "[ colour   ] " << row.name << ": the profile moves patches by up to " << moved
              << " levels; shown within " << worst << "\n";
  }
}

// The quality analysis's picture statistics of a profiled photo are those of an untagged PNG that
// holds the profile's own conversion of its values.
TEST(StillColour, QualityAnalysisMeasuresThePhotoAsShown) {
  TempDir dir;
  FfmpegBackend backend;
  auto stats = [&](const fs::path& file) {
    auto metadata = zo_media::analysis::video_metadata(backend, probed_asset(backend, file), "signalstats", {});
    EXPECT_TRUE(metadata) << metadata.error().to_string();
    std::map<std::string, double> out;
    if (!metadata || metadata->points.empty()) return out;
    for (const auto& [key, value] : metadata->points.front().values) {
      for (std::string_view name : {"YAVG", "UAVG", "VAVG", "SATAVG"})
        if (key.ends_with(name)) out[std::string(name)] = value;
    }
    return out;
  };
  struct Case {
    std::string name, file;
    Profile profile;
    Row::Kind kind;
    int primaries;
  };
  const Case cases[] = {{"Display P3 JPEG", "p3.jpg", display_p3(), Row::Kind::jpeg, 1},
                        {"Adobe RGB PNG", "adobe.png", adobe_rgb(), Row::Kind::png, 1},
                        {"P3 HEIC (colour box primaries)", "p3.heic", nullptr, Row::Kind::heic, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / c.file;
    if (c.kind == Row::Kind::jpeg) {
      ASSERT_NO_FATAL_FAILURE(write_file(file, jpeg_with(bytes_of(c.profile.get()))));
    } else if (c.kind == Row::Kind::png) {
      ASSERT_NO_FATAL_FAILURE(write_file(file, png_with(bytes_of(c.profile.get()))));
    } else {
      ASSERT_NO_FATAL_FAILURE(make_heic(file, {}, c.primaries));
    }
    const fs::path shown = dir.path / (c.file + "-as-shown.png");
    ASSERT_NO_FATAL_FAILURE(
        write_file(shown, encoded_patches(false, converted(c.profile ? c.profile.get() : display_p3().get()))));
    const auto got = stats(file), want = stats(shown);
    ASSERT_EQ(want.size(), 4u);
    for (const auto& [name, value] : want) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_NEAR(got.at(name), value, 1.5) << name;
    }
  }
}

}  // namespace
