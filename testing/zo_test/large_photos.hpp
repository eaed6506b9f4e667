#pragma once
// Pictures larger than the frame renderer takes on a side (a phone panorama, a 108 MP photo), made
// at test time from colour bars scaled up, so they are quick to make and small on disk; and the
// check that a clip shows such a picture fitted into its frame over the blurred fill.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "zo_test/lavfi_clips.hpp"

namespace zo_test::media {

// Colour bars of `w` × `h` made at a hundredth of the size and scaled up without smoothing, as a
// picture file of the name's format ("-frames:v" `frames`, 10 a second where that is a video).
inline void make_large_picture(const fs::path& out, int w, int h, const std::string& extra = "-frames:v 1 -update 1") {
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i smptebars=size=" + std::to_string(w / 100) + "x" +
     std::to_string(h / 100) + ":rate=10,scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=neighbor " +
     extra + " " + quote(out));
}

ZO_MEDIA_FIXTURE(fx_panorama_jpeg, "panorama.jpg",
                 make_large_picture(out, 16000, 3000, "-pix_fmt yuvj420p -frames:v 1 -update 1"))
ZO_MEDIA_FIXTURE(fx_large_jpeg, "large.jpg",
                 make_large_picture(out, 12000, 9000, "-pix_fmt yuvj420p -frames:v 1 -update 1"))
ZO_MEDIA_FIXTURE(fx_panorama_png, "panorama.png",
                 make_large_picture(out, 16000, 3000, "-pix_fmt rgb24 -compression_level 1 -frames:v 1 -update 1"))
// HEVC pictures this size take x265 a while: 8800 × 1100 is past the renderer's side and quick.
ZO_MEDIA_FIXTURE(fx_panorama_heic, "panorama.heic",
                 make_large_picture(media_dir().path / "heic-source.png", 8800, 1100,
                                    "-pix_fmt rgb24 -compression_level 1 -frames:v 1 -update 1");
                 sh("heif-enc -q 60 -p preset=ultrafast " + quote(media_dir().path / "heic-source.png") + " -o " +
                    quote(out)))
// The picture the HEIC panorama was encoded from, for a reader without HEIF (this ffmpeg).
inline fs::path fx_panorama_heic_source() {
  (void)fx_panorama_heic();
  return media_dir().path / "heic-source.png";
}
// Three frames of a 9600 × 1800 video.
ZO_MEDIA_FIXTURE(fx_wide_video, "wide.mkv",
                 make_large_picture(out, 9600, 1800, "-pix_fmt yuvj420p -frames:v 3 -c:v mjpeg"))

// The peak signal-to-noise ratio of the colours of two RGBA pictures' rows [y0, y1) and columns
// [x0, x1), both `width` pixels wide; 100 for equal pictures.
inline double rgb_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t width,
                       std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double d = double(a[(y * width + x) * 4 + c]) - double(b[(y * width + x) * 4 + c]);
        sum += d * d;
        ++n;
      }
    }
  }
  if (n == 0 || sum == 0) return 100;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Every frame of `clip` (`width` × `height`) shows `picture` fitted into the frame and centred.
// Inside the fitted rectangle (its `fit_w` × `fit_h` pixels) it matches the picture scaled by ffmpeg
// to that size by more than 24 dB: colour bars lose their sharp colour edges to the 4:2:0 of the
// clip and of a HEVC photo, and a picture out of place or out of shape is far below. Outside it is
// the blurred and darkened fill: no channel above 0.55 of full, and not black.
inline void expect_fitted(const fs::path& clip, const fs::path& picture, std::size_t width, std::size_t height,
                          std::size_t fit_w, std::size_t fit_h) {
  const auto frames = shown_frames(clip, width, height);
  ASSERT_FALSE(frames.empty()) << clip;
  const fs::path scaled = clip.parent_path() / (clip.stem().string() + "-scaled.png");
  sh("ffmpeg -hide_banner -nostdin -y -v error -i " + quote(picture) +
     " -frames:v 1 -vf scale=" + std::to_string(fit_w) + ":" + std::to_string(fit_h) + " " + quote(scaled));
  const auto want_picture = shown_frames(scaled, fit_w, fit_h);
  fs::remove(scaled);
  ASSERT_EQ(want_picture.size(), 1u);
  const std::size_t x0 = (width - fit_w) / 2, y0 = (height - fit_h) / 2;
  // The picture placed where it should stand in the frame; the rest left 0.
  std::vector<std::uint8_t> want(width * height * 4, 0);
  for (std::size_t y = 0; y < fit_h; ++y)
    std::copy_n(want_picture[0].begin() + y * fit_w * 4, fit_w * 4, want.begin() + ((y0 + y) * width + x0) * 4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& got = frames[i];
    // The outermost row and column of the picture are mixed with the fill by the encoder's chroma.
    EXPECT_GT(rgb_psnr(got, want, width, x0 + 1, x0 + fit_w - 1, y0 + 1, y0 + fit_h - 1), 24.0);
    int brightest = 0;
    double fill_sum = 0;
    std::size_t fill_n = 0;
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        // A pixel beside the picture's edge, where the encoder mixes the two.
        const bool near_picture = x + 4 >= x0 && x < x0 + fit_w + 4 && y + 4 >= y0 && y < y0 + fit_h + 4;
        if (near_picture) continue;
        for (std::size_t c = 0; c < 3; ++c) {
          brightest = std::max<int>(brightest, got[(y * width + x) * 4 + c]);
          fill_sum += got[(y * width + x) * 4 + c];
          ++fill_n;
        }
      }
    }
    if (fill_n == 0) continue;
    // 0.55 of 255 is 140; the encoder's rounding adds a little.
    EXPECT_LE(brightest, 148);
    EXPECT_GT(fill_sum / double(fill_n), 10.0);
  }
}

}  // namespace zo_test::media
