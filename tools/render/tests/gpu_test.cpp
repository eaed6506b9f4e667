/*
 * Checks the GPU renderer's pixels against a slow CPU computation of the same picture, then its
 * fit values, alpha handling, refusals and failure state. A generated picture goes into a renderer
 * created for a fixed output size, through render or through render_frame, which also carries a
 * time. The result comes back as RGBA bytes from read_frame. Reference computes the expected bytes
 * from the same source buffer, so the comparison needs no stored images. The later tests watch
 * state that lives in one renderer between calls: the last fit, source size, frame time, picture
 * and reported error.
 */
#include "zo_render/gpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zo_render::gpu::Fit;
using zo_render::gpu::Renderer;
using zo_render::gpu::SourceFrame;

// A deterministic noisy RGBA picture; alpha 255 unless `alpha` says otherwise.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, bool varying_alpha, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Unsigned arithmetic wraps at 32 bits, which gives the same sequence on every platform. The
    // top byte is used because the low bits of such a generator repeat after short periods.
    s = s * 1664525u + 1013904223u;
    px[i] = static_cast<std::uint8_t>(s >> 24);
    // The generator has already advanced for this byte, so a given seed yields the same colours
    // whether alpha varies or not.
    if (i % 4 == 3 && !varying_alpha) px[i] = 255;
  }
  return px;
}

// The composition written straight from its definition, one output pixel at a time: the fitted
// picture where it reaches, else the 81-tap blur of the cover copy at 0.55. Coordinates in 32-bit
// floats, colours in doubles.
struct Reference {
  // Held by reference, so the pixel buffer must outlive the Reference.
  const std::vector<std::uint8_t>& src;
  std::uint32_t w, h;

  // Bilinear lookup with texel centres at half positions and edges repeated. With n = 4, c = 0.5
  // gives t = 1.5, an even mix of texels 1 and 2; c = 0 gives t = -0.5, where both indices clamp
  // to texel 0. The fraction is taken before the clamp. Both sides must be nonzero, since n - 1 is
  // unsigned.
  std::array<double, 4> sample(float u, float v) const {
    const auto axis = [](float c, std::uint32_t n, std::int64_t& i0, std::int64_t& i1, double& f) {
      const double t = static_cast<double>(c) * n - 0.5;
      const double fl = std::floor(t);
      f = t - fl;
      i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(fl), 0, n - 1);
      i1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(fl) + 1, 0, n - 1);
    };
    std::int64_t x0, x1, y0, y1;
    double fx, fy;
    axis(u, w, x0, x1, fx);
    axis(v, h, y0, y1, fy);
    const auto at = [&](std::int64_t x, std::int64_t y, int k) { return src[(y * w + x) * 4 + k] / 255.0; };
    std::array<double, 4> c{};
    for (int k = 0; k < 4; ++k) {
      const double top = at(x0, y0, k) * (1 - fx) + at(x1, y0, k) * fx;
      const double bottom = at(x0, y1, k) * (1 - fx) + at(x1, y1, k) * fx;
      c[k] = top * (1 - fy) + bottom * fy;
    }
    return c;
  }

  std::vector<std::uint8_t> render(std::uint32_t W, std::uint32_t H) const {
    // The smaller ratio makes the whole picture fit. For 96x54 into 54x96, s = 0.5625, so sx = 1,
    // sy = 30.375 / 96 = 0.31640625 and oy = 0.341796875, which leaves bands above and below.
    const float s = std::min(float(W) / float(w), float(H) / float(h));
    const float sx = float(w) * s / float(W), sy = float(h) * s / float(H);
    const float ox = (1 - sx) / 2, oy = (1 - sy) / 2;
    // Dividing by the smaller share enlarges the fit until it covers the output. With shares 1 and
    // 0.3164, cx is about 3.16 and cy is 1.
    const float m = std::min(sx, sy);
    const float cx = sx / m, cy = sy / m;
    std::vector<std::uint8_t> out(std::size_t{W} * H * 4);
    // Adding 0.5 before the cast rounds to nearest: 0.55 becomes 140.75 and is stored as 140.
    const auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        const float u = (float(x) + 0.5f) / float(W), v = (float(y) + 0.5f) / float(H);
        const float px = (u - ox) / sx, py = (v - oy) / sy;
        std::array<double, 3> rgb{};
        // The upper bounds are exclusive, so a coordinate of exactly 1 belongs to the background.
        if (px >= 0 && px < 1 && py >= 0 && py < 1) {
          const auto c = sample(px, py);
          for (int k = 0; k < 3; ++k) rgb[k] = c[k] * c[3];
        } else {
          // Centres the cover copy. With cx near 3.16, u from 0 to 1 reads only the middle of the
          // source, about 0.34 to 0.66.
          const float bx = (u - (1 - cx) / 2) / cx, by = (v - (1 - cy) / 2) / cy;
          double sum = 0;
          for (int j = -4; j <= 4; ++j) {
            for (int i = -4; i <= 4; ++i) {
              const double wt = std::exp(-(i * i + j * j) / 12.0);
              // The step is a share of the source's side, not a pixel count, so the blur reaches
              // 0.048 of the width and height whatever the size. Clamping repeats the border for
              // taps that fall outside.
              const auto c = sample(std::clamp(bx + float(i) * 0.012f, 0.0f, 1.0f),
                                    std::clamp(by + float(j) * 0.012f, 0.0f, 1.0f));
              for (int k = 0; k < 3; ++k) rgb[k] += c[k] * c[3] * wt;
              sum += wt;
            }
          }
          // The divisor sums the tap weights without alpha, so transparent taps darken the
          // background instead of dropping out.
          for (int k = 0; k < 3; ++k) rgb[k] = rgb[k] / sum * 0.55;
        }
        std::uint8_t* o = &out[(std::size_t{y} * W + x) * 4];
        for (int k = 0; k < 3; ++k) o[k] = byte(rgb[k]);
        o[3] = 255;
      }
    }
    return out;
  }
};

