#pragma once
// The project data-path check: the one guard that keeps every path a store derives from its
// configuration or from stored data inside the data root. The run store, the project store, the
// media file store and the interaction memory all use it. Also how a file fault is named, relative
// to the data root (file_io_error), for every file tool beneath it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zo_basics/process.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// data_root(root): the data root as the stores hold it, canonical (absolute, links resolved). A
// root that is gone or is no folder (a drive unplugged, a folder removed) is file_io_error of the
// root as given: "{root}: No such file or directory (os error 2)" (or "Not a directory").
zo_contracts::Result<std::filesystem::path> data_root(const std::filesystem::path& root);

// check_data_root(root): that the canonical data root is still there as a folder, with the same
// error as data_root when it is not. For a root pinned with pin_data_root, also that it is still
// the folder it was then (its device and inode) and that its lock file is still the file held open:
// a root whose drive went away leaves an empty folder of its name behind (the mount point), which
// is named as gone, "{root}: No such file or directory (os error 2)", never used in its place.
zo_contracts::Result<void> check_data_root(const std::filesystem::path& root);

// The lock file a studio server keeps in the data root it serves, and the folder of the default
// layout beside it that holds the records and artifacts (tasks, artifacts, inbox, runs).
inline constexpr const char* kRootLockName = "zo-studio.lock";
inline constexpr const char* kRootDataFolder = "data";

// Whether `folder` bears a studio data root's own marks: its lock file and a data folder holding
// one of the layout's folders. A root that another server left (copied onto a card with the
// footage, or reached under another spelling where each spelling has an inode of its own) is
// known by these, whatever its name or identity.
bool holds_root_marks(const std::filesystem::path& folder);

// Whether `folder` bears the marks of a data root's data folder copied on its own (without the
// root's lock file beside it, under any name): the "tasks" and "artifacts" folders every project
// store holds.
bool holds_data_folder_marks(const std::filesystem::path& folder);

// Pins the canonical data root this process serves: from now on check_data_root(root) asks that
// it is the very folder it is now and that "{root}/{lock_name}" is still the file open as
// `lock_fd` (the lock the process holds on the root for its life). Pinned again, the newer pin holds.
void pin_data_root(const std::filesystem::path& root, std::string_view lock_name, int lock_fd);

// check_data_root of the pinned data root that `path` lies beneath, when there is one: how a
// writer that was not handed the root (a child's output, a record of the process) still never
// writes beneath a root whose drive went away.
zo_contracts::Result<void> check_pinned_root_of(const std::filesystem::path& path);

// inside_root(root, rel): `root` must already be canonical (absolute, links resolved).
//
// `rel` must be relative and made of plain names only. Empty pieces ("a//b", "a/") and a "."
// after the first piece are not components and are ignored; an absolute path, a leading ".", any
// ".." and a NUL fail with invalid_path "项目数据路径必须为项目内相对路径". An empty `rel` names the
// root itself.
//
// Then, starting from root/rel, walk up to the nearest entry that exists (links followed):
//  - it is canonicalised (failure: io_error) and must lie inside `root`, compared component by
//    component, else invalid_path "项目数据路径指向项目外部";
//  - an entry that does not exist but is itself a link (a dangling link) fails with invalid_path
//    "项目数据路径含悬空链接";
//  - running out of parents fails with invalid_path "路径无效";
//  - the walk never goes above `root`: a root that is gone (or no folder) is check_data_root's
//    io_error naming it.
// On success the result is root joined with the plain components of `rel` (not canonicalised), so
// it may name a file or folders that do not exist yet. The invalid_path errors carry no details.
zo_contracts::Result<std::filesystem::path> inside_root(const std::filesystem::path& root, std::string_view rel);

