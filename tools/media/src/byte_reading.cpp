/*
 * Opens files for byte-level readers and carries a failed read through to the caller as an error,
 * apart from a plain end of file. An open goes through open_bytes or open_regular_bytes, the reads
 * through a ByteFile that remembers its first failure, and read_at and length_of consult that
 * memory through reads_whole before they return. Both opens also ask one process-wide,
 * mutex-guarded slot for a test fault; on a match the descriptor is wrapped in a custom stdio
 * stream that fails on cue. Errors travel in errno, so it is cleared before a call and read soon
 * after.
 */
#include "byte_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "test_seams.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media {

namespace {

// A fault the tests put on one file, known by its device and inode.
struct Fault {
  dev_t dev = 0;
  ino_t ino = 0;
  ScopedReadFault::At at = ScopedReadFault::At::open;
  int error = 0;
  std::uint64_t from = 0;
  int passed_opens = 0;
};

std::mutex fault_mutex;
std::optional<Fault> fault;

// The fault of this open of `file`, if any.
std::optional<Fault> fault_of(const std::filesystem::path& file) {
  std::lock_guard lock(fault_mutex);
  if (!fault) return std::nullopt;
  struct stat st {};
  // Device and inode are compared rather than paths, so a link to the same file matches too.
  if (::stat(file.c_str(), &st) != 0 || st.st_dev != fault->dev || st.st_ino != fault->ino) return std::nullopt;
  // With passed_opens at 2, the first two matching opens count it down to 0 and go through; the
  // third and later ones get the fault.
  if (fault->passed_opens > 0) {
    --fault->passed_opens;
    return std::nullopt;
  }
  return fault;
}

// The file's reads as a failing drive gives them: those from the fault's byte on fail.
struct FaultyReads {
  int fd;
  off_t at = 0;
  Fault fault;
};

ssize_t faulty_read(void* cookie, char* buf, size_t n) {
  auto* r = static_cast<FaultyReads*>(cookie);
  if (std::uint64_t(r->at) >= r->fault.from) {
    errno = r->fault.error;
    return -1;
  }
  // A read that crosses the fault is clipped to the good bytes: with from 100 and at 90, a request
  // for 4096 gives 10, and the next call fails.
  n = std::min<std::uint64_t>(n, r->fault.from - std::uint64_t(r->at));
  const ssize_t got = ::pread(r->fd, buf, n, r->at);
  if (got > 0) r->at += got;
  return got;
}

int faulty_seek(void* cookie, off64_t* offset, int whence) {
  auto* r = static_cast<FaultyReads*>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : r->at;
  if (whence == SEEK_END) {
    struct stat st {};
    if (::fstat(r->fd, &st) != 0) return -1;
    base = st.st_size;
  }
  if (base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Moving past the fault's byte succeeds; only a read there fails. The stream learns its new
  // position through the offset written back.
  r->at = base + *offset;
  *offset = r->at;
  return 0;
}

int faulty_close(void* cookie) {
  auto* r = static_cast<FaultyReads*>(cookie);
  const int closed = ::close(r->fd);
  delete r;
  return closed;
}

// The file open on `fd` (taken over) as the fault gives its reads.
std::FILE* opened_with(int fd, const Fault& f) {
  if (f.at == ScopedReadFault::At::open) {
    ::close(fd);
    // Set after the close, which may overwrite errno, as when the open gave -1.
    errno = f.error;
    return nullptr;
  }
  if (fd < 0) return nullptr;
  auto* reads = new FaultyReads{fd, 0, f};
  std::FILE* out = fopencookie(reads, "rb", {faulty_read, nullptr, faulty_seek, faulty_close});
  // A stream that was not made never calls its close hook, so the record and descriptor are
  // released here.
  if (!out) faulty_close(reads);
  return out;
}

}  // namespace

ScopedReadFault::ScopedReadFault(const std::filesystem::path& file, At at, int error, std::uint64_t from,
                                 int passed_opens) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  std::lock_guard lock(fault_mutex);
  fault = Fault{st.st_dev, st.st_ino, at, error, from, passed_opens};
}

ScopedReadFault::~ScopedReadFault() {
  std::lock_guard lock(fault_mutex);
  fault.reset();
}

