#include <gtest/gtest.h>

#include <fstream>

#include "zo_test/temp_dir.hpp"
#include "zo_basics/atomic_write.hpp"

namespace {
using namespace zo_basics;
namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(BasicsWriteAtomic, WritesAndReplacesLeavingNoTemporary) {
  zo_test::TempDir d;
  const fs::path target = d.path / "run.json";
  for (Sync sync : {Sync::data, Sync::full}) {
    ASSERT_TRUE(write_atomic(target, "first", sync));
    EXPECT_EQ(*read_file(target), "first");
    ASSERT_TRUE(write_atomic(target, std::string(100000, 'x'), sync));
    EXPECT_EQ(read_file(target)->size(), 100000u);
    EXPECT_EQ(entries(d.path), 1u);
  }
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST(BasicsWriteAtomic, MissingParentFailsWithoutCreating) {
  zo_test::TempDir d;
  auto r = write_atomic(d.path / "nope" / "run.json", "x", Sync::data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io_error");
  EXPECT_EQ(entries(d.path), 0u);
}

TEST(BasicsWriteAtomic, FailedRenameRemovesTemporaryAndKeepsTarget) {
  zo_test::TempDir d;
  // A non-empty folder cannot be replaced by a file.
  fs::create_directories(d.path / "target" / "inner");
  auto r = write_atomic(d.path / "target", "x", Sync::full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io_error");
  EXPECT_EQ(entries(d.path), 1u);
  EXPECT_TRUE(fs::is_directory(d.path / "target" / "inner"));
}

TEST(BasicsReadFile, Errors) {
  zo_test::TempDir d;
  auto missing = read_file(d.path / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");
  EXPECT_EQ(missing.error().details, "No such file or directory (os error 2)");
  auto dir = read_file(d.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, "io_error");
}

}  // namespace
