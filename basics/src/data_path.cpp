#include "zo_basics/data_path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_seams.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_basics {
namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// Lexical components: "/" for a root, then the pieces between separators. Empty pieces and "."
// pieces after the first are not components (a leading "." is kept as its own component).
struct Lexical {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Lexical lexical(std::string_view s) {
  Lexical out;
  if (!s.empty() && s.front() == '/') out.absolute = true;
  std::size_t i = 0;
  bool first = true;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view piece = s.substr(i, j - i);
    if (!piece.empty()) {
      if (piece != "." || (first && !out.absolute)) out.parts.push_back(piece);
      first = false;
    } else if (j == 0) {
      first = false;  // a leading "/" means the path has a root, so a later "." is no component
    }
    i = j + 1;
  }
  return out;
}

ToolError invalid_path(const char* message) { return ToolError("invalid_path", message); }

// Whether `rel` (plain names) names an entry that exists and is reached from `root` without ever
// leaving it, links that stay beneath it followed: one openat2 with RESOLVE_BENEATH. False for
// anything else (missing, an escape, an absolute link, a kernel without openat2), which the walk
// below then judges.
bool reached_beneath(const fs::path& root, const std::string& rel) {
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  ::close(dir);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// File systems whose files the kernel makes up on reading: process and kernel state, device and
// control nodes. None of them holds a user's media or text.
bool pseudo_magic(long magic) {
  static constexpr long kMagics[] = {PROC_SUPER_MAGIC,
                                     SYSFS_MAGIC,
                                     DEVPTS_SUPER_MAGIC,
                                     DEBUGFS_MAGIC,
                                     TRACEFS_MAGIC,
                                     SECURITYFS_MAGIC,
                                     SELINUX_MAGIC,
                                     SMACK_MAGIC,
                                     CGROUP_SUPER_MAGIC,
                                     CGROUP2_SUPER_MAGIC,
                                     BPF_FS_MAGIC,
                                     PSTOREFS_MAGIC,
                                     EFIVARFS_MAGIC,
                                     BINFMTFS_MAGIC,
                                     NSFS_MAGIC,
                                     SOCKFS_MAGIC,
                                     PIPEFS_MAGIC,
                                     ANON_INODE_FS_MAGIC,
                                     0x62656570 /* configfs */,
                                     0x19800202 /* mqueue */,
                                     0x65735543 /* fusectl */};
  for (long m : kMagics)
    if (magic == m) return true;
  return false;
}

bool under_pseudo_folder(const fs::path& absolute) {
  fs::path p = absolute.lexically_normal();
  for (const char* top : {"/proc", "/sys", "/dev"})
    if (path_starts_with(p, top)) return true;
  return false;
}

}  // namespace

Result<fs::path> client_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(invalid_path("路径无效").with_details(zo_contracts::json::debug_quote(text)));
  fs::path path(text);
  if (!path.is_absolute())
    return std::unexpected(invalid_path("路径必须是以 / 开头的完整路径")
                               .with_details(fmt::format("{}: a relative path would be read from the server's working "
                                                         "folder, and a leading ~ is not expanded",
                                                         zo_contracts::json::debug_quote(text))));
  return path;
}

bool on_pseudo_file_system(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) == 0 && pseudo_magic(static_cast<long>(sf.f_type))) return true;
  std::error_code ec;
  fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  return !ec && real.is_absolute() && under_pseudo_folder(real);
}

bool on_pseudo_file_system(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec && under_pseudo_folder(absolute)) return true;
  // O_PATH opens no file: a device or a FIFO is neither woken nor waited on.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  bool pseudo = on_pseudo_file_system(fd);
  ::close(fd);
  return pseudo;
}

namespace {

int open_flags(Links links) {
  return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
}

// The refusal of a file that cannot be opened or measured, as errno tells it.
FileRefusal unreachable_file() {
  return FileRefusal{FileRefusal::Kind::unreachable, std::error_code(errno, std::system_category())};
}

// The judgement of a descriptor just opened (invalid when the open failed).
std::expected<Fd, FileRefusal> judged(Fd fd) {
  if (!fd) return std::unexpected(unreachable_file());
  if (on_pseudo_file_system(fd.get())) return std::unexpected(FileRefusal{FileRefusal::Kind::pseudo, {}});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreachable_file());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileRefusal{FileRefusal::Kind::not_regular, {}, static_cast<unsigned>(st.st_mode & S_IFMT)});
  return fd;
}

}  // namespace

std::expected<Fd, FileRefusal> open_regular(const fs::path& path, Links links) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec && under_pseudo_folder(absolute)) return std::unexpected(FileRefusal{FileRefusal::Kind::pseudo, {}});
  return judged(Fd(::open(path.c_str(), open_flags(links))));
}

std::expected<Fd, FileRefusal> open_regular_at(int dir, const char* name, Links links) {
  return judged(Fd(::openat(dir, name, open_flags(links))));
}

