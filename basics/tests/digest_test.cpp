/*
 * Checks SHA-256 digests written as lowercase hex, for text in memory and for files. Known texts
 * pin the in-memory digest, which the file test then takes as its reference. A file that can't be
 * digested yields an error value instead.
 */
#include "zo_basics/digest.hpp"

#include <gtest/gtest.h>

#include "zo_test/fifo.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

TEST(Digest, Sha256OfKnownTexts) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zo_basics::sha256_hex(c.text), c.hex);
  }
}

TEST(Digest, HexTextKeepsLeadingZerosAndHighBytes) {
  // The length is passed because the first byte is NUL: measured as a C string, the text would be
  // empty.
  EXPECT_EQ(zo_basics::hex_string(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// A file's digest is the digest of its bytes, also past the size of one read.
TEST(Digest, Sha256OfAFile) {
  zo_test::TempDir dir;
  std::string big((1 << 20) + 3, 'x');
  // Index 1048576 is the first byte past 1 MiB, so a digest that left out the tail would differ.
  big[1 << 20] = 'y';
  for (const std::string& bytes : {std::string(), std::string("abc"), big}) {
    SCOPED_TRACE(bytes.size());
    zo_test::write_text(dir.path / "f", bytes);
    auto digest = zo_basics::file_sha256_hex(dir.path / "f");
    ASSERT_TRUE(digest) << digest.error().to_string();
    EXPECT_EQ(*digest, zo_basics::sha256_hex(bytes));
  }
  auto missing = zo_basics::file_sha256_hex(dir.path / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");
  // A FIFO in a model file's place is refused at once, naming the file.
  ASSERT_TRUE(zo_test::make_fifo(dir.path / "fifo"));
  auto fifo = zo_test::beside_fifo(dir.path / "fifo", [&] { return zo_basics::file_sha256_hex(dir.path / "fifo"); });
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().details, (dir.path / "fifo").string() + ": a FIFO, not a regular file");
}

}  // namespace
