// HEIC stills through libheif: the probe reads the header only, every picture operation shows the
// picture as libheif decodes it (orientation, crop, colour).
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_test/env.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using zo_media::render::Decoder;
using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::MediaInfo;
using zo_contracts::MediaKind;
using zo_contracts::Rational;

using zo_test::ScopedEnv;

// One row drives both sides of a test: encode_heic writes the file from the stored size and
// properties, and the shown size is what the probe and the picture operations must report.
struct Case {
  const char* name;
  int width, height;  // as stored
  heif_orientation orientation;
  bool alpha;
  bool full_range;
  heif_matrix_coefficients matrix;
  bool grid;                       // odd sizes: a grid around one tile instead of a crop box
  std::uint32_t shown_w, shown_h;  // as displayed
  bool every_operation;            // thumbnail, sampling, frame_at and proxy too, not only the decoder
};

constexpr auto k601 = heif_matrix_coefficients_ITU_R_BT_601_6;
// Quarter turns swap the shown sides, so 160x120 becomes 120x160 and 161x121 becomes 121x161;
// flips and half turns keep them. The slower operations run for one turned, one transparent and
// one odd-sized picture.
const Case kCases[] = {
    {"plain", 160, 120, heif_orientation_normal, false, true, k601, false, 160, 120, false},
    {"rotated", 160, 120, heif_orientation_rotate_90_cw, false, true, k601, false, 120, 160, true},
    {"mirrored", 160, 120, heif_orientation_flip_horizontally, false, true, k601, false, 160, 120, false},
    {"transposed", 160, 120, heif_orientation_rotate_90_cw_then_flip_horizontally, false, true, k601, false, 120, 160, false},
    {"alpha", 160, 120, heif_orientation_normal, true, true, k601, false, 160, 120, true},
    {"limited range", 160, 120, heif_orientation_normal, false, false, k601, false, 160, 120, false},
    {"BT.709", 160, 120, heif_orientation_rotate_180, false, true, heif_matrix_coefficients_ITU_R_BT_709_5, false, 160,
     120, false},
    {"odd size, cropped", 161, 121, heif_orientation_rotate_270_cw, false, true, k601, false, 121, 161, true},
    {"odd size, grid", 161, 121, heif_orientation_normal, false, true, k601, true, 161, 121, false},
};

// Wraps a C release function as a unique_ptr deleter. The function is a template argument, so the
// deleter holds no state. T is const where libheif's release function takes a const pointer.
template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using Ctx = std::unique_ptr<heif_context, Del<heif_context, heif_context_free>>;
using Img = std::unique_ptr<heif_image, Del<const heif_image, heif_image_release>>;

// Encodes a smooth colour pattern with the case's orientation, alpha and colour description; the
// failing step's message, empty on success.
std::string encode_heic(const fs::path& out, const Case& c) {
  // heif_error is returned by value; each call below keeps it in the if's own scope so that its
  // message can be returned.
  auto failed = [](heif_error e) { return e.code != heif_error_Ok; };
  Ctx ctx(heif_context_alloc());
  heif_encoder* enc = nullptr;
  if (heif_error e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &enc); failed(e))
    return e.message;
  // Ownership is taken only after the call succeeded. Being declared after ctx, the encoder is
  // released before the context.
  std::unique_ptr<heif_encoder, Del<heif_encoder, heif_encoder_release>> encoder(enc);
  if (heif_error e = heif_encoder_set_lossy_quality(enc, 90); failed(e)) return e.message;
  heif_image* raw = nullptr;
  if (heif_error e = heif_image_create(c.width, c.height, heif_colorspace_RGB,
                                       c.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw);
      failed(e))
    return e.message;
  Img img(raw);
  if (heif_error e = heif_image_add_plane(raw, heif_channel_interleaved, c.width, c.height, 8); failed(e))
    return e.message;
  // libheif chooses the stride, which may be larger than width times step, so rows are addressed
  // through it.
  int stride = 0;
  std::uint8_t* px = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  const int step = c.alpha ? 4 : 3;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      std::uint8_t* p = px + y * stride + x * step;
      // Red changes only with x and green only with y, so a wrong turn or flip moves the colours
      // visibly. At 160x120 red runs from 30 to 228, green from 220 down to 42 and blue from 60 to
      // 179, all without wrapping. The slow gradients also keep the loss from HEVC compression
      // small.
      p[0] = static_cast<std::uint8_t>(30 + x * 200 / c.width);
      p[1] = static_cast<std::uint8_t>(220 - y * 180 / c.height);
      p[2] = static_cast<std::uint8_t>(60 + (x + y) * 120 / (c.width + c.height));
      // Falls from 255 to 156 across a 160-pixel row, so alpha varies but no pixel becomes fully
      // transparent.
      if (c.alpha) p[3] = static_cast<std::uint8_t>(255 - x * 100 / c.width);
    }
  }
  std::unique_ptr<heif_color_profile_nclx, Del<heif_color_profile_nclx, heif_nclx_color_profile_free>> nclx(
      heif_nclx_color_profile_alloc());
  // Only the matrix and the range come from the row; the other fields stay as libheif's allocator
  // set them.
  nclx->matrix_coefficients = c.matrix;
  nclx->full_range_flag = c.full_range;
  if (heif_error e = heif_image_set_nclx_color_profile(raw, nclx.get()); failed(e)) return e.message;
  std::unique_ptr<heif_encoding_options, Del<heif_encoding_options, heif_encoding_options_free>> opts(
      heif_encoding_options_alloc());
  // The pixels are handed over in stored order and the orientation is recorded beside them, which
  // is why the stored and shown sizes in a row can differ.
  opts->image_orientation = c.orientation;
  opts->macOS_compatibility_workaround = c.grid;
  // The options only point at the profile. nclx is declared before opts and so outlives it and the
  // encode call.
  opts->output_nclx_profile = nclx.get();
  opts->macOS_compatibility_workaround_no_nclx_profile = 0;  // write the colour box
  // No handle to the new image is asked for; the context keeps it for the write that follows.
  if (heif_error e = heif_context_encode_image(ctx.get(), raw, enc, opts.get(), nullptr); failed(e)) return e.message;
  if (heif_error e = heif_context_write_to_file(ctx.get(), out.c_str()); failed(e)) return e.message;
  return {};
}