Result<void> check_real_file_system(const fs::path& path) {
  if (on_pseudo_file_system(path))
    return std::unexpected(invalid_path("路径无效").with_details(lossy_utf8(path.native())));
  return {};
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  Lexical p = lexical(path.native());
  Lexical q = lexical(prefix.native());
  if (p.absolute != q.absolute || q.parts.size() > p.parts.size()) return false;
  for (std::size_t i = 0; i < q.parts.size(); ++i)
    if (p.parts[i] != q.parts[i]) return false;
  return true;
}

Result<fs::path> data_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(file_io_error(root, ec));
  ZO_TRY(check_data_root(canonical));
  return canonical;
}

namespace {

// The folders the default layout keeps under the data folder.
constexpr const char* kLayout[] = {"tasks", "artifacts", "inbox", "runs"};
// The two of them every project store holds.
constexpr const char* kStoreFolders[] = {"tasks", "artifacts"};

// The identity of a pinned data root and of its lock file, as they were when pinned.
struct PinnedRoot {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string lock_name;
  dev_t lock_dev = 0;
  ino_t lock_ino = 0;
};

struct PinnedRoots {
  std::mutex mutex;
  std::map<std::string, PinnedRoot> roots;
};
PinnedRoots& pinned_roots() {
  static PinnedRoots p;
  return p;
}

std::optional<PinnedRoot> pinned(const fs::path& root) {
  auto& p = pinned_roots();
  std::lock_guard lock(p.mutex);
  const auto it = p.roots.find(root.lexically_normal().string());
  if (it == p.roots.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool holds_root_marks(const fs::path& folder) {
  struct stat st;
  if (::stat((folder / kRootLockName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const fs::path data = folder / kRootDataFolder;
  return std::any_of(std::begin(kLayout), std::end(kLayout), [&](const char* name) {
    struct stat sub;
    return ::stat((data / name).c_str(), &sub) == 0 && S_ISDIR(sub.st_mode);
  });
}

bool holds_data_folder_marks(const fs::path& folder) {
  return std::all_of(std::begin(kStoreFolders), std::end(kStoreFolders), [&](const char* name) {
    struct stat sub;
    return ::stat((folder / name).c_str(), &sub) == 0 && S_ISDIR(sub.st_mode);
  });
}

void pin_data_root(const fs::path& root, std::string_view lock_name, int lock_fd) {
  struct stat dir {
  }, lock{};
  if (::stat(root.c_str(), &dir) != 0 || ::fstat(lock_fd, &lock) != 0) return;
  auto& p = pinned_roots();
  std::lock_guard hold(p.mutex);
  p.roots[root.lexically_normal().string()] =
      PinnedRoot{dir.st_dev, dir.st_ino, std::string(lock_name), lock.st_dev, lock.st_ino};
}

void unpin_data_root(const fs::path& root) {
  auto& p = pinned_roots();
  std::lock_guard hold(p.mutex);
  p.roots.erase(root.lexically_normal().string());
}

Result<void> check_pinned_root_of(const fs::path& path) {
  std::optional<fs::path> root;
  {
    auto& p = pinned_roots();
    std::lock_guard hold(p.mutex);
    for (const auto& entry : p.roots)
      if (path_starts_with(path, entry.first)) root = fs::path(entry.first);
  }
  if (root) return check_data_root(*root);
  return {};
}

Result<void> check_data_root(const fs::path& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return std::unexpected(file_io_error(root, std::error_code(errno, std::system_category())));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(file_io_error(root, std::make_error_code(std::errc::not_a_directory)));
  if (const auto pin = pinned(root)) {
    // Another folder under the root's name (the mount point a drive left), or the lock gone from it:
    // the root this process serves is not there.
    const auto gone = [&] {
      return std::unexpected(file_io_error(root, std::make_error_code(std::errc::no_such_file_or_directory)));
    };
    if (st.st_dev != pin->dev || st.st_ino != pin->ino) return gone();
    struct stat lock;
    if (::stat((root / pin->lock_name).c_str(), &lock) != 0 || lock.st_dev != pin->lock_dev ||
        lock.st_ino != pin->lock_ino)
      return gone();
  }
  return {};
}

Result<fs::path> inside_root(const fs::path& root, std::string_view rel) {
  Lexical l = lexical(rel);
  // A NUL would end the name the system calls see before the name checked here.
  if (l.absolute || rel.find('\0') != std::string_view::npos)
    return std::unexpected(invalid_path("项目数据路径必须为项目内相对路径"));
  fs::path joined = root;
  std::string plain;
  for (std::string_view part : l.parts) {
    if (part == "." || part == "..") return std::unexpected(invalid_path("项目数据路径必须为项目内相对路径"));
    joined /= fs::path(std::string(part));
    if (!plain.empty()) plain.push_back('/');
    plain.append(part);
  }
  if (reached_beneath(root, plain)) return joined;

  fs::path p = joined;
  // Parent steps left before the walk stands on the root itself.
  std::size_t above_root = l.parts.size();
  // Only a link is ever called dangling: a component that appears between the two looks (another
  // run making its folder) is looked at again, a few times at most.
  int second_looks = 3;
  for (;;) {
    // Everything above the root lies outside it: a root that is gone is named as gone.
    if (above_root == 0) ZO_TRY(check_data_root(root));
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      std::error_code ec;
      fs::path canon = fs::canonical(p, ec);
      if (ec) return std::unexpected(zo_contracts::io_error(ec));
      if (!path_starts_with(canon, root)) return std::unexpected(invalid_path("项目数据路径指向项目外部"));
      return joined;
    }
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0)
        return std::unexpected(invalid_path("项目数据路径含悬空链接"));
      if (second_looks-- > 0) continue;
      return std::unexpected(zo_contracts::io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::unexpected(invalid_path("路径无效"));
    p = std::move(parent);
    if (above_root > 0) --above_root;
  }
}

Result<std::string> relative_to_root(const fs::path& root, const fs::path& path) {
  Lexical p = lexical(path.native());
  Lexical r = lexical(root.native());
  bool prefix = p.absolute == r.absolute && r.parts.size() <= p.parts.size();
  for (std::size_t i = 0; prefix && i < r.parts.size(); ++i) prefix = p.parts[i] == r.parts[i];
  if (!prefix) return std::unexpected(invalid_path("产物不在项目内").with_details("prefix not found"));

  std::string rest;
  for (std::size_t i = r.parts.size(); i < p.parts.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(p.parts[i]);
  }
  ZO_TRY(inside_root(root, rest));
  std::string text = lossy_utf8(rest);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

Result<fs::path> project_file(const fs::path& root, std::string_view artifacts, std::string_view id,
                              std::string_view reference) {
  ZO_TRY(check_plain_id(id));
  auto outside = [&] { return invalid_path("产物不在项目内").with_details(lossy_utf8(reference)); };
  if (reference.find('\0') != std::string_view::npos) return std::unexpected(outside());
  if (!path_starts_with(fs::path(reference), fs::path(artifacts)))
    return std::unexpected(invalid_path("只能读取项目媒体产物"));
  // Something inside the project's own folder, not the folder itself.
  const fs::path folder = fs::path(std::string(artifacts)) / std::string(id);
  const std::size_t folder_parts = lexical(folder.native()).parts.size();
  Lexical r = lexical(reference);
  if (r.absolute || r.parts.size() <= folder_parts || !path_starts_with(fs::path(reference), folder))
    return std::unexpected(outside());
  fs::path joined = ZO_TRY(inside_root(root, reference));

  // Links inside the project's folder must not lead out of it (into another project).
  std::error_code ec;
  fs::path own = fs::canonical(root / folder, ec);
  if (ec) return joined;  // no folder yet: nothing of it can be read
  std::string rest;
  for (std::size_t i = folder_parts; i < r.parts.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(r.parts[i]);
  }
  auto inside = inside_root(own, rest);
  if (!inside) {
    if (inside.error().code == "invalid_path") return std::unexpected(outside());
    return std::unexpected(std::move(inside).error());
  }
  return joined;
}

std::optional<std::string> space_left(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  std::string text = fmt::format("{} bytes free", static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize);
  // A file system without a fixed inode table states 0 of them (btrfs); one that counts them and has
  // none left refuses every new file, however many bytes stand free.
  if (info.f_files > 0 && info.f_favail == 0)
    text = fmt::format("no inodes free of {} (its inode table is full); {}", info.f_files, text);
  return text;
}

std::string shown_path(const fs::path& file, const fs::path& root) {
  fs::path shown = file;
  if (!root.empty() && path_starts_with(file, root)) shown = file.lexically_relative(root);
  return zo_contracts::text::lossy_utf8(shown.generic_string());
}

std::string file_error_details(const fs::path& file, const std::error_code& ec, const fs::path& root) {
  std::string text = fmt::format("{}: {}", shown_path(file, root), zo_contracts::io_error_text(ec));
  if (ec == std::errc::no_space_on_device) {
    // The nearest folder that exists: a folder that could not be made has no file system of its own.
    fs::path folder = file.parent_path();
    std::optional<std::string> left;
    while (!(left = space_left(folder.empty() ? fs::path(".") : folder)) && !folder.empty() &&
           folder != folder.parent_path())
      folder = folder.parent_path();
    if (left) text += "; " + *left;
  }
  return text;
}

zo_contracts::ToolError file_io_error(const fs::path& file, const std::error_code& ec, const fs::path& root) {
  return zo_contracts::io_error(ec).with_details(std::string_view(file_error_details(file, ec, root)));
}

zo_contracts::ToolError silent_file_error(const fs::path& file, std::chrono::milliseconds waited,
                                          const fs::path& root) {
  const std::error_code ec(ETIMEDOUT, std::system_category());
  return zo_contracts::io_error(ec).with_details(
      std::string_view(fmt::format("{}; no answer within {} ms", file_error_details(file, ec, root), waited.count())));
}

}  // namespace zo_basics