TEST(FrameRenderer, ComposesLikeTheDirectDefinition) {
  struct Case {
    const char* name;
    std::uint32_t w, h, W, H;
    bool varying_alpha;
  };
  const Case cases[] = {
      {"landscape into portrait: bands above and below", 96, 54, 54, 96, false},
      {"portrait into landscape: bands left and right", 40, 72, 72, 40, false},
      {"same shape, downscaled: no background", 64, 36, 32, 18, false},
      {"same size: a plain copy", 24, 16, 24, 16, false},
      {"odd sizes, upscaled", 13, 7, 30, 40, false},
      {"varying alpha: every tap weighted by its own alpha", 60, 34, 34, 60, true},
      {"varying alpha, bands left and right", 20, 36, 36, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = picture(c.w, c.h, c.varying_alpha);
    auto r = Renderer::native(c.W, c.H);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->render(src, c.w, c.h).has_value());
    auto got = r->read_frame();
    ASSERT_TRUE(got.has_value());
    const auto want = Reference{src, c.w, c.h}.render(c.W, c.H);
    // Has to stop the test on a mismatch, because the loop below indexes both buffers by the
    // length of want.
    ASSERT_EQ(got->size(), want.size());
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const int d = std::abs(int((*got)[i]) - int(want[i]));
      if (d > worst) worst = d, worst_at = i;
    }
    // One level of difference is allowed because the reference blends in doubles and rounds on its
    // own. Reporting the worst byte gives a single message per case rather than one per pixel.
    EXPECT_LE(worst, 1) << "pixel " << worst_at / 4 << " channel " << worst_at % 4;
  }
}

TEST(FrameRenderer, FitsThePictureInsideTheOutput) {
  struct Case {
    std::uint32_t w, h, W, H;
    Fit want;
  };
  // The expected fractions are exact in binary, so equality is fair: 1080 * 0.5625 / 1920 =
  // 0.31640625, and half the remainder is 0.341796875. A zero side yields the full-size fit with
  // no offset instead of a division by zero.
  const Case cases[] = {
      {1920, 1080, 1080, 1920, {1.0f, 0.31640625f, 0.0f, 0.341796875f}},
      {1920, 1080, 1920, 1080, {1.0f, 1.0f, 0.0f, 0.0f}},
      {1080, 1920, 1920, 1080, {0.31640625f, 1.0f, 0.341796875f, 0.0f}},
      {0, 1080, 1920, 1080, {1.0f, 1.0f, 0.0f, 0.0f}},
      {1920, 1080, 1920, 0, {1.0f, 1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.W << "x" << c.H);
    EXPECT_EQ(zo_render::gpu::fit(c.w, c.h, c.W, c.H), c.want);
  }
  // The renderer keeps the fit of the frame it rendered last.
  auto r = Renderer::native(108, 192);
  ASSERT_TRUE(r.has_value());
  const auto src = picture(192, 108, false);
  ASSERT_TRUE(r->render(src, 192, 108).has_value());
  EXPECT_EQ(r->current_fit(), zo_render::gpu::fit(192, 108, 108, 192));
}

TEST(FrameRenderer, TransparentPixelsInsideThePictureAreBlack) {
  // Bright colour under zero alpha: the output can be black only if colour is multiplied by alpha.
  // Source and output sizes match, so no background is involved.
  std::vector<std::uint8_t> src(8 * 6 * 4, 200);
  for (std::size_t i = 3; i < src.size(); i += 4) src[i] = 0;
  auto r = Renderer::native(8, 6);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->render(src, 8, 6).has_value());
  auto out = r->read_frame();
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < out->size(); i += 4) {
    ASSERT_EQ((*out)[i] + (*out)[i + 1] + (*out)[i + 2], 0) << "pixel " << i / 4;
    ASSERT_EQ((*out)[i + 3], 255);
  }
}

