#pragma once
// Test support of the face engine's tests: small picture files written with the engine's own image
// writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "image.hpp"

namespace zo_person_test {

namespace fs = std::filesystem;

// A picture of w × h filled by colour(x, y) → {r, g, b}, written in the format of its extension.
template <class F>
void write_picture(const fs::path& p, std::uint32_t w, std::uint32_t h, F colour) {
  zo_person::detail::RgbImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::array<std::uint8_t, 3> c = colour(x, y);
      std::copy(c.begin(), c.end(), img.at(x, y));
    }
  fs::create_directories(p.parent_path());
  auto ok = zo_person::detail::write_image(p, img);
  ASSERT_TRUE(ok) << ok.error().to_string();
}

}  // namespace zo_person_test
