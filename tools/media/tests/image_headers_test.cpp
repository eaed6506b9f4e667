// The bounded walks of a still's header that its size, EXIF orientation and colour profile are read
// through: a JPEG's segments before its first scan and a TIFF's first directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../src/byte_reading.hpp"
#include "../src/jpeg_markers.hpp"
#include "../src/tiff_directory.hpp"

// Named apart: the test files are compiled together.
namespace image_headers {
namespace {

using namespace zo_media::detail;
using File = FileHandle;

// A real file holding `bytes`, at its start: a seek past its end succeeds, as on a photo.
File file_of(const std::string& bytes) {
  File f(std::tmpfile());
  EXPECT_TRUE(f);
  if (!f) return f;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
  std::rewind(f.get());
  return f;
}

std::string segment(std::uint8_t marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string{char(0xFF), char(marker), char(length >> 8), char(length & 0xFF)} + payload;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JpegMarkers, TheWalkStopsAtTheScanOrAtItsBounds) {
  const std::string soi{char(0xFF), char(0xD8)};
  const std::string sos{char(0xFF), char(0xDA), 0, 2};
  const std::string app0 = segment(0xE0, "JFIF");
  const std::string rst{char(0xFF), char(0xD0)};
  const std::string big = segment(0xE1, std::string(65533, 'x'));
  auto filled = [&](int fill) { return soi + std::string(std::size_t(fill) + 1, char(0xFF)) + app0.substr(1) + sos; };
  struct Row {
    std::string name;
    std::string bytes;
    std::vector<std::uint8_t> markers;  // the segments met, in order
    JpegStop stop;
  };
  const Row rows[] = {
      {"segments, then the scan", soi + app0 + rst + segment(0xE1, "x") + sos, {0xE0, 0xE1}, JpegStop::scan},
      {"the end of the picture", soi + app0 + std::string{char(0xFF), char(0xD9)}, {0xE0}, JpegStop::scan},
      {"63 fill bytes before a marker", filled(63), {0xE0}, JpegStop::scan},
      {"64 fill bytes before a marker", filled(64), {}, JpegStop::too_many},
      {"many markers, the scan the last", soi + repeated(app0, 1000) + sos, std::vector<std::uint8_t>(1000, 0xE0),
       JpegStop::scan},
      // Metadata of megabytes before the picture (as a profile after XMP's extensions) is walked
      // through; past the walk's bound in bytes it ends.
      {"segments of 64 KiB up to the bound, then the scan",
       soi + repeated(big, int(kMostJpegHeaderBytes / big.size())) + sos,
       std::vector<std::uint8_t>(kMostJpegHeaderBytes / big.size(), 0xE1), JpegStop::scan},
      {"segments of 64 KiB past the bound", soi + repeated(big, int(kMostJpegHeaderBytes / big.size()) + 1) + sos,
       std::vector<std::uint8_t>(kMostJpegHeaderBytes / big.size() + 1, 0xE1), JpegStop::too_many},
      {"the file ends at a marker", soi + app0, {0xE0}, JpegStop::no_marker},
      {"the file ends after 0xFF", soi + app0 + std::string(1, char(0xFF)), {0xE0}, JpegStop::no_marker},
      {"another byte where a marker belongs", soi + app0 + "x" + sos, {0xE0}, JpegStop::no_marker},
      {"the file ends in a length", soi + std::string{char(0xFF), char(0xE0), 0}, {}, JpegStop::cut},
      {"a length below its own bytes", soi + std::string{char(0xFF), char(0xE0), 0, 1} + sos, {}, JpegStop::bad_length},
      {"a length past the file's end",
       soi + segment(0xE1, std::string(40, 'x')).substr(0, 20),
       {0xE1},
       JpegStop::no_marker},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const File f = file_of(row.bytes);
    ByteFile bytes(f.get());
    auto walk = JpegMarkers::open(bytes);
    ASSERT_TRUE(walk);
    std::vector<std::uint8_t> met;
    while (const auto s = walk->next()) met.push_back(s->marker);
    EXPECT_EQ(met, row.markers);
    EXPECT_EQ(walk->stop(), row.stop);
  }
  const File png = file_of("\x89PNG\r\n\x1a\n");
  ByteFile png_bytes(png.get());
  EXPECT_FALSE(JpegMarkers::open(png_bytes));
}

// A payload is read only as far as its length and the file go; the rest is passed over.
TEST(JpegMarkers, APayloadIsReadWithinItsSegment) {
  const File f = file_of(std::string{char(0xFF), char(0xD8)} + segment(0xE1, "abcdef") + segment(0xE2, "gh") +
                         segment(0xE3, std::string(40, 'x')).substr(0, 10));
  ByteFile bytes(f.get());
  auto walk = JpegMarkers::open(bytes);
  ASSERT_TRUE(walk);
  std::uint8_t two[2];
  ASSERT_TRUE(walk->next());
  ASSERT_TRUE(walk->read(two, 2));
  EXPECT_EQ(std::string(two, two + 2), "ab");
  const auto rest = walk->rest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "cdef");
  ASSERT_TRUE(walk->next());
  std::uint8_t three[3];
  EXPECT_FALSE(walk->read(three, 3));  // more than the segment holds
  const auto cut = walk->next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size, 40u);
  EXPECT_FALSE(walk->rest());  // the file ends first
}

