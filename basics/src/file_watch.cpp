/*
 * Tells whether files and folder listings have stayed the same since a mark was taken, from
 * inotify counters rather than by looking at each file again. mark() watches the folders involved
 * and stores their counters; pass() applies the queued events to the counters, and unchanged() on
 * the result compares the two. Marks share folders and name slots by reference count, under the
 * one mutex in State. Doubt counts as change: lost events, a folder that went away or a path that
 * cannot be watched all give false. Take the mark before reading the files, so that a change
 * during the reading shows.
 */
#include "zo_basics/file_watch.hpp"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace zo_basics {
namespace fs = std::filesystem;

namespace {

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// IN_IGNORED and IN_UNMOUNT are missing from kEvents because the kernel sends them unasked.
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

bool local_file_system(const struct statfs& sf) {
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

// Local file systems whose inotify reports every change; a network or user-space one may not
// report changes made elsewhere.
bool reports_changes(const fs::path& dir) {
  struct statfs sf {};
  return ::statfs(dir.c_str(), &sf) == 0 && local_file_system(sf);
}

}  // namespace

FileKey file_key(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
          ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool kernel_keeps_times(int fd) {
  struct statfs sf {};
  return ::fstatfs(fd, &sf) == 0 && local_file_system(sf);
}

// Both times must be at least settle_time old. A file changed a moment ago could change again
// within the same clock step and keep its key.
bool settled(const FileKey& key, std::chrono::system_clock::time_point now) {
  const std::int64_t before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - settle_time).count();
  return key.mtime_ns <= before && key.ctime_ns <= before;
}

// A watched folder. Every event about it moves `any`; an event naming an entry also moves that
// name's slot, and one about the folder itself moves `self`.
struct Folder {
  struct Slot {
    std::uint64_t generation = 0;
    std::size_t refs = 0;
  };
  int wd = -1;
  // Once set it stays set; marks still holding the folder learn from it that their watch ended.
  bool gone = false;
  std::uint64_t self = 0;
  std::uint64_t any = 0;
  // Dependencies of all marks on this folder, by name or whole; at zero the watch is removed.
  std::size_t refs = 0;
  // A map, since each Dep keeps an iterator that has to survive other names coming and going.
  std::map<std::string, Slot, std::less<>> slots;
};

struct FileWatch::Mark::Dep {
  std::shared_ptr<Folder> folder;
  // Set only when `whole` is false.
  std::map<std::string, Folder::Slot, std::less<>>::iterator slot;
  bool whole = false;  // every entry of the folder, not one name
  std::uint64_t self = 0;
  // The slot's generation at the mark or, when `whole`, the folder's `any`.
  std::uint64_t generation = 0;
};

// The methods here take no lock themselves: the caller holds `mutex`.
struct FileWatch::State {
  std::mutex mutex;
  int fd = -1;
  std::size_t max_watches = 0;
  std::uint64_t epoch = 1;   // moved when events were lost: every mark is then stale
  std::uint64_t events = 0;  // events applied so far
  std::unordered_map<int, std::shared_ptr<Folder>> folders;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void forget(const std::shared_ptr<Folder>& f) {
    f->gone = true;
    auto at = folders.find(f->wd);
    // The folder may already be out of the map; only a watch it still owns is removed. The
    // IN_IGNORED that follows the removal then finds no folder and is skipped.
    if (at != folders.end() && at->second == f) {
      folders.erase(at);
      ::inotify_rm_watch(fd, f->wd);
    }
  }

  void drop(std::vector<FileWatch::Mark::Dep>& deps) {
    for (auto& d : deps) {
      if (!d.whole && --d.slot->second.refs == 0) d.folder->slots.erase(d.slot);
      if (--d.folder->refs == 0) forget(d.folder);
    }
    deps.clear();
  }

