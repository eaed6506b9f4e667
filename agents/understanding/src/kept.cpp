// Kept files: the plain artifact first, its gzip form only when the plain one is missing.

#include "zo_understanding_agent/kept.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>

#include "zo_basics/atomic_write.hpp"

namespace zo_understanding_agent::kept {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;

ToolError decode_error(std::string_view text) {
  return ToolError("io_error", "文件读取或写入失败").with_details(text);
}

bool is_not_found(const ToolError& e) {
  return e.details == zo_contracts::io_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Closes the descriptor and ends the inflater however the decode ends.
struct Gunzip {
  int fd = -1;
  z_stream zs{};
  bool started = false;
  ~Gunzip() {
    if (started) inflateEnd(&zs);
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> gunzip_file(const fs::path& path) {
  Gunzip g;
  g.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (g.fd < 0) return std::unexpected(zo_contracts::io_error_errno());
  // 16 + window bits: a gzip header and trailer, nothing else.
  if (inflateInit2(&g.zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(decode_error("cannot start the gzip decoder"));
  g.started = true;

  std::string out;
  unsigned char in[kReadBuffer];
  unsigned char chunk[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(g.fd, in, sizeof in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(zo_contracts::io_error_errno());
    }
    if (n == 0) return std::unexpected(decode_error("incomplete gzip stream"));
    g.zs.next_in = in;
    g.zs.avail_in = static_cast<uInt>(n);
    // inflate stops when its input is used up or its output is full; a full chunk may hide more.
    do {
      g.zs.next_out = chunk;
      g.zs.avail_out = sizeof chunk;
      int rc = inflate(&g.zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return std::unexpected(decode_error(g.zs.msg ? g.zs.msg : "corrupt gzip stream"));
      std::size_t produced = sizeof chunk - g.zs.avail_out;
      if (out.size() + produced > max_kept_bytes)
        return std::unexpected(decode_error("decoded content larger than the kept-file limit"));
      out.append(reinterpret_cast<const char*>(chunk), produced);
      // The first member ends the content; whatever follows it is not read.
      if (rc == Z_STREAM_END) return out;
    } while (g.zs.avail_out == 0);
  }
}

}  // namespace

Result<std::string> read_kept(const fs::path& path) {
  auto plain = zo_basics::read_file(path);
  if (plain || !is_not_found(plain.error())) return plain;
  fs::path gz = path;
  gz += ".gz";
  return gunzip_file(gz);
}

void slim_context(zo_contracts::visual::VisualContext& context) {
  context = zo_contracts::visual::slim_for_keeping(std::move(context));
}

}  // namespace zo_understanding_agent::kept
