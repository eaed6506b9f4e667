#pragma once
// A TIFF's directories, read from a file or from a block of bytes (the TIFF an EXIF segment holds)
// with one set of bounds: the header, the entries that lie inside the data, and an entry's values.
// IFD0 is read from the header; another directory (EXIF's own, a maker note's) only where an entry
// points to it. The next directory of a chain is not followed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_reading.hpp"

namespace zo_media::detail {

// Where a TIFF's bytes are read from, offsets counted from its header: a block in memory, or a
// file from its position when this was made (which outlives this; a read of it that failed is
// kept there, and ends what is read as the data's end does).
class TiffBytes {
 public:
  explicit TiffBytes(std::span<const std::uint8_t> block) : block_(block) {}
  explicit TiffBytes(ByteFile& f) : file_(&f), start_(f.tell()) {}
  // Up to out.size() bytes at `at` into `out`: how many there were.
  std::size_t read(std::uint64_t at, std::span<std::uint8_t> out) const;

 private:
  std::span<const std::uint8_t> block_;
  ByteFile* file_ = nullptr;
  long start_ = 0;
};

struct TiffEntry {
  std::uint32_t tag = 0;
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> field{};  // the values, or where they lie, as stored
};

class TiffDirectory {
 public:
  // IFD0: none without a TIFF header or a directory inside the data; the entries that lie whole
  // inside it.
  static std::optional<TiffDirectory> first(TiffBytes bytes);
  // The directory at `offset` of data in the given byte order (a maker note's, whose header is not
  // TIFF's own); none when it does not lie inside the data.
  static std::optional<TiffDirectory> at(TiffBytes bytes, bool little, std::uint64_t offset);
  // The directory the LONG (or IFD) entry points to, in the same data.
  std::optional<TiffDirectory> follow(const TiffEntry& e) const;

  // The first entry of the tag.
  const TiffEntry* find(std::uint32_t tag) const;
  // The first value of a SHORT or LONG entry; none for another type or no value.
  std::optional<std::uint32_t> number(const TiffEntry& e) const;
  // The values of a BYTE or UNDEFINED entry, `most` bytes at most; none for another type, more
  // values, or values past the data's end.
  std::optional<std::vector<std::uint8_t>> bytes(const TiffEntry& e, std::size_t most) const;
  // The text of an ASCII entry up to its first NUL, of `most` values at most; none for another type,
  // more values, or values past the data's end.
  std::optional<std::string> text(const TiffEntry& e, std::size_t most) const;

 private:
  TiffDirectory(TiffBytes bytes, bool little) : bytes_(bytes), little_(little) {}
  // The values of an entry of `type`, bounded as bytes() says.
  std::optional<std::vector<std::uint8_t>> values(const TiffEntry& e, std::uint32_t type, std::size_t most) const;
  std::uint32_t u16(const std::uint8_t* p) const;
  std::uint32_t u32(const std::uint8_t* p) const;

  TiffBytes bytes_;
  bool little_;
  std::vector<TiffEntry> entries_;
};

}  // namespace zo_media::detail