  void apply(const inotify_event& e) {
    ++events;
    // An overflow event belongs to no watch, so it is handled before the lookup.
    if (e.mask & IN_Q_OVERFLOW) {
      ++epoch;
      return;
    }
    auto at = folders.find(e.wd);
    if (at == folders.end()) return;
    // A copy, because forget() erases the map's own pointer and still reads the folder afterwards.
    std::shared_ptr<Folder> f = at->second;
    ++f->any;
    if (e.len > 0) {
      // Only names some mark depends on have a slot: with a mark on a.txt, a change to b.txt moves
      // `any` but leaves that mark valid.
      auto slot = f->slots.find(std::string_view(e.name));
      if (slot != f->slots.end()) ++slot->second.generation;
    } else {
      ++f->self;
    }
    if (e.mask & kGone) {
      // The kernel has already removed this watch. After a move it has not: the watch follows the
      // folder to its new path, so forget() removes it.
      if (e.mask & IN_IGNORED) {
        f->gone = true;
        folders.erase(at);
      } else {
        forget(f);
      }
    }
  }

  // Applies what the queue holds. The queue is bounded by the kernel; so are the reads here.
  void drain() {
    if (fd < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (int reads = 0;; ++reads) {
      // Events arriving as fast as they are read would hold the mutex without end. Giving up makes
      // the marks stale; the rest stays queued for the next drain.
      if (reads == 256) {
        ++epoch;
        return;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        ++epoch;
        return;
      }
      for (ssize_t i = 0; i + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
        apply(*e);
        // `len` includes the padding of the name: a.txt takes 16 bytes after the 16-byte header,
        // so the next event starts 32 bytes on.
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::shared_ptr<Folder> watch(const fs::path& dir) {
    if (!reports_changes(dir)) return nullptr;
    // A symbolic link in place of the folder fails here, which leaves the mark unwatched.
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return nullptr;
    // The kernel returns the same descriptor for the same folder, so marks, and different paths to
    // it, share one Folder.
    auto at = folders.find(wd);
    if (at != folders.end()) return at->second;
    if (folders.size() >= max_watches) {
      ::inotify_rm_watch(fd, wd);
      return nullptr;
    }
    auto f = std::make_shared<Folder>();
    f->wd = wd;
    folders.emplace(wd, f);
    return f;
  }
};

FileWatch::FileWatch(Options options) : state_(std::make_shared<State>()) {
  state_->max_watches = options.max_watches;
  // Without inotify, or when it fails to start, fd stays negative and marks come out unwatched.
  // drain() relies on IN_NONBLOCK to see the end of the queue.
  if (options.inotify) state_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileWatch::~FileWatch() = default;

FileWatch::Mark::Mark(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileWatch::Mark::Mark(Mark&& other) noexcept
    : state_(std::move(other.state_)),
      deps_(std::move(other.deps_)),
      epoch_(other.epoch_),
      seen_(other.seen_),
      watched_(other.watched_) {
  other.deps_.clear();
  other.watched_ = false;
}

FileWatch::Mark& FileWatch::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    // Its own counts go back first, while the old state and dependencies are still there.
    release();
    state_ = std::move(other.state_);
    deps_ = std::move(other.deps_);
    other.deps_.clear();
    epoch_ = other.epoch_;
    seen_ = other.seen_;
    watched_ = std::exchange(other.watched_, false);
  }
  return *this;
}

FileWatch::Mark::~Mark() { release(); }

void FileWatch::Mark::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->drop(deps_);
  state_.reset();
}

FileWatch::Mark FileWatch::mark(std::span<const fs::path> files, std::span<const fs::path> listed) {
  // Made before the lock, so that if something below throws, the mutex is free again when the
  // mark's destructor takes it.
  Mark m(state_);
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Changes made before the mark are counted now and so do not make it stale later.
  s.drain();
  m.epoch_ = s.epoch;
  m.seen_ = s.events;
  if (s.fd < 0) return m;

  // Failures are kept too, as null, so a folder that cannot be watched is tried once.
  std::map<std::string, std::shared_ptr<Folder>, std::less<>> folders;  // by path, for this mark
  std::set<std::pair<const Folder*, std::string>> named;
  std::set<const Folder*> wholes;
  auto depend = [&](const std::shared_ptr<Folder>& f, const std::string* name) {
    Mark::Dep d{f, {}, name == nullptr, f->self, f->any};
    if (name) {
      // A name given twice is counted once, as drop() gives back one count per Dep.
      if (!named.emplace(f.get(), *name).second) return;
      d.slot = f->slots.try_emplace(*name).first;
      ++d.slot->second.refs;
      d.generation = d.slot->second.generation;
    } else if (!wholes.insert(f.get()).second) {
      return;
    }
    ++f->refs;
    m.deps_.push_back(std::move(d));
  };
  // The folder and, before it, every folder on the way to it, each holding the next by name.
  auto folder = [&](auto& self, const fs::path& dir) -> std::shared_ptr<Folder> {
    if (auto at = folders.find(dir.native()); at != folders.end()) return at->second;
    // For /a/b this watches /, then /a, then /a/b, and depends on "a" in / and "b" in /a. Renaming
    // /a raises no event inside /a/b, only in the folders above it.
    if (dir.has_relative_path()) {
      auto parent = self(self, dir.parent_path());
      if (!parent) return nullptr;
      const std::string name = dir.filename().native();
      depend(parent, &name);
    }
    auto f = s.watch(dir);
    folders.emplace(dir.native(), f);
    return f;
  };
  // Parents are found from the text of the path, so relative paths, "." and "..", a trailing slash
  // and the root itself are refused.
  auto plain = [](const fs::path& p) {
    if (!p.is_absolute() || !p.has_filename()) return false;
    for (const auto& part : p.relative_path())
      if (part.empty() || part == "." || part == "..") return false;
    return true;
  };
  bool all = true;
  for (const fs::path& dir : listed) {
    auto f = plain(dir) ? folder(folder, dir) : nullptr;
    if (!f) {
      all = false;
      continue;
    }
    depend(f, nullptr);
  }
  for (const fs::path& file : files) {
    auto f = plain(file) ? folder(folder, file.parent_path()) : nullptr;
    // A missing file is no obstacle: its creation later moves the slot of its name.
    struct stat st;
    // A link's target may change without an event in the link's folder.
    if (!f || (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      all = false;
      continue;
    }
    const std::string name = file.filename().native();
    depend(f, &name);
  }
  // An unwatched mark never reads as unchanged: it holds no watches.
  if (!all) s.drop(m.deps_);
  // Removes watches made for this mark that ended up with no dependency.
  for (auto& [path, f] : folders)
    if (f && f->refs == 0) s.forget(f);
  m.watched_ = all;
  return m;
}

FileWatch::Pass FileWatch::pass() {
  std::lock_guard lock(state_->mutex);
  state_->drain();
  return Pass(state_.get());
}

bool FileWatch::Pass::unchanged(const Mark& m) const {
  // A moved-from mark is unwatched, and counters of another FileWatch mean nothing here.
  if (!m.watched_ || m.state_.get() != state_) return false;
  std::lock_guard lock(state_->mutex);
  // Compared before the shortcut below, since drain() can move the epoch without adding to
  // `events`.
  if (m.epoch_ != state_->epoch) return false;
  if (m.seen_ == state_->events) return true;
  for (const Mark::Dep& d : m.deps_) {
    if (d.folder->gone || d.folder->self != d.self) return false;
    if ((d.whole ? d.folder->any : d.slot->second.generation) != d.generation) return false;
  }
  // If 4 events elsewhere took the count from 10 to 14, storing 14 lets the next check return
  // early.
  m.seen_ = state_->events;
  return true;
}

namespace {
std::mutex shared_mutex;
std::shared_ptr<FileWatch>& shared_watch() {
  static std::shared_ptr<FileWatch> watch;
  return watch;
}
}  // namespace

std::shared_ptr<FileWatch> FileWatch::shared() {
  std::lock_guard lock(shared_mutex);
  auto& w = shared_watch();
  if (!w) w = std::make_shared<FileWatch>();
  return w;
}

// With a null `watch`, the next shared() makes a fresh one. Nested scopes have to end in reverse
// order to restore the right watch.
FileWatch::ScopedShared::ScopedShared(std::shared_ptr<FileWatch> watch) {
  std::lock_guard lock(shared_mutex);
  before_ = std::exchange(shared_watch(), std::move(watch));
}

FileWatch::ScopedShared::~ScopedShared() {
  std::lock_guard lock(shared_mutex);
  shared_watch() = std::move(before_);
}

}  // namespace zo_basics
