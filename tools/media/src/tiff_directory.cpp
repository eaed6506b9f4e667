/*
 * Reads TIFF directories through one bounded byte source, either memory or a file. The header
 * fixes the byte order and the first directory's offset; each directory then copies its entries
 * and keeps the source, so that larger values and linked directories are fetched only on request.
 * Offsets count from the TIFF header throughout, and a short read marks the data's end.
 */
#include "tiff_directory.hpp"

#include <algorithm>

namespace zo_media::detail {

namespace {

constexpr std::uint32_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kUndefined = 7, kIfd = 13;
constexpr std::size_t kEntryBytes = 12;

}  // namespace

std::size_t TiffBytes::read(std::uint64_t at, std::span<std::uint8_t> out) const {
  if (!file_) {
    if (at >= block_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), block_.size() - static_cast<std::size_t>(at));
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return n;
  }
  if (start_ < 0 || !file_->seek(start_ + static_cast<long>(at), SEEK_SET)) return 0;
  return file_->read_upto(out.data(), out.size());
}

std::uint32_t TiffDirectory::u16(const std::uint8_t* p) const {
  return static_cast<std::uint32_t>(little_ ? little_endian(p, 2) : big_endian(p, 2));
}
std::uint32_t TiffDirectory::u32(const std::uint8_t* p) const { return little_ ? le32(p) : be32(p); }

std::optional<TiffDirectory> TiffDirectory::first(TiffBytes bytes) {
  std::array<std::uint8_t, 8> head{};
  if (bytes.read(0, head) != head.size()) return std::nullopt;
  bool little;
  if (head[0] == 'I' && head[1] == 'I') little = true;
  else if (head[0] == 'M' && head[1] == 'M') little = false;
  else return std::nullopt;
  // A directory without entries, made only to lend its byte order to the header's own numbers.
  const TiffDirectory header(bytes, little);
  if (header.u16(head.data() + 2) != 42) return std::nullopt;
  return at(bytes, little, header.u32(head.data() + 4));
}

std::optional<TiffDirectory> TiffDirectory::at(TiffBytes bytes, bool little, std::uint64_t offset) {
  TiffDirectory dir(bytes, little);
  std::array<std::uint8_t, 2> count{};
  if (bytes.read(offset, count) != count.size()) return std::nullopt;
  std::vector<std::uint8_t> table(dir.u16(count.data()) * kEntryBytes);
  // Keeps whole entries only when the data ends early: if 10 are declared but 50 bytes remain, 50
  // / 12 * 12 leaves 48 bytes, hence 4 entries.
  table.resize(bytes.read(offset + 2, table) / kEntryBytes * kEntryBytes);
  for (std::size_t e = 0; e < table.size(); e += kEntryBytes) {
    const std::uint8_t* p = table.data() + e;
    TiffEntry entry{dir.u16(p), dir.u16(p + 2), dir.u32(p + 4), {}};
    std::copy_n(p + 8, 4, entry.field.begin());
    dir.entries_.push_back(entry);
  }
  return dir;
}

std::optional<TiffDirectory> TiffDirectory::follow(const TiffEntry& e) const {
  if ((e.type != kLong && e.type != kIfd) || e.count < 1) return std::nullopt;
  return at(bytes_, little_, u32(e.field.data()));
}

// The pointer leads into this directory's own entries, so it must not outlive the directory.
const TiffEntry* TiffDirectory::find(std::uint32_t tag) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const TiffEntry& e) { return e.tag == tag; });
  return found == entries_.end() ? nullptr : &*found;
}

std::optional<std::uint32_t> TiffDirectory::number(const TiffEntry& e) const {
  if (e.count < 1) return std::nullopt;
  // A single SHORT fills the first two bytes of the field. Big-endian 00 2A 00 00 is 42 here, but
  // would be 2752512 if read as a LONG.
  if (e.type == kShort) return u16(e.field.data());
  if (e.type == kLong) return u32(e.field.data());
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> TiffDirectory::values(const TiffEntry& e, std::uint32_t type,
                                                               std::size_t most) const {
  // The count comes from the file, so it is held to `most` before anything is allocated. It serves
  // as a byte length too, which holds because callers ask only for types of one byte per value.
  if (e.type != type || e.count > most) return std::nullopt;
  // Four values or fewer sit in the entry itself.
  if (e.count <= e.field.size()) return std::vector<std::uint8_t>(e.field.begin(), e.field.begin() + e.count);
  std::vector<std::uint8_t> out(e.count);
  if (bytes_.read(u32(e.field.data()), out) != out.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> TiffDirectory::bytes(const TiffEntry& e, std::size_t most) const {
  // Any type but BYTE is compared with UNDEFINED, so a SHORT entry, for example, fails the type
  // check in values().
  return values(e, e.type == kByte ? kByte : kUndefined, most);
}

std::optional<std::string> TiffDirectory::text(const TiffEntry& e, std::size_t most) const {
  auto chars = values(e, kAscii, most);
  if (!chars) return std::nullopt;
  // Without a NUL, the search stops at the end and the whole value is the text.
  const auto end = std::find(chars->begin(), chars->end(), std::uint8_t{0});
  return std::string(chars->begin(), end);
}

}  // namespace zo_media::detail
