#pragma once
// Atomic file replacement: readers see the whole old file or the whole new one, never a part. And
// the reads of files: whole, or bounded and of a regular file only (read_regular).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zo_basics/data_path.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// Holds a file against every other holder of the same file in this process (the one process that
// writes the data root): AtomicFile's rename, each append to an interaction log, and each
// read-to-write of a file that is rewritten from what was read (the cloud sync's merges and
// replacements), so that nothing written in between is lost. The file is named by its path with
// links resolved, so two spellings of one file share the hold. A thread may take a hold it already
// has. A holder does only its own file work while holding, never a wait on a peer.
class FileHold {
 public:
  explicit FileHold(const std::filesystem::path& file);
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

  struct Held;  // one held file, kept in this component

 private:
  std::string key_;
  Held* held_;
};

// How the new bytes are forced to stable storage before the rename: `data` flushes the file's data
// (fdatasync; run records), `full` flushes data and metadata (fsync; project files), `none` flushes
// nothing (state that only has to outlive this process, not the machine).
enum class Sync { data, full, none };

// Writes `bytes` to a new sibling "." + new_id() + ".tmp" of `target` (created exclusively, mode
// 0666 before the umask), flushes it as `sync` says and renames it over `target`; unless `sync` is
// `none`, the folder is then flushed too, so that the rename outlives a power cut before the write
// is answered. The parent folder must exist. Any failure is io_error, after the temporary file has been removed (that
// removal's own outcome is ignored); `target` is then untouched. The error's details name the file as
// file_error_details says, relative to `root` when one is given.
zo_contracts::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, Sync sync,
                                        const std::filesystem::path& root = {});

// A file written in pieces that appears whole under its name or not at all: the pieces go to a new
// temporary sibling as write_atomic makes it, commit flushes it as `sync` says and renames it over
// the target; dropped uncommitted (or after a failure), the temporary file is removed. Every
// failure is file_io_error of the target, relative to `root` when one is given.
class AtomicFile {
 public:
  static zo_contracts::Result<AtomicFile> create(const std::filesystem::path& target, Sync sync,
                                                 const std::filesystem::path& root = {});
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  zo_contracts::Result<void> write(std::string_view piece);
  zo_contracts::Result<void> commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, Sync sync, std::filesystem::path root);
  zo_contracts::ToolError failed(const std::error_code& ec);

  std::filesystem::path target_, temp_, root_;
  int fd_ = -1;
  Sync sync_ = Sync::full;
};

// Copies what is left to read of the descriptor `from` to `target` through AtomicFile. A failed
// read is file_io_error of `source` (the file the descriptor reads), a failed write that of `target`.
zo_contracts::Result<void> copy_atomic(int from, const std::filesystem::path& source,
                                       const std::filesystem::path& target, Sync sync,
                                       const std::filesystem::path& root = {});
// Copies the file `source` whole to `target`, as above.
zo_contracts::Result<void> copy_atomic(const std::filesystem::path& source, const std::filesystem::path& target,
                                       Sync sync, const std::filesystem::path& root = {});

// Creates the folder with every missing parent, each new folder's entry flushed in its parent
// (fsync of the parent) before it returns; a failure is file_io_error of the folder, relative to
// `root` when one is given. A folder beneath a `root` that is gone is not made: the root is never
// made again (check_data_root's error).
zo_contracts::Result<void> create_folders(const std::filesystem::path& folder, const std::filesystem::path& root = {});

// Flushes a folder's entries (names made, renamed or removed in it) to stable storage: the folder
// opened read-only and fsync'd. file_io_error of the folder on a failure.
zo_contracts::Result<void> sync_folder(const std::filesystem::path& folder, const std::filesystem::path& root = {});
// The same for a folder already open (O_RDONLY, O_DIRECTORY or O_PATH is not enough: read-only);
// false with errno set on a failure.
bool sync_folder(int dir_fd);

// The one way a file another process wrote (a child's output: an export, a clip, a thumbnail, a
// proxy) is made durable before anything records it as done: `written` opened and fsync'd; when
// `target` is given, renamed over it; then the folder that holds it fsync'd. file_io_error of
// `target` (else of `written`) on a failure, relative to `root` when one is given; `written` is
// left in place for its owner to remove.
zo_contracts::Result<void> make_durable(const std::filesystem::path& written, const std::filesystem::path& target = {},
                                        const std::filesystem::path& root = {});

// How write_atomic_at writes an entry of an open folder: the name of its temporary sibling (one the
// writer's own leftover cleaning knows), that file's mode before the umask, the flush, and a check
// of the flushed temporary (given the folder and its name) that must hold before it is renamed.
struct AtomicEntry {
  std::string temporary;
  unsigned mode = 0666;
  Sync sync = Sync::full;
  std::function<bool(int dir, const char* temporary)> check;
};

// Why write_atomic_at failed: at `write` (the temporary made, written, flushed or renamed) and at
// `check` nothing was replaced; at `folder` the new file is in place but its folder was not flushed.
struct AtomicFault {
  enum class Step { write, check, folder };
  Step step = Step::write;
  std::error_code error;  // the system's error; none at `check`
};

// write_atomic within the open folder `dir` (O_RDONLY), for a writer that walked to it without
// following links: the temporary entry is created exclusively and never through a link, flushed as
// `how` says, checked, then renamed over the entry `name` (which replaces whatever entry has the
// name, a link included, and never follows it); unless the sync is `none` the folder is flushed
// too. On every failure before the rename the temporary is removed. Takes no FileHold: a writer
// that reads to write holds the file itself.
std::expected<void, AtomicFault> write_atomic_at(int dir, const char* name, std::string_view bytes,
                                                 const AtomicEntry& how);