// The encoder runs in a child: x265 keeps allocations past its release, which would fail the leak
// check of this process.
void make_heic(const fs::path& out, const Case& c) {
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  // The child must not return into the test runner, or the remaining tests would run twice. _exit
  // also skips the exit handlers and buffers inherited from the parent; the message still gets out
  // because stderr is unbuffered.
  if (pid == 0) {
    std::string error = encode_heic(out, c);
    if (!error.empty()) std::fprintf(stderr, "encoding %s: %s\n", c.name, error.c_str());
    ::_exit(error.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED comes first because the exit status means something only after a normal exit; an
  // encoder killed by a signal fails here too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "encoding " << c.name << " failed";
}

// The picture as libheif converts it to RGBA, row by row.
std::vector<std::uint8_t> libheif_rgba(const fs::path& file) {
  Ctx ctx(heif_context_alloc());
  std::vector<std::uint8_t> out;
  if (heif_context_read_from_file(ctx.get(), file.c_str(), nullptr).code != heif_error_Ok) return out;
  heif_image_handle* h = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &h).code != heif_error_Ok) return out;
  std::unique_ptr<heif_image_handle, Del<const heif_image_handle, heif_image_handle_release>> handle(h);
  heif_image* raw = nullptr;
  // With no options given, libheif applies the stored turn, flip and crop while decoding, so the
  // width and height read below are the shown ones.
  if (heif_decode_image(h, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code != heif_error_Ok)
    return out;
  Img img(raw);
  int stride = 0;
  const std::uint8_t* px = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  int w = heif_image_get_width(raw, heif_channel_interleaved);
  int rows = heif_image_get_height(raw, heif_channel_interleaved);
  // Copies w * 4 bytes of each row and leaves out the padding up to the stride, giving the packed
  // layout the frame is compared with.
  for (int y = 0; y < rows; ++y) out.insert(out.end(), px + y * stride, px + y * stride + w * 4);
  return out;
}

// Mean absolute difference per byte: {10, 20} against {12, 20} gives 1.0. The loop runs over a's
// length, so b must be at least as long; the caller asserts equal sizes first.
double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// The shown size of a picture file.
std::pair<std::uint32_t, std::uint32_t> size_of(const FfmpegBackend& b, const fs::path& p) {
  // On failure the test is marked failed and 0x0 is returned, so the caller's size checks still
  // have values to work on.
  auto info = b.probe(p);
  EXPECT_TRUE(info) << info.error().to_string();
  return info ? std::pair{info->width, info->height} : std::pair{0u, 0u};
}

// The complete probe result expected for a still. It is compared as a whole, so fields not set
// here must keep their defaults in the probe's answer too.
MediaInfo shown_still(std::uint32_t w, std::uint32_t h) {
  MediaInfo info;
  info.kind = MediaKind::image;
  info.duration_us = 0;
  info.width = w;
  info.height = h;
  info.rotation_degrees = 0;  // the orientation is applied in the decode
  info.video_codec = "hevc";
  info.frame_rate = Rational{25, 1};
  info.time_base = Rational{1, 25};
  info.probe_rule = zo_media::kProbeRule;
  return info;
}

TEST(Heic, ProbeReadsTheShownSizeWithoutATemporaryPicture) {
  TempDir dir;
  // No temporary folder can be made: a probe that decodes the picture fails.
  const fs::path no_temp = dir.path / "no-temp";
  FfmpegBackend b;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Upper-case extension here, lower-case in the next test, so both spellings are covered.
    fs::path file = dir.path / (std::string(c.name) + ".HEIC");
    ASSERT_NO_FATAL_FAILURE(make_heic(file, c));
    // Set after the file is encoded and only for this turn of the loop, so that just the probe
    // runs with the unusable folder.
    ScopedEnv tmp("TMPDIR", no_temp.string());
    auto info = b.probe(file);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(*info, shown_still(c.shown_w, c.shown_h));
    EXPECT_FALSE(fs::exists(no_temp));
  }
  // The extension alone does not make a picture: text under a .heic name must end in the probe's
  // ordinary error.
  write_text(dir.path / "broken.heic", "not a picture");
  auto bad = b.probe(dir.path / "broken.heic");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "media_error");
  EXPECT_EQ(bad.error().message, "ffprobe 执行失败");
}

