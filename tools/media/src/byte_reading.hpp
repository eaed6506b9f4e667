#pragma once
// Numbers stored in a file's bytes, in either byte order, and exact reads of an open file: what the
// readers of image and container headers share.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace zo_media::detail {

// The unsigned number in the `n` bytes at `p` (eight at most), most significant first.
inline std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
// The same, least significant first.
inline std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}
inline std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(big_endian(p, 2)); }
inline std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(big_endian(p, 4)); }
inline std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(little_endian(p, 4)); }

// Whether the next `n` bytes of `f` were read into `out`.
inline bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

// An open file that closes itself.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace zo_media::detail
