#include "zo_basics/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "test_seams.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"

namespace zo_basics {
namespace fs = std::filesystem;
using zo_contracts::Result;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Forces a written file to stable storage as `sync` says; 0, or -1 with errno set.
int flush(int fd, Sync sync) {
  if (sync == Sync::full) return ::fsync(fd);
  if (sync == Sync::data) return ::fdatasync(fd);
  return 0;
}

// The folder that holds `file`: its parent, "." for a bare name.
fs::path folder_of(const fs::path& file) {
  const fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The temporary sibling of an atomic write, made in the folder `dir` (AT_FDCWD: `temp` is a path):
// exclusively, so never through a link; -1 with errno set on a failure.
int create_temporary(int dir, const char* temp, unsigned mode) {
  return ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

// A folder's entries flushed, the folder opened by its path; the system's error, none once flushed.
std::error_code flush_folder(const fs::path& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  if (!sync_folder(fd.get())) return last_error();
  return {};
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct FileHold::Held {
  std::recursive_mutex file;
  std::size_t users = 0;
};

namespace {

// The files held now, each with the number of its holders and waiters; a file's entry goes when
// the last of them leaves.
struct Holds {
  std::mutex mutex;
  std::map<std::string, FileHold::Held> files;
};
Holds& holds() {
  static Holds h;
  return h;
}

std::string hold_key(const fs::path& file) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec) resolved = fs::absolute(file, ec).lexically_normal();
  return resolved.string();
}

}  // namespace

FileHold::FileHold(const fs::path& file) : key_(hold_key(file)) {
  auto& h = holds();
  {
    std::lock_guard lock(h.mutex);
    held_ = &h.files[key_];
    ++held_->users;
  }
  held_->file.lock();
}

std::size_t file_holders(const fs::path& file) {
  const std::string key = hold_key(file);
  auto& h = holds();
  std::lock_guard lock(h.mutex);
  const auto it = h.files.find(key);
  return it == h.files.end() ? 0 : it->second.users;
}

FileHold::~FileHold() {
  held_->file.unlock();
  auto& h = holds();
  std::lock_guard lock(h.mutex);
  if (--held_->users == 0) h.files.erase(key_);
}

namespace {

// How every atomic write here ends, once its temporary `temp` is open as `fd` (closed here): the
// rest of the bytes written, the file flushed as `sync` says and closed, `check`ed, renamed over
// `name` (the FileHold of `held` taken around the rename, when given), and unless the sync is
// `none` the folder flushed, so that the new name outlives a power cut before the write is
// answered. The names are entries of the open folder `dir`, or paths where it is AT_FDCWD. On
// every failure before the rename the temporary is removed.
std::expected<void, AtomicFault> finish_atomic(int dir, int fd, const char* temp, const char* name,
                                               std::string_view bytes, Sync sync,
                                               const std::function<bool(int, const char*)>& check,
                                               const fs::path* held) {
  using Step = AtomicFault::Step;
  Fd file(fd);
  auto fail = [&](Step step, std::error_code ec) -> std::expected<void, AtomicFault> {
    file.reset();
    ::unlinkat(dir, temp, 0);
    return std::unexpected(AtomicFault{step, ec});
  };
  if (!write_all(file.get(), bytes)) return fail(Step::write, last_error());
  if (flush(file.get(), sync) != 0) return fail(Step::write, last_error());
  if (::close(file.release()) != 0) return fail(Step::write, last_error());
  if (check && !check(dir, temp)) return fail(Step::check, {});
  {
    std::optional<FileHold> hold;
    if (held) hold.emplace(*held);
    // Replaces whatever entry has the name, a link included, and never follows it.
    if (::renameat(dir, temp, dir, name) != 0) return fail(Step::write, last_error());
  }
  if (sync == Sync::none) return {};
  std::error_code folder;
  if (dir == AT_FDCWD)
    folder = flush_folder(folder_of(name));
  else if (!sync_folder(dir))
    folder = last_error();
  if (folder) return std::unexpected(AtomicFault{Step::folder, folder});
  return {};
}

}  // namespace

AtomicFile::AtomicFile(fs::path target, fs::path temp, int fd, Sync sync, fs::path root)
    : target_(std::move(target)), temp_(std::move(temp)), root_(std::move(root)), fd_(fd), sync_(sync) {}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      root_(std::move(o.root_)),
      fd_(std::exchange(o.fd_, -1)),
      sync_(o.sync_) {
  o.temp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<AtomicFile> AtomicFile::create(const fs::path& target, Sync sync, const fs::path& root) {
  // Nothing is written beneath a pinned data root that is gone, whoever writes.
  ZO_TRY(check_pinned_root_of(target));
  fs::path tmp = folder_of(target) / ("." + new_id() + ".tmp");
  int fd = create_temporary(AT_FDCWD, tmp.c_str(), 0666);
  if (fd < 0) return std::unexpected(file_io_error(target, last_error(), root));
  return AtomicFile(target, std::move(tmp), fd, sync, root);
}

zo_contracts::ToolError AtomicFile::failed(const std::error_code& ec) {
  // The file is dropped before the error is told, so that a full disk's free space counts its room.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  return file_io_error(target_, ec, root_);
}

Result<void> AtomicFile::write(std::string_view piece) {
  if (fd_ < 0)
    return std::unexpected(file_io_error(target_, std::make_error_code(std::errc::bad_file_descriptor), root_));
  if (!write_all(fd_, piece)) return std::unexpected(failed(last_error()));
  return {};
}

Result<void> AtomicFile::commit() {
  if (fd_ < 0)
    return std::unexpected(file_io_error(target_, std::make_error_code(std::errc::bad_file_descriptor), root_));
  // Renamed, or removed on a failure before the rename: either way no longer this file's to remove.
  const fs::path temp = std::exchange(temp_, {});
  auto finished =
      finish_atomic(AT_FDCWD, std::exchange(fd_, -1), temp.c_str(), target_.c_str(), {}, sync_, {}, &target_);
  if (finished) return {};
  const bool folder = finished.error().step == AtomicFault::Step::folder;
  return std::unexpected(file_io_error(folder ? folder_of(target_) : target_, finished.error().error, root_));
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, Sync sync, const fs::path& root) {
  AtomicFile file = ZO_TRY(AtomicFile::create(target, sync, root));
  ZO_TRY(file.write(bytes));
  return file.commit();
}

Result<void> copy_atomic(int from, const fs::path& source, const fs::path& target, Sync sync, const fs::path& root) {
  AtomicFile file = ZO_TRY(AtomicFile::create(target, sync, root));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_io_error(source, last_error(), root));
    if (n == 0) break;
    ZO_TRY(file.write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
  return file.commit();
}

Result<void> copy_atomic(const fs::path& source, const fs::path& target, Sync sync, const fs::path& root) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(file_io_error(source, last_error(), root));
  auto copied = copy_atomic(fd, source, target, sync, root);
  ::close(fd);
  return copied;
}

bool sync_folder(int dir_fd) {
  while (::fsync(dir_fd) != 0) {
    // A file system that cannot flush a folder (EINVAL) keeps no folder state to lose.
    if (errno == EINVAL) return true;
    if (errno != EINTR) return false;
  }
  return true;
}

Result<void> sync_folder(const fs::path& folder, const fs::path& root) {
  if (const std::error_code ec = flush_folder(folder)) return std::unexpected(file_io_error(folder, ec, root));
  return {};
}

Result<void> make_durable(const fs::path& written, const fs::path& target, const fs::path& root) {
  const fs::path& named = target.empty() ? written : target;
  int fd = ::open(written.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_io_error(named, last_error(), root));
  int flushed = ::fsync(fd);
  while (flushed != 0 && errno == EINTR) flushed = ::fsync(fd);
  const std::error_code ec = last_error();
  ::close(fd);
  if (flushed != 0) return std::unexpected(file_io_error(named, ec, root));
  if (!target.empty()) {
    const FileHold hold(target);
    if (::rename(written.c_str(), target.c_str()) != 0)
      return std::unexpected(file_io_error(target, last_error(), root));
  }
  return sync_folder(folder_of(named), root);
}

std::expected<void, AtomicFault> write_atomic_at(int dir, const char* name, std::string_view bytes,
                                                 const AtomicEntry& how) {
  const char* temp = how.temporary.c_str();
  const int fd = create_temporary(dir, temp, how.mode);
  if (fd < 0) return std::unexpected(AtomicFault{AtomicFault::Step::write, last_error()});
  return finish_atomic(dir, fd, temp, name, bytes, how.sync, how.check, nullptr);
}

Result<void> create_folders(const fs::path& folder, const fs::path& root) {
  // A data root that is gone is never made again by a write beneath it (an unplugged drive's
  // folder would be filled on the disk under it).
  if (!root.empty() && path_starts_with(folder, root)) ZO_TRY(check_data_root(root));
  ZO_TRY(check_pinned_root_of(folder));
  // The folders that are missing now, the deepest first: each one's entry is flushed in its parent.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path f = folder; !f.empty(); f = f.parent_path()) {
    if (fs::exists(fs::symlink_status(f, ec))) break;
    missing.push_back(f);
    if (f == f.parent_path()) break;
  }
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(file_io_error(folder, ec, root));
  for (const fs::path& made : missing) {
    ZO_TRY(sync_folder(folder_of(made), root));
  }
  return {};
}

bool is_atomic_temporary(std::string_view name) {
  constexpr std::size_t kId = 36;
  if (name.size() != 1 + kId + 4 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  std::string_view id = name.substr(1, kId);
  for (std::size_t i = 0; i < kId; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !lower_hex_digit(id[i])) return false;
  }
  return true;
}

Result<std::string> read_descriptor(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(zo_contracts::io_error(last_error()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(zo_contracts::io_error(last_error()));
  auto out = read_descriptor(fd);
  ::close(fd);
  return out;
}

zo_contracts::ToolError naming_file(zo_contracts::ToolError e, const fs::path& file) {
  const std::string name = zo_contracts::text::lossy_utf8(file.native());
  if (!e.details) {
    e.details = name;
  } else if (!e.details->starts_with(name)) {
    e.details = name + ": " + *e.details;
  }
  return e;
}

bool ReadFault::missing() const { return kind == Kind::unreadable && error == std::errc::no_such_file_or_directory; }

std::string ReadFault::text() const {
  switch (kind) {
    case Kind::unreadable:
      return zo_contracts::io_error_text(error);
    case Kind::too_large:
      return fmt::format("file larger than {} bytes", max_bytes);
    case Kind::not_regular:
      break;
  }
  switch (type) {
    case S_IFDIR:
      // As the system tells the read of a folder.
      return zo_contracts::io_error_text(std::make_error_code(std::errc::is_a_directory));
    case 0:
      return "kernel state, not a regular file";
    case S_IFIFO:
      return "a FIFO, not a regular file";
    case S_IFCHR:
    case S_IFBLK:
      return "a device, not a regular file";
    case S_IFSOCK:
      return "a socket, not a regular file";
    default:
      return "not a regular file";
  }
}

ReadFault read_fault(const FileRefusal& refusal) {
  using Kind = ReadFault::Kind;
  if (refusal.kind == FileRefusal::Kind::unreachable) return ReadFault{Kind::unreadable, refusal.error};
  return ReadFault{Kind::not_regular, {}, refusal.kind == FileRefusal::Kind::pseudo ? 0u : refusal.type};
}

std::expected<void, ReadFault> read_regular(const Fd& fd, std::uintmax_t max_bytes,
                                            const std::function<bool(std::string_view)>& sink) {
  using Kind = ReadFault::Kind;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFault{Kind::unreadable, last_error()});
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(ReadFault{Kind::too_large, {}, 0, max_bytes, size});
  std::uintmax_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // One byte past the bound tells a file that grew since it was measured.
    const std::uintmax_t room = max_bytes - total;
    const std::size_t want = room >= buf.size() ? buf.size() : static_cast<std::size_t>(room) + 1;
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFault{Kind::unreadable, last_error()});
    if (n == 0) return {};
    total += static_cast<std::uintmax_t>(n);
    if (total > max_bytes) return std::unexpected(ReadFault{Kind::too_large, {}, 0, max_bytes, total});
    if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return std::unexpected(ReadFault{Kind::unreadable, std::make_error_code(std::errc::operation_canceled)});
  }
}

