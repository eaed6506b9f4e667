#pragma once
// Numbers stored in a file's bytes, in either byte order, and the reads of an open file: what the
// readers of image and container headers share. Every such reader opens its file here and reads it
// through a ByteFile, so that a read that failed is never taken for the file's end.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "zo_contracts/tool_error.hpp"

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

// An open file that closes itself.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The reads of an open file (not owned) by a reader of its bytes: each says whether it got its
// bytes, and the first that failed (an I/O error, as against the file's end) is kept for failed().
class ByteFile {
 public:
  explicit ByteFile(std::FILE* f) : f_(f) {}
  std::FILE* get() const { return f_; }

  // Up to `n` bytes into `out`: how many there were before the file's end or a failed read.
  std::size_t read_upto(void* out, std::size_t n);
  // Whether the next `n` bytes were read into `out`.
  bool read_exact(void* out, std::size_t n) { return read_upto(out, n) == n; }
  // Whether the position moved (fseek); a failure is kept as a failed read.
  bool seek(long offset, int whence);
  long tell() const { return std::ftell(f_); }

  // The system's error of the first read that failed; none while every read got its bytes or met
  // the end of the file.
  const std::optional<std::error_code>& failed() const { return failed_; }

 private:
  void keep_failure(int err);

  std::FILE* f_;
  std::optional<std::error_code> failed_;
};

// The system's error of a read of `f` that failed (its error indicator set: by a decoder that
// reads it itself, say), errno as it stands or else EIO; none when no read of it failed.
std::optional<std::error_code> stream_failure(std::FILE* f);

// A file opened for its readers of bytes: none when it is not there (tells_of_file: only that
// tells of the file; its decoder names it); an open that failed otherwise (descriptors short, an
// I/O error, no permission) is file_io_error of the file.
zo_contracts::Result<std::optional<FileHandle>> open_bytes(const std::filesystem::path& file);

// The same for a file judged first, by the descriptor then read, as one regular file on a real file
// system (zo_basics::open_regular: a FIFO in its place is never waited on): none also when it is
// not one.
zo_contracts::Result<std::optional<FileHandle>> open_regular_bytes(const std::filesystem::path& file);

// The `n` bytes of `file` from `from` on through `bytes`, fewer at the file's end; a read that failed
// is file_io_error of the file.
zo_contracts::Result<std::vector<std::uint8_t>> read_at(const std::filesystem::path& file, ByteFile& bytes,
                                                        std::uint64_t from, std::size_t n);

// The length of `file` open through `bytes`, where a seek finds its end; a seek that failed is
// file_io_error of the file.
zo_contracts::Result<std::uint64_t> length_of(const std::filesystem::path& file, ByteFile& bytes);

// The reads of `file` through `bytes`: file_io_error of the file with the system's words when one
// failed.
zo_contracts::Result<void> reads_whole(const std::filesystem::path& file, const ByteFile& bytes);

}  // namespace zo_media::detail