TEST(Heic, EveryPictureOperationShowsThePictureAsLibheifDecodesIt) {
  TempDir dir;
  FfmpegBackend b;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path / (std::string(c.name) + ".heic");
    ASSERT_NO_FATAL_FAILURE(make_heic(file, c));
    MediaAsset a;
    a.id = "still";
    a.source_path = file.string();
    auto info = b.probe(file);
    ASSERT_TRUE(info) << info.error().to_string();
    a.info = *info;
    // Tells which side is the longer one, so the checks below serve upright and wide pictures
    // alike.
    const bool wide = c.shown_w > c.shown_h;

    auto d = Decoder::open(b, a, 0, 0);
    ASSERT_TRUE(d) << d.error().to_string();
    auto frame = d->next_frame();
    // Two levels: the result may hold an error, or succeed without a frame. Both are ruled out
    // before the pixels are read.
    ASSERT_TRUE(frame && *frame) << (frame ? "no frame" : frame.error().to_string());
    auto expected = libheif_rgba(file);
    ASSERT_EQ((*frame)->pixels.size(), expected.size());
    // Conversion rounding only: a wrong orientation, range or matrix is far off.
    EXPECT_LT(mean_difference((*frame)->pixels, expected), 2.0);
    if (!c.every_operation) continue;

    // Nothing here creates the folder named after the case, so the operation has to make it
    // itself.
    ASSERT_TRUE(b.thumbnail(file, dir.path / c.name / "thumb.jpg"));
    auto [tw, th] = size_of(b, dir.path / c.name / "thumb.jpg");
    // The longer side becomes 480 even though these pictures are smaller, so a thumbnail is also
    // enlarged.
    EXPECT_EQ(wide ? tw : th, 480u);
    EXPECT_EQ(tw > th, wide);

    zo_contracts::SampleRequest req;
    req.interval_us = 1000000;
    req.max_width = 80;
    req.max_height = 80;
    auto samples = b.sample_frames(a, req, dir.path / c.name / "frames");
    ASSERT_TRUE(samples) << samples.error().to_string();
    // A still yields a single sample whatever the interval; its longer side fills the 80x80 box.
    ASSERT_EQ(samples->size(), 1u);
    EXPECT_EQ(wide ? samples->front().width : samples->front().height, 80u);
    EXPECT_EQ(samples->front().width > samples->front().height, wide);

    ASSERT_TRUE(b.frame_at(a, 0, 100, dir.path / c.name / "frame.jpg"));
    auto [fw, fh] = size_of(b, dir.path / c.name / "frame.jpg");
    // Here 100 is the width even for an upright picture, whose height then comes out larger than
    // 100.
    EXPECT_EQ(fw, 100u);
    EXPECT_EQ(fw > fh, wide);

    auto proxy = b.create_proxy(a, dir.path / c.name / "proxy.png");
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    // The proxy keeps the full shown size, odd sides included: 121x161 is not rounded to even
    // numbers.
    EXPECT_EQ(size_of(b, dir.path / c.name / "proxy.png"), (std::pair{c.shown_w, c.shown_h}));
  }
}

}  // namespace