// relative_to_root(root, path): the reverse, for a path under the canonical `root`. The root is
// stripped from the front component by component (else invalid_path "产物不在项目内" with details
// "prefix not found"), the remainder passes inside_root, and it is returned as text with "/"
// separators (bytes that are not valid UTF-8 replaced by U+FFFD, every "\" turned into "/").
zo_contracts::Result<std::string> relative_to_root(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

// Whether `path` begins with `prefix`, compared component by component (lexically, ignoring empty
// pieces and "." after the first piece), never by string prefix.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// project_file(root, artifacts, id, reference): a file that project `id`'s record names, checked
// again where it is used, whoever wrote the record. A reference outside the artifacts folder is
// invalid_path "只能读取项目媒体产物". Then it must lie, component by component, in the project's
// own folder "<artifacts>/<id>/" and pass inside_root; the part of it that exists, links resolved,
// must stay in that folder too. Else invalid_path "产物不在项目内" with the reference as details
// (an id that is not a plain id: invalid_id).
zo_contracts::Result<std::filesystem::path> project_file(const std::filesystem::path& root, std::string_view artifacts,
                                                         std::string_view id, std::string_view reference);

// Paths a client names for the studio to read: files and folders to import, a song, a lyrics
// file, a file to reveal.
//
// client_path(text): the text as a path. A NUL would end the name the system calls see before the
// name checked and stored here, so it is refused: invalid_path "路径无效" with the text, escaped,
// as details. A relative path (a name, "./…", "~/…", which no shell expanded) would be read from
// the server's working folder, which the client neither sees nor chose: invalid_path
// "路径必须是以 / 开头的完整路径", the text escaped in the details.
zo_contracts::Result<std::filesystem::path> client_path(std::string_view text);

// Whether an entry (links followed) is made up by the kernel instead of stored: it lies on a pseudo
// file system (proc, sysfs, devpts, cgroup, debugfs, …, told by statfs), or its path or its real
// path lies under /proc, /sys or /dev (devtmpfs and /dev/shm report the magic of tmpfs). Nothing is
// opened for reading, so a device is never woken. False for an entry that cannot be reached.
bool on_pseudo_file_system(const std::filesystem::path& path);
// The same for an open descriptor (its real path as /proc/self/fd tells it).
bool on_pseudo_file_system(int fd);

// A file or folder a client names, refused when it lies on a pseudo file system: invalid_path
// "路径无效" with the path as details.
zo_contracts::Result<void> check_real_file_system(const std::filesystem::path& path);

// Why a file a client names cannot be read: it cannot be opened (`error` says why), it is kernel
// state (as on_pseudo_file_system tells it), or it is not a regular file (a folder, FIFO, device).
struct FileRefusal {
  enum class Kind { unreachable, pseudo, not_regular };
  Kind kind = Kind::unreachable;
  std::error_code error;  // for unreachable
  unsigned type = 0;      // for not_regular: the type bits of the file's mode (S_IFDIR, S_IFIFO, …)
};

// Whether a link in the last place of a file's name is followed to the file it names, or refused
// (unreachable, ELOOP "Too many levels of symbolic links").
enum class Links { follow, refuse };

// A file opened once for reading (non-blocking, so a FIFO never waits; no controlling terminal;
// close-on-exec), a last link followed or refused as `links` says, and judged by that descriptor:
// on a real file system and a regular file. Whatever is read or measured afterwards comes from this
// descriptor, never from the name again, so a name swapped after the judgement changes nothing. A
// path under /proc, /sys or /dev is refused before anything is opened.
std::expected<Fd, FileRefusal> open_regular(const std::filesystem::path& path, Links links = Links::follow);
// The same for the entry `name` of the open folder `dir`, judged by its descriptor alone.
std::expected<Fd, FileRefusal> open_regular_at(int dir, const char* name, Links links);

// What is left to an unprivileged writer on the file system of `folder`, as a full disk's error says
// it: "{n} bytes free", after "no inodes free of {m} (its inode table is full); " where a file system
// that counts its inodes has none left for a new file. None when it cannot be read.
std::optional<std::string> space_left(const std::filesystem::path& folder);

// A file as errors name it: relative to `root` (with "/" separators) when it lies under it, else as
// given.
std::string shown_path(const std::filesystem::path& file, const std::filesystem::path& root = {});
// The details of a file error: "{file}: {the system's text}", the file as shown_path names it. A
// full disk adds "; " and what is left on the file's folder (space_left).
std::string file_error_details(const std::filesystem::path& file, const std::error_code& ec,
                               const std::filesystem::path& root = {});
// io_error "文件读取或写入失败" with file_error_details.
zo_contracts::ToolError file_io_error(const std::filesystem::path& file, const std::error_code& ec,
                                      const std::filesystem::path& root = {});
// The same for a file whose look did not answer within `waited` (a mount that stopped answering):
// the system's words for a call that timed out, then "; no answer within {n} ms".
zo_contracts::ToolError silent_file_error(const std::filesystem::path& file, std::chrono::milliseconds waited,
                                          const std::filesystem::path& root = {});

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid prefix).
using zo_contracts::text::lossy_utf8;

}  // namespace zo_basics
