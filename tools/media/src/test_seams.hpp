#pragma once
// What tests reach in the media component that no product code calls: a count of the scan's folder
// listings and one of the watches of files standing still; a hook at each entry a walk looks at; a hook at
// registration's first look at a file; for their own time the waits for a file still being written and a hook at each
// look those waits take; a failing drive under the readers of a file's bytes (each scoped one comes back as it was at
// the end of the scope). Declared for the tests alone, which include this file by its path; each is defined beside the
// state it reaches.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "zo_media/import_scan.hpp"

namespace zo_media {

// How many folder listings the import scan has made in this process: a test sees with it that a
// folder is listed once, however many Live Photos it holds.
std::size_t folder_listings();

// How many watches of a file standing still (WriteWaits::stall) have had to wait in this process: a
// test sees with it that an import's files are watched together.
std::size_t watches_waited();

// Other waits for a file still being written.
class ScopedWriteWaits {
 public:
  explicit ScopedWriteWaits(WriteWaits waits);
  ~ScopedWriteWaits();
  ScopedWriteWaits(const ScopedWriteWaits&) = delete;
  ScopedWriteWaits& operator=(const ScopedWriteWaits&) = delete;

 private:
  WriteWaits previous_;
};

// `hook(path)` runs before each look the waits take at a file (a writer that goes on while the
// import waits).
class ScopedWaitLook {
 public:
  explicit ScopedWaitLook(std::function<void(const std::filesystem::path&)> hook);
  ~ScopedWaitLook();
  ScopedWaitLook(const ScopedWaitLook&) = delete;
  ScopedWaitLook& operator=(const ScopedWaitLook&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};

// The opens of one file (known by its device and inode), or its reads from byte `from` on, by this
// process's readers of a file's bytes (headers, profiles, libheif's reads) fail with `error`, as a
// failing drive's do; the first `passed_opens` opens of it are left whole.
class ScopedReadFault {
 public:
  enum class At { open, read };
  ScopedReadFault(const std::filesystem::path& file, At at, int error, std::uint64_t from = 0, int passed_opens = 0);
  ~ScopedReadFault();
  ScopedReadFault(const ScopedReadFault&) = delete;
  ScopedReadFault& operator=(const ScopedReadFault&) = delete;
};

// `hook(entry)` runs before each entry of a walked folder is looked at (an entry on a mount that
// stopped answering holds the walk there). A walk a stop left goes on to its end without the caller.
class ScopedWalkEntry {
 public:
  explicit ScopedWalkEntry(std::function<void(const std::filesystem::path&)> hook);
  ~ScopedWalkEntry();
  ScopedWalkEntry(const ScopedWalkEntry&) = delete;
  ScopedWalkEntry& operator=(const ScopedWalkEntry&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};

// `hook(path)` runs before each look at a source's file: registration's first look, the look after
// an import's reads, the locator's, a signature's and a reading mark's (a source on a mount that
// stopped answering holds its look there). Looks a stop or a time limit left go on to their end
// without the caller.
class ScopedSourceLook {
 public:
  explicit ScopedSourceLook(std::function<void(const std::filesystem::path&)> hook);
  ~ScopedSourceLook();
  ScopedSourceLook(const ScopedSourceLook&) = delete;
  ScopedSourceLook& operator=(const ScopedSourceLook&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};

// Where the product's looks at a source's file call the hook above.
void at_source_look(const std::filesystem::path& path);

}  // namespace zo_media
