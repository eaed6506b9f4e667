#pragma once
// The bounds of what the project file sync takes from the service, and the errors past the bounds
// of what it sends and takes. What it sends and how long its callers wait: SendBounds and
// WaitBounds (zo_workflows/cloud/client.hpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/cloud/scope.hpp"

namespace zo_workflows::cloud::client::file_sync {

// A sync reply writes at most this many files and bytes: more than a real project changes at once
// (every analysis result and plan file of a few thousand assets), far less than fills a disk.
inline constexpr std::size_t kMaxWrittenFiles = 10000;
inline constexpr std::size_t kMaxWrittenBytes = std::size_t{256} << 20;
// The files the service's replies have brought into a project's artifact folders, all syncs
// together, whatever the folder (plan files, songs' beats and meta, analysis results, the capture
// and place-name caches): every plan file of about a thousand plans. Past it, no new file is taken
// there (one the service brought may still change).
inline constexpr std::size_t kMaxArtifactFiles = 20000;
// The bytes of the same files and of the folders their paths made: the records and transcripts of
// a few hundred plans. Past it, no write that grows them is taken.
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{256} << 20;
// What one folder the service's path makes counts: a block, as the disk counts it.
inline constexpr std::size_t kFolderBytes = 4096;
// How deep below the project's artifact folder a path of the service may lie, its name included:
// as deep as the studio's deepest file (an analysis result, tool/asset/run/result.json).
inline constexpr std::size_t kMaxArtifactDepth = 4;
// A project record the sync takes: over twice what the studio grows itself (10,000 analysed assets
// with their plans make about 28 MB). A larger one stays the service's copy and is named, before
// anything parses it.
inline constexpr std::size_t kMaxProjectRecordBytes = std::size_t{64} << 20;

// What the service's replies have brought into one project's artifact folders, all syncs together:
// the files they wrote (bytes each) and the folders each one's path made (kFolderBytes each, while
// the file is there). The studio's own files there count for nothing until the service writes one.
// Kept in the project's task folder (kBroughtFile, no part of the sync), so that the project's
// deletion takes it along.
class ArtifactBudget {
 public:
  static constexpr std::string_view kBroughtFile = "cloud-brought.json";
  // The largest stored budget read: every file at its longest path (kMaxArtifactDepth names).
  static constexpr std::size_t kMaxStoredBytes = std::size_t{32} << 20;

  // The budget as stored, less the files the scan no longer found. One that is not there starts
  // empty, and so does one whose bytes cannot be taken (named on stderr); one that could not be
  // opened or read (zo_media::tells_of_file) is the error, and nothing is written over it.
  static zo_contracts::Result<ArtifactBudget> load(const cloud::sync::Scope& scope, std::string_view project_id,
                             const cloud::sync::Manifest& manifest);

  // Whether the budget bounds a write at `path`: the project's artifact folders, less its record and log.
  bool counts(std::string_view path) const;
  // Why a write of `bytes` at `path` (one the budget counts) is not taken; none when it fits. A path
  // too deep or a new file past the count is refused; a write that grows what the service brought
  // past the bytes is kept, `details` saying how much.
  struct Verdict {
    bool refused = false;
    std::string reason;
    std::string details;
  };
  std::optional<Verdict> check(std::string_view path, std::size_t bytes) const;
  // A write at `path` that check let through takes its place; called before the write, which
  // makes the folders it counts.
  void take(std::string_view path, std::size_t bytes);
  // Stores the budget when it changed.
  zo_contracts::Result<void> save() const;

  std::size_t files() const { return files_.size(); }
  std::uintmax_t bytes() const { return bytes_; }

 private:
  struct Brought {
    std::uintmax_t bytes = 0;
    std::size_t folders = 0;
  };
  static std::uintmax_t on_disk(const Brought& b) { return b.bytes + kFolderBytes * b.folders; }

  const cloud::sync::Scope* scope_ = nullptr;
  std::string file_;
  std::map<std::string, Brought, std::less<>> files_;
  std::uintmax_t bytes_ = 0;
  bool changed_ = false;
};

// The error of a round or a sync (`what`) that would send `bytes`, past `bound`.
zo_contracts::ToolError too_much_to_send(std::string_view what, std::size_t bytes, std::size_t bound);

// A reply that would write more than a real project changes at once is refused before anything is
// written.
zo_contracts::Result<void> check_write_bounds(const std::map<std::string, std::string>& writes);

}  // namespace zo_workflows::cloud::client::file_sync
