#pragma once
// Whether anything a cached value was read from has changed since it was read. The folders on
// the way to the files are watched through inotify, so a check that finds nothing changed reads
// the event queue once and makes no call per file. A file that cannot be watched (no inotify, the
// bound of watches reached, a file system that does not report, a link on the way) leaves its
// mark unwatched: its owner then keys the file by what a stat tells (FileKey) and keeps a value
// only once the key has settled.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace zo_basics {

// What a stat tells of a file: the same values mean the same bytes, since a file replaced whole
// has a new inode and a change in place moves the change time.
struct FileKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

FileKey file_key(const struct stat& st);

// A file whose times are this close to now may still change within the same clock tick without
// its times showing it.
inline constexpr std::chrono::nanoseconds settle_time = std::chrono::seconds(2);

// Whether both times of `key` lie `settle_time` or more before `now` (the system clock).
bool settled(const FileKey& key, std::chrono::system_clock::time_point now);

// Whether the file system of the open descriptor `fd` (as fstatfs tells it) is a local one whose
// kernel keeps its files' times and reports every change to inotify: a change time there is this
// kernel's own stamp, which no writer sets. A network or user-space (FUSE) file system's times come
// from another machine or program, and a FAT or exFAT card's from whoever wrote it.
bool kernel_keeps_times(int fd);

class FileWatch {
  struct State;

 public:
  struct Options {
    bool inotify = true;            // false: every mark is unwatched
    std::size_t max_watches = 4096;  // folders watched at once; past it, marks are unwatched
  };

  // The files (and listed folders) one cached value was read from. Made before they are read, so
  // a change during the read shows; releases its watches when destroyed.
  class Mark {
   public:
    Mark(Mark&&) noexcept;
    Mark& operator=(Mark&&) noexcept;
    ~Mark();
    // Whether every file is watched; when not, the mark never reads as unchanged.
    bool watched() const { return watched_; }

   private:
    friend class FileWatch;
    struct Dep;
    explicit Mark(std::shared_ptr<State> state);
    void release();
    std::shared_ptr<State> state_;
    std::vector<Dep> deps_;
    std::uint64_t epoch_ = 0;
    mutable std::uint64_t seen_ = 0;
    bool watched_ = false;
  };

  // One read of the event queue; its checks see every change whose system call returned before it.
  class Pass {
   public:
    bool unchanged(const Mark& mark) const;

   private:
    friend class FileWatch;
    explicit Pass(State* state) : state_(state) {}
    State* state_;
  };

  FileWatch() : FileWatch(Options{}) {}
  explicit FileWatch(Options options);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches every folder on the way to each of `files` (absolute paths) and, whole, each folder
  // of `listed` (a change of any of its entries shows).
  Mark mark(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> listed = {});
  Pass pass();
  bool unchanged(const Mark& mark) { return pass().unchanged(mark); }

  // The watch the process's caches share, made on first use.
  static std::shared_ptr<FileWatch> shared();
  // Makes `watch` the shared one while it lives (tests).
  class ScopedShared {
   public:
    explicit ScopedShared(std::shared_ptr<FileWatch> watch);
    ~ScopedShared();
    ScopedShared(const ScopedShared&) = delete;
    ScopedShared& operator=(const ScopedShared&) = delete;

   private:
    std::shared_ptr<FileWatch> before_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zo_basics
