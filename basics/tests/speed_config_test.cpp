// The speed limits read from "config/speed.json": its forms, a file that cannot be read, and the
// resources folder it is read from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zo_basics/speed_config.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_test/layout.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_contracts;
using zo_basics::speed_config;
namespace fs = std::filesystem;

// Gives each test a temporary root with an empty config folder, so a test that writes nothing sees
// a missing file.
class SpeedConfigTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "config"); }
  // Opening truncates the file, so each table row replaces the text of the row before.
  void write(const std::string& text) { std::ofstream(root_ / "config/speed.json", std::ios::binary) << text; }
  // Must stay declared before root_, whose initialiser reads dir_.path; members are initialised in
  // declaration order.
  zo_test::TempDir dir_;
  fs::path root_ = dir_.path;
};

TEST_F(SpeedConfigTest, Table) {
  const SpeedConfig defaults;
  struct Row {
    const char* text;
    // An empty value selects the error branch, where message must be set because it is compared.
    std::optional<SpeedConfig> expected;  // else the error message
    const char* message = nullptr;
    const char* details = nullptr;
  };
  const char* kFormat = "config/speed.json 格式无效";
  const char* kRange = "config/speed.json 的变速范围无效";
  // Limits are tested from both sides: fill_min 1 passes and 1.01 fails, and slow_min 0.9 may
  // equal the default slow_max while 0.95 exceeds it. A slow_max of -1 over a slow_min of -2 is in
  // order but still out of range. An array fills the fields by position and leaves the rest at
  // their defaults. Columns count from 1 and point at the last character read: in
  // {"fill_min":null} the null spans columns 13 to 16. Five numbers fill the array form, so the
  // sixth, at column 12, is trailing.
  const Row rows[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"({"slow_min_fps":30})", SpeedConfig{.slow_min_fps = 30.0}},
      {R"({"slow_min_fps":0})", SpeedConfig{.slow_min_fps = 0.0}},
      {R"({"fill_min":1})", SpeedConfig{.fill_min = 1.0}},
      {"[0.8,1.2]", SpeedConfig{.fill_min = 0.8, .fill_max = 1.2}},
      {R"({"fill_max":1,"slow_min":0.9,"note":"text","x":[1,{}]})", SpeedConfig{.fill_max = 1.0, .slow_min = 0.9}},
      {" {\"slow_max\": 2}\n", SpeedConfig{.slow_max = 2.0}},
      {R"({"fill_min":1.01})", std::nullopt, kRange},
      {R"({"fill_min":0})", std::nullopt, kRange},
      {R"({"fill_max":0.99})", std::nullopt, kRange},
      {R"({"slow_min":0})", std::nullopt, kRange},
      {R"({"slow_min":0.95})", std::nullopt, kRange},
      {R"({"slow_max":-1,"slow_min":-2})", std::nullopt, kRange},
      {R"({"slow_min_fps":-1})", std::nullopt, kRange},
      {R"({"fill_min":null})", std::nullopt, kFormat, "invalid type: null, expected f64 at line 1 column 16"},
      {R"({"fill_min":0.9,"fill_min":0.9})", std::nullopt, kFormat, "duplicate field `fill_min` at line 1 column 26"},
      {R"({"fill_min":0.9} x)", std::nullopt, kFormat, "trailing characters at line 1 column 18"},
      {R"({"fill_min":"0.9"})", std::nullopt, kFormat, "invalid type: string \"0.9\", expected f64 at line 1 column 17"},
      {R"({"fill_min":1e400})", std::nullopt, kFormat, "number out of range at line 1 column 17"},
      {"[1,1,1,1,1,1]", std::nullopt, kFormat, "trailing characters at line 1 column 12"},
      {"", std::nullopt, kFormat, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    write(r.text);
    auto c = speed_config(root_);
    if (r.expected) {
      ASSERT_TRUE(c) << c.error().to_string();
      EXPECT_EQ(*c, *r.expected);
    } else {
      // ASSERT leaves the whole test, so the rows after a wrongly accepted text are not run.
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().code, "invalid_config");
      EXPECT_EQ(c.error().message, r.message);
      // The details name the file, then the parser's text.
      const std::string file = (root_ / "config/speed.json").string();
      // The sum binds tighter than ?:, so a row without details expects the bare path, as range
      // errors give.
      EXPECT_EQ(c.error().details, r.details ? file + ": " + r.details : file);
    }
  }
}

TEST_F(SpeedConfigTest, MissingFileGivesTheDefaults) {
  auto c = speed_config(root_);
  ASSERT_TRUE(c);
  // The positional order is fill_min, fill_max, slow_min, slow_max, slow_min_fps, the same as in
  // the array form.
  EXPECT_EQ(*c, (SpeedConfig{0.9, 1.1, 0.5, 0.9, 50.0}));
  // A root that does not exist counts as a missing file too, not as an unreadable one.
  auto none = speed_config(root_ / "no-such-root");
  ASSERT_TRUE(none);
}

TEST_F(SpeedConfigTest, UnreadableFile) {
  // A folder in place of the file cannot be read (permissions would not stop root).
  fs::create_directories(root_ / "config/speed.json");
  // The path exists here, so the defaults must not hide the failure; the details carry the
  // system's own error text.
  auto c = speed_config(root_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "invalid_config");
  EXPECT_EQ(c.error().message, "无法读取 config/speed.json");
  EXPECT_EQ(c.error().details, (root_ / "config/speed.json").string() + ": Is a directory (os error 21)");
}

TEST_F(SpeedConfigTest, ResourcesFolderIsAFile) {
  std::ofstream(root_ / "plain") << "x";
  auto c = speed_config(root_ / "plain");
  // Unlike the absent root above, a plain file used as the root gives error 20 and is reported.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "无法读取 config/speed.json");
  EXPECT_EQ(c.error().details, (root_ / "plain" / "config/speed.json").string() + ": Not a directory (os error 20)");
}

TEST_F(SpeedConfigTest, ReadFromTheResourcesFolderWhenSet) {
  const fs::path res = root_ / "res";
  fs::create_directories(res / "config");
  std::ofstream(res / "config/speed.json") << R"({"slow_min_fps":24})";
  // The two files hold different values, 24 and 30, so the result tells which one was read.
  write(R"({"slow_min_fps":30})");
  const zo_test::ScopedLayout scoped;
  layout::init(res, std::nullopt);
  // root_ is still passed, yet 24 is expected: the folder given to layout::init wins over the
  // argument.
  EXPECT_EQ(speed_config(root_)->slow_min_fps, 24.0);
}

}  // namespace