TEST(FrameRenderer, RefusesBadSizesAndKeepsItsState) {
  const std::string kMismatch = "RGBA 帧尺寸与缓冲区长度不匹配";
  struct NativeCase {
    std::uint32_t W, H;
  };
  for (const NativeCase& c : {NativeCase{0, 10}, NativeCase{10, 0}, NativeCase{8193, 2}, NativeCase{2, 8193}}) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    auto r = Renderer::native(c.W, c.H);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "render_error");
    EXPECT_EQ(r.error().message, "无法执行 GPU 画面渲染");
    EXPECT_EQ(r.error().details, "画面尺寸超出当前 GPU 支持的范围");
  }

  // A row of 1000 pixels takes 4000 bytes, not a multiple of 256, so row padding left in by the
  // readback would show in the size check below.
  auto r = Renderer::native(1000, 4);
  ASSERT_TRUE(r.has_value());
  const auto good = picture(10, 4, false);
  ASSERT_TRUE(r->render_frame(SourceFrame{good, 40'000, 10, 4}).has_value());
  const auto before = r->read_frame();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->size(), std::size_t{1000} * 4 * 4);  // rows without padding
  EXPECT_EQ(r->last_frame_time(), 40'000);

  // The length is right for 8193x1, so this case gets past the length check and meets the size
  // limit.
  const std::vector<std::uint8_t> wide(std::size_t{8193} * 4, 255);
  const std::vector<std::uint8_t> other = picture(6, 6, false);
  // The spans do not own their bytes; good, wide and other must outlive the table.
  struct BadCase {
    const char* name;
    std::span<const std::uint8_t> bytes;
    std::uint32_t w, h;
    std::string details;
  };
  // The oversized 0x80000000 x 2 case expects the mismatch text, so the length is judged before
  // the size limit. Its pixel count is 2^32, which is 0 in 32-bit arithmetic.
  const BadCase bad[] = {
      {"one byte short", std::span(good).first(good.size() - 1), 10, 4, kMismatch},
      {"zero width", good, 0, 4, kMismatch},
      {"zero height", good, 10, 0, kMismatch},
      {"sides whose product wraps", other, 0x80000000u, 2, kMismatch},
      {"wider than a texture can be", wide, 8193, 1, "源画面尺寸超出 GPU 支持的范围"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    // The time differs from the accepted frame's 40'000, so a refused call that stored it would be
    // noticed.
    auto e = r->render_frame(SourceFrame{c.bytes, 80'000, c.w, c.h});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().details, c.details);
    EXPECT_EQ(r->source_size(), (std::pair<std::uint32_t, std::uint32_t>{10, 4}));
    EXPECT_EQ(r->last_frame_time(), 40'000);
    EXPECT_EQ(r->read_frame(), before);
    // A refused frame is not a lasting failure, unlike an error passed to report_error.
    EXPECT_TRUE(r->check().has_value());
  }

  // A frame of another size replaces the per-size tables; the output follows the new frame.
  ASSERT_TRUE(r->render(other, 6, 6).has_value());
  EXPECT_EQ(r->source_size(), (std::pair<std::uint32_t, std::uint32_t>{6, 6}));
  EXPECT_NE(r->read_frame(), before);
  ASSERT_TRUE(r->render(good, 10, 4).has_value());
  // Returning to the first size must give the same bytes, which shows nothing from the 6x6 frame
  // lingers.
  EXPECT_EQ(r->read_frame(), before);
}

TEST(FrameRenderer, AFailureStaysUntilANewRenderer) {
  auto r = Renderer::native(16, 16);
  ASSERT_TRUE(r.has_value());
  const auto src = picture(16, 16, false);
  ASSERT_TRUE(r->render(src, 16, 16).has_value());
  r->report_error("GPU device lost: unplugged");
  r->report_error("GPU device lost: gone");  // the last text replaces the earlier one
  // The second round shows that returning the error does not clear it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto checked = r->check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, "render_error");
    EXPECT_EQ(checked.error().details, "GPU device lost: gone");
    auto rendered = r->render_frame(SourceFrame{src, 1, 16, 16});
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().details, "GPU device lost: gone");
    auto read = r->read_frame();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().details, "GPU device lost: gone");
  }
  // The failed renderer still exists here, so the error belongs to that one object and is not
  // shared.
  auto fresh = Renderer::native(16, 16);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->render(src, 16, 16).has_value());
}

}  // namespace