namespace detail {

std::size_t ByteFile::read_upto(void* out, std::size_t n) {
  errno = 0;
  const std::size_t got = std::fread(out, 1, n, f_);
  // A short count alone is the file's end; the stream's error indicator tells a failure.
  if (got < n && std::ferror(f_)) keep_failure(errno);
  return got;
}

bool ByteFile::seek(long offset, int whence) {
  errno = 0;
  if (std::fseek(f_, offset, whence) == 0) return true;
  keep_failure(errno);
  return false;
}

void ByteFile::keep_failure(int err) {
  if (!failed_) failed_ = std::error_code(err ? err : EIO, std::system_category());
}

std::optional<std::error_code> stream_failure(std::FILE* f) {
  if (!std::ferror(f)) return std::nullopt;
  // Errno must still be that of the failed read, so call this before anything else can change it.
  const int err = errno;
  return std::error_code(err && err != EINTR ? err : EIO, std::system_category());
}

namespace {

// An opened file handed to its reader: an open that failed is none when only that tells of the file
// (its decoder names it), else file_io_error of the file.
zo_contracts::Result<std::optional<FileHandle>> handed_back(const std::filesystem::path& file, FileHandle out) {
  if (out) return std::optional<FileHandle>(std::move(out));
  const std::error_code ec(errno ? errno : EIO, std::system_category());
  if (tells_of_file(ec)) return std::optional<FileHandle>();
  return std::unexpected(zo_basics::file_io_error(file, ec));
}

}  // namespace

zo_contracts::Result<std::optional<FileHandle>> open_bytes(const std::filesystem::path& file) {
  errno = 0;
  const auto f = fault_of(file);
  FileHandle out(f ? opened_with(::open(file.c_str(), O_RDONLY | O_CLOEXEC), *f) : std::fopen(file.c_str(), "rbe"));
  return handed_back(file, std::move(out));
}

zo_contracts::Result<std::optional<FileHandle>> open_regular_bytes(const std::filesystem::path& file) {
  auto opened = zo_basics::open_regular(file);
  if (!opened) {
    const zo_basics::FileRefusal& refused = opened.error();
    if (refused.kind != zo_basics::FileRefusal::Kind::unreachable || tells_of_file(refused.error))
      return std::optional<FileHandle>();
    return std::unexpected(zo_basics::file_io_error(file, refused.error));
  }
  errno = 0;
  const auto f = fault_of(file);
  const int fd = opened->release();
  FileHandle out(f ? opened_with(fd, *f) : ::fdopen(fd, "rb"));
  // A failed fdopen leaves the descriptor with its caller, while opened_with has already closed it
  // on its own failures.
  if (!out && !f) ::close(fd);
  return handed_back(file, std::move(out));
}

zo_contracts::Result<std::vector<std::uint8_t>> read_at(const std::filesystem::path& file, ByteFile& bytes,
                                                        std::uint64_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  // An offset too large for fseek counts as past the end and gives no bytes.
  if (from <= std::uint64_t(std::numeric_limits<long>::max()) && bytes.seek(long(from), SEEK_SET))
    got = bytes.read_upto(out.data(), n);
  // An earlier failure kept in the same ByteFile also fails this call, and bytes read before a
  // failure are discarded.
  ZO_TRY(reads_whole(file, bytes));
  out.resize(got);
  return out;
}

zo_contracts::Result<std::uint64_t> length_of(const std::filesystem::path& file, ByteFile& bytes) {
  const long end = bytes.seek(0, SEEK_END) ? bytes.tell() : -1;
  ZO_TRY(reads_whole(file, bytes));
  // A failed tell is not kept by ByteFile, so it is reported here.
  if (end < 0) return std::unexpected(zo_basics::file_io_error(file, std::error_code(EIO, std::system_category())));
  return std::uint64_t(end);
}

zo_contracts::Result<void> reads_whole(const std::filesystem::path& file, const ByteFile& bytes) {
  if (bytes.failed()) return std::unexpected(zo_basics::file_io_error(file, *bytes.failed()));
  return {};
}

}  // namespace detail

}  // namespace zo_media