// artifact_dir(root, artifacts, id, sub): the artifact folder "<artifacts>/<id>/<sub>" of a project
// (or of any object with a plain id) under the canonical `root`, created with its missing parents.
// invalid_id "无效的项目或运行标识" for an id that is not a plain id (checked before any path is
// built), the refusals of inside_root, io_error when the folders cannot be made.
zo_contracts::Result<std::filesystem::path> artifact_dir(const std::filesystem::path& root, std::string_view artifacts,
                                                         std::string_view id, const std::filesystem::path& sub);

// Whether `name` is one write_atomic gives its temporary siblings: "." + a new_id() (36 lower-case
// hexadecimal characters in 8-4-4-4-12 groups) + ".tmp", nothing before or after.
bool is_atomic_temporary(std::string_view name);

// Writes all of `bytes` to the descriptor, retrying short writes and interruptions; false (errno
// set) on a failure.
bool write_all(int fd, std::string_view bytes);

// The rest of an open file as bytes; io_error on any failure.
zo_contracts::Result<std::string> read_descriptor(int fd);
// The whole file as bytes; io_error on any failure.
zo_contracts::Result<std::string> read_file(const std::filesystem::path& path);

// `e` with `file` at the head of its details ("{file}: {details}", the file alone when it had
// none), unless they already begin with it: how an error of a resource file names that file.
zo_contracts::ToolError naming_file(zo_contracts::ToolError e, const std::filesystem::path& file);

// The bounded read of a regular file, the one every reader of a file it must not trust uses:
//  - the file is opened once as open_regular opens it: non-blocking, so a FIFO, a device, a socket
//    or a folder in the file's place is refused at once and never waited on; kernel state (a
//    pseudo file system, /proc, /sys, /dev) is refused too; a last link followed or refused as
//    `links` says;
//  - it is measured and read through that descriptor alone, at most `max_bytes`: a larger file is
//    refused unread, and one that grows past the bound while it is read is refused too;
//  - every fault says why in a ReadFault; mapping it to an error is the reader's own.

// Why the bytes of a regular file cannot be had.
struct ReadFault {
  enum class Kind { unreadable, not_regular, too_large };
  Kind kind = Kind::unreadable;
  std::error_code error;  // unreadable: the system's error (a refused link: ELOOP)
  unsigned type = 0;      // not_regular: the type bits of the file's mode (S_IFDIR, S_IFIFO, …), 0 for kernel state
  std::uintmax_t max_bytes = 0;  // too_large: the bound
  std::uintmax_t size = 0;       // too_large: the file's size, or the bytes read when it grew past the bound

  // The file does not exist (ENOENT).
  bool missing() const;
  // "No such file or directory (os error 2)", "Is a directory (os error 21)", "a FIFO, not a
  // regular file", "file larger than 16777216 bytes", …
  std::string text() const;
};

// The fault of a file open_regular refused.
ReadFault read_fault(const FileRefusal& refusal);

// The bytes of the file at `path`.
std::expected<std::string, ReadFault> read_regular(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                   Links links = Links::follow);
// The bytes of the entry `name` of the open folder `dir`.
std::expected<std::string, ReadFault> read_regular_at(int dir, const char* name, std::uintmax_t max_bytes, Links links);
// The bytes of a file open_regular opened (and judged), from where the descriptor stands.
std::expected<std::string, ReadFault> read_regular(const Fd& fd, std::uintmax_t max_bytes);
// The same handed to `sink` piece by piece as they are read, for a file copied on instead of
// held: a sink that returns false ends the read (unreadable, ECANCELED).
std::expected<void, ReadFault> read_regular(const Fd& fd, std::uintmax_t max_bytes,
                                            const std::function<bool(std::string_view)>& sink);

// The most bytes a resource file (configuration, schema, prompt, manifest) may hold unless its
// reader gives another bound: these are texts of kilobytes, anything near this size is not one.
inline constexpr std::uintmax_t kMaxResourceBytes = std::uintmax_t{16} << 20;

// Every read of a resource file (anything under the resources or the models folder, and the data
// root's settings read as resources) starts here: the file opened once as open_regular opens it,
// links followed. Whatever is read or measured then comes from this descriptor.
std::expected<Fd, ReadFault> open_resource(const std::filesystem::path& file);

// The bytes of a resource file: read_regular, links followed, at most `max_bytes`.
std::expected<std::string, ReadFault> read_resource_bytes(const std::filesystem::path& file,
                                                          std::uintmax_t max_bytes = kMaxResourceBytes);

// The fault as io_error "文件读取或写入失败", its details naming the file: "{file}: {the fault's text}".
zo_contracts::ToolError resource_io_error(const std::filesystem::path& file, const ReadFault& fault);

// read_resource_bytes, its fault as resource_io_error.
zo_contracts::Result<std::string> read_resource(const std::filesystem::path& file,
                                                std::uintmax_t max_bytes = kMaxResourceBytes);

// The record of type T that a resource file holds: read_resource, then the record reader, whose
// error (invalid_json with the parser's text) names the file too.
template <class T>
zo_contracts::Result<T> read_resource_record(const std::filesystem::path& file) {
  auto text = read_resource(file);
  if (!text) return std::unexpected(std::move(text).error());
  auto record = zo_contracts::from_json<T>(*text);
  if (!record) return std::unexpected(naming_file(std::move(record).error(), file));
  return std::move(*record);
}

}  // namespace zo_basics
