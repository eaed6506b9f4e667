/*
 * Drives validate and speed_config through tables of inputs and compares each result with the
 * value or the error written beside it. Every config row gets a temporary root of its own, so no
 * row reads a file left by another. Errors are matched on their exact code and message, so
 * rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "zo_basics/render_profile_ext.hpp"
#include "zo_basics/speed_config.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_basics;
namespace fs = std::filesystem;

TEST(BasicsRenderProfile, Validate) {
  struct Case {
    std::uint32_t w, h, num, den;
    bool ok;
  };
  // Each failing row breaks one rule and keeps the rest valid: 1921 is odd, 0 is even but not
  // positive. 30000/1001 (about 29.97) shows that the rate need not be whole.
  const Case cases[] = {
      {1920, 1080, 30, 1, true}, {1080, 1920, 30000, 1001, true}, {2, 2, 1, 1, true},
      {1921, 1080, 30, 1, false}, {1920, 1081, 30, 1, false},     {0, 1080, 30, 1, false},
      {1920, 0, 30, 1, false},   {1920, 1080, 30, 0, false},      {1920, 1080, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} @ {}/{}", c.w, c.h, c.num, c.den));
    auto r = validate(zo_contracts::RenderProfile{c.w, c.h, {c.num, c.den}});
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_profile");
      EXPECT_EQ(r.error().message, "H.264 输出宽高必须为正偶数，帧率必须为正有理数");
      EXPECT_FALSE(r.error().details);
    }
  }
}

TEST(BasicsSpeedConfig, Table) {
  using zo_contracts::SpeedConfig;
  constexpr const char* kRange = "config/speed.json 的变速范围无效";
  constexpr const char* kMalformed = "config/speed.json 格式无效";
  struct Case {
    const char* label;
    const char* text;  // nullptr: no file
    // Compared only when error is null; failing rows leave it at {}.
    SpeedConfig expected;
    const char* error;
  };
  SpeedConfig fps0;
  fps0.slow_min_fps = 0;
  SpeedConfig fill1;
  fill1.fill_min = 1;
  SpeedConfig arr;
  arr.fill_min = 0.8;
  arr.fill_max = 1.2;
  const Case cases[] = {
      {"no file", nullptr, {}, nullptr},
      {"only slow_min_fps 0", R"({"slow_min_fps":0})", fps0, nullptr},
      {"fill_min 1 included", R"({"fill_min":1})", fill1, nullptr},
      {"unknown key", R"({"other":"text"})", {}, nullptr},
      {"array", "[0.8, 1.2]", arr, nullptr},
      {"fill_min 1.01", R"({"fill_min":1.01})", {}, kRange},
      {"fill_max 0.99", R"({"fill_max":0.99})", {}, kRange},
      {"slow_min 0", R"({"slow_min":0})", {}, kRange},
      {"slow_min above slow_max", R"({"slow_min":0.95})", {}, kRange},
      {"negative fps", R"({"slow_min_fps":-1})", {}, kRange},
      {"null", R"({"fill_min":null})", {}, kMalformed},
      {"twice", R"({"fill_min":0.9,"fill_min":0.9})", {}, kMalformed},
      {"text after", R"({} x)", {}, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zo_test::TempDir root;
    // A null text leaves out the config folder as well as the file.
    if (c.text) {
      fs::create_directories(root.path / "config");
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // speed_config reads it.
      std::ofstream(root.path / "config" / "speed.json") << c.text;
    }
    auto got = speed_config(root.path);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "invalid_config");
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  {
    SCOPED_TRACE("config is a file");
    zo_test::TempDir root;
    // With a plain file named config, the path cannot be opened, which must give an error and not
    // the defaults of a missing file.
    std::ofstream(root.path / "config") << "x";
    auto got = speed_config(root.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "无法读取 config/speed.json");
    EXPECT_TRUE(got.error().details);
  }
}

}  // namespace