std::expected<std::string, ReadFault> read_regular(const Fd& fd, std::uintmax_t max_bytes) {
  std::string out;
  auto read = read_regular(fd, max_bytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

std::expected<std::string, ReadFault> read_regular(const fs::path& path, std::uintmax_t max_bytes, Links links) {
  auto opened = open_regular(path, links);
  if (!opened) return std::unexpected(read_fault(opened.error()));
  return read_regular(*opened, max_bytes);
}

std::expected<std::string, ReadFault> read_regular_at(int dir, const char* name, std::uintmax_t max_bytes,
                                                      Links links) {
  auto opened = open_regular_at(dir, name, links);
  if (!opened) return std::unexpected(read_fault(opened.error()));
  return read_regular(*opened, max_bytes);
}

std::expected<Fd, ReadFault> open_resource(const fs::path& file) {
  auto opened = open_regular(file);
  if (!opened) return std::unexpected(read_fault(opened.error()));
  return std::move(*opened);
}

std::expected<std::string, ReadFault> read_resource_bytes(const fs::path& file, std::uintmax_t max_bytes) {
  return read_regular(file, max_bytes);
}

zo_contracts::ToolError resource_io_error(const fs::path& file, const ReadFault& fault) {
  zo_contracts::ToolError error =
      fault.kind == ReadFault::Kind::unreadable
          ? zo_contracts::io_error(fault.error)
          : zo_contracts::ToolError("io_error", "文件读取或写入失败").with_details(fault.text());
  return naming_file(std::move(error), file);
}

Result<std::string> read_resource(const fs::path& file, std::uintmax_t max_bytes) {
  auto bytes = read_resource_bytes(file, max_bytes);
  if (!bytes) return std::unexpected(resource_io_error(file, bytes.error()));
  return std::move(*bytes);
}

Result<fs::path> artifact_dir(const fs::path& root, std::string_view artifacts, std::string_view id,
                              const fs::path& sub) {
  ZO_TRY(check_plain_id(id));
  fs::path dir = ZO_TRY(inside_root(root, (fs::path(artifacts) / std::string(id) / sub).generic_string()));
  ZO_TRY(create_folders(dir, root));
  return dir;
}

}  // namespace zo_basics