std::string u16(std::uint32_t v, bool be) {
  return be ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
}
std::string u32(std::uint32_t v, bool be) { return be ? u16(v >> 16, be) + u16(v, be) : u16(v, be) + u16(v >> 16, be); }

// A TIFF whose IFD0 (at `ifd`, `count` entries stated) holds a SHORT 0x0112 of 6, then a 20-byte
// UNDEFINED value at `values_at` and a 3-byte one in its entry; the values follow the directory.
std::string tiff(bool be, std::uint32_t ifd = 8, std::uint32_t count = 3, std::uint32_t values_at = 8 + 2 + 36 + 4) {
  std::string out = (be ? "MM" : "II") + u16(42, be) + u32(ifd, be) + u16(count, be);
  out += u16(0x0112, be) + u16(3, be) + u32(1, be) + u16(6, be) + u16(0, be);
  out += u16(34675, be) + u16(7, be) + u32(20, be) + u32(values_at, be);
  out += u16(700, be) + u16(1, be) + u32(3, be) + std::string("xyz\0", 4);
  return out + u32(0, be) + std::string(20, 'v');
}

TEST(TiffDirectory, TheFirstDirectoryIsReadInsideItsData) {
  struct Row {
    std::string name;
    std::string bytes;
    bool read;
    std::size_t entries;  // of the three, how many lie whole in the data
    bool values;          // the 20-byte value inside the data
  };
  std::string bad_magic = tiff(false);
  bad_magic[2] = 43;
  const Row rows[] = {
      {"little-endian", tiff(false), true, 3, true},
      {"big-endian", tiff(true), true, 3, true},
      {"shorter than its header", tiff(false).substr(0, 7), false, 0, false},
      {"no byte order", "XX" + tiff(false).substr(2), false, 0, false},
      {"not 42", bad_magic, false, 0, false},
      {"IFD0 past the end", tiff(false, 4000), false, 0, false},
      {"more entries stated than the data holds", tiff(false, 8, 3).substr(0, 8 + 2 + 30), true, 2, false},
      {"values past the end", tiff(false, 8, 3, 4000), true, 3, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto block = std::span(reinterpret_cast<const std::uint8_t*>(row.bytes.data()), row.bytes.size());
    const File f = file_of("lead" + row.bytes);
    ASSERT_EQ(std::fseek(f.get(), 4, SEEK_SET), 0);
    // Read alike from a block and from a file whose TIFF starts where it stands.
    ByteFile file_bytes(f.get());
    for (const TiffBytes& bytes : {TiffBytes(block), TiffBytes(file_bytes)}) {
      const auto dir = TiffDirectory::first(bytes);
      ASSERT_EQ(dir.has_value(), row.read);
      if (!dir) continue;
      const TiffEntry* orientation = dir->find(0x0112);
      const TiffEntry* profile = dir->find(34675);
      const TiffEntry* small = dir->find(700);
      EXPECT_EQ((orientation != nullptr) + (profile != nullptr) + (small != nullptr), int(row.entries));
      ASSERT_TRUE(orientation);
      EXPECT_EQ(dir->number(*orientation), 6u);
      ASSERT_TRUE(profile);
      EXPECT_FALSE(dir->number(*profile));  // not a number
      EXPECT_FALSE(dir->bytes(*orientation, 100));  // not bytes
      EXPECT_FALSE(dir->bytes(*profile, 19));  // more than asked for
      const auto values = dir->bytes(*profile, 20);
      EXPECT_EQ(values.has_value(), row.values);
      if (values) {
        EXPECT_EQ(std::string(values->begin(), values->end()), std::string(20, 'v'));
      }
      if (!small) continue;
      const auto in_entry = dir->bytes(*small, 20);
      ASSERT_TRUE(in_entry);
      EXPECT_EQ(std::string(in_entry->begin(), in_entry->end()), "xyz");
    }
  }
}

}  // namespace
}  // namespace image_headers
