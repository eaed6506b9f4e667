#include "zo_basics/atomic_write.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"

namespace zo_basics {
namespace fs = std::filesystem;
using zo_contracts::Result;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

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

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string file_error_details(const fs::path& file, const std::error_code& ec, const fs::path& root) {
  fs::path shown = file;
  if (!root.empty() && path_starts_with(file, root)) shown = file.lexically_relative(root);
  std::string text =
      fmt::format("{}: {}", zo_contracts::text::lossy_utf8(shown.generic_string()), zo_contracts::io_error_text(ec));
  if (ec == std::errc::no_space_on_device) {
    if (auto left = free_bytes(file.parent_path().empty() ? fs::path(".") : file.parent_path()))
      text += fmt::format("; {} bytes free", *left);
  }
  return text;
}

zo_contracts::ToolError file_io_error(const fs::path& file, const std::error_code& ec, const fs::path& root) {
  return zo_contracts::io_error(ec).with_details(std::string_view(file_error_details(file, ec, root)));
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, Sync sync, const fs::path& root) {
  fs::path parent = target.parent_path();
  fs::path tmp = (parent.empty() ? fs::path(".") : parent) / ("." + new_id() + ".tmp");

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(file_io_error(target, last_error(), root));

  std::error_code failure;
  if (!write_all(fd, bytes)) failure = last_error();
  if (!failure && (sync == Sync::full ? ::fsync(fd) : ::fdatasync(fd)) != 0) failure = last_error();
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (!failure && ::rename(tmp.c_str(), target.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(tmp.c_str());
    return std::unexpected(file_io_error(target, failure, root));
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

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(zo_contracts::io_error(last_error()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(zo_contracts::io_error(ec));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zo_basics
