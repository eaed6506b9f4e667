#pragma once
// The media artifact files of one data root: the data-path rules for every path the media code is
// given, the artifact folder of a project, reference texts for records, and the three JSON files
// "samples.json", "sources.json" and "capture/capture.json". Immutable once opened; shared freely.

#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/capture.hpp"

namespace zo_basics {
struct Unanswered;  // zo_basics/file_look.hpp
}

namespace zo_media::files {

// The media part of "config/paths.json"; other keys of the file are ignored.
struct MediaPaths {
  std::string inbox;
  std::string artifacts;
};
ZO_RECORD(MediaPaths, ZO_F(inbox), ZO_F(artifacts))

class MediaFiles {
 public:
  // Canonicalises the root, reads "config/paths.json" from the resources folder (or the root when
  // none was fixed at start-up) and checks both folders.
  static zo_contracts::Result<MediaFiles> open(const std::filesystem::path& root);
  // From parts already checked by the caller (the root canonical).
  MediaFiles(std::filesystem::path canonical_root, MediaPaths paths);

  const std::filesystem::path& root() const { return root_; }
  const std::string& inbox() const { return paths_.inbox; }
  const std::string& artifacts() const { return paths_.artifacts; }

  // The data-path check: the root joined with `path`, which must stay inside the root.
  zo_contracts::Result<std::filesystem::path> relative(const std::filesystem::path& path) const;
  // A path a request asks to read: only media artifacts, then the data-path check.
  zo_contracts::Result<std::filesystem::path> readable(std::string_view reference) const;
  // A file project `project_id`'s record names, as where it is used: in that project's own folder
  // (zo_basics::project_file).
  zo_contracts::Result<std::filesystem::path> project_file(std::string_view project_id,
                                                           std::string_view reference) const;
  // The reference text ("/"-separated, relative to the root) of a path inside the root.
  zo_contracts::Result<std::string> reference(const std::filesystem::path& path) const;
  // Creates root/artifacts/<project id>/<sub_path> with its parents and returns it.
  zo_contracts::Result<std::filesystem::path> artifact_dir(std::string_view project_id,
                                                           const std::filesystem::path& sub_path) const;
  // The reference text of a path that must lie under the artifacts folder.
  zo_contracts::Result<std::string> artifact_reference(const std::filesystem::path& path) const;

  zo_contracts::Result<void> save_samples(const std::filesystem::path& folder,
                                          const std::vector<zo_contracts::FrameSample>& samples) const;
  zo_contracts::Result<void> save_sources(std::string_view project_id,
                                          const std::vector<zo_contracts::MediaAsset>& assets) const;
  // An empty map on any failure: a missing or damaged cache only costs a fresh probe.
  std::map<std::string, CaptureEntry> load_capture_cache(std::string_view project_id) const;
  // As load_capture_cache, but a cache that could not be read for want of a resource (descriptors)
  // is that error, not an empty cache: a writer must not replace a sound cache it did not read.
  zo_contracts::Result<std::map<std::string, CaptureEntry>> read_capture_cache(std::string_view project_id) const;
  zo_contracts::Result<void> save_capture_cache(std::string_view project_id,
                                                const std::map<std::string, CaptureEntry>& entries) const;

  zo_contracts::Result<std::filesystem::path> locate(const zo_contracts::MediaAsset& asset) const;

 private:
  std::filesystem::path root_;
  MediaPaths paths_;
};

// A look at a source's file: its stat, links followed, or the errno it failed with. The one look
// that the readers of a source's size, times and identity take (a source on a mount that stopped
// answering holds it in the kernel).
std::expected<struct stat, int> stat_source(const std::filesystem::path& path);
// stat_source bounded by this thread's look bound (zo_basics::look_at): why it gave no answer, at
// once when the file's look was left before, else its answer. Every reader below looks so.
std::expected<std::expected<struct stat, int>, zo_basics::Unanswered> look_source(const std::filesystem::path& path);

// The signature of a source file, which the import records of it and every reader that takes it for
// the asset's compares: its size and its modification time in whole milliseconds, links followed.
// source_missing "分析所引用原片不存在" (the system's text as details) when it cannot be examined, and
// unanswered_error when its look gave no answer within the thread's look bound. A
// time before 1970 (a card's clock never set) is unknown: 0, as the import records it.
zo_contracts::Result<zo_contracts::analysis::SourceSignature> source_signature(const std::filesystem::path& path);

// The signature and the mark (source_mark) of one look at a source, for a reader that keeps both.
zo_contracts::analysis::SourceSignature signature_of(const struct stat& st);
std::string mark_of(const struct stat& st);

// Whether the signature is the one recorded for the asset at its import (`source_size`,
// `source_modified_ms`).
bool matches_catalog(const zo_contracts::MediaAsset& asset, const zo_contracts::analysis::SourceSignature& signature);

// The one check that a source is still the file the asset's import recorded: source_signature's
// errors (source_missing, invalid_source) naming the asset and its file, and when the signature
// differs (matches_catalog) `source_changed` with `message`, naming the asset, its file, and the
// size and time it has now and had at the import ("asset {id} ({path}): now {n} bytes, modified
// {t} ms; imported {n} bytes, modified {t} ms"). Every reader that takes a source for its asset
// (the locator, the analyses) asks it.
zo_contracts::Result<void> check_source_unchanged(const zo_contracts::MediaAsset& asset,
                                                  std::string_view message = "原片已变化，请恢复原片或重新导入");

// Finds an asset's source file on the local disk: its `source_path`, when that names an existing
// regular file (links followed), else `source_missing` "原片不存在，请恢复原片位置" with the path as
// details; and only while it is the file the asset recorded (matches_catalog), else
// `source_changed` "原片已变化，请恢复原片或重新导入" naming the asset, its file, and the size and
// time it has now and had at the import.
class LocalMediaLocator final : public zo_contracts::MediaLocator {
 public:
  LocalMediaLocator() = default;
  // With a run's stop: a look at a source's file that the kernel holds (a mount that stopped
  // answering) ends with `cancelled` once the stop is set, the look left to end on a thread of its
  // own and its result dropped (a reading mark is then empty). Without one, the looks are bounded
  // by the thread's look bound.
  explicit LocalMediaLocator(const std::atomic<bool>* stop) : stop_(stop) {}

  zo_contracts::Result<std::filesystem::path> locate(const zo_contracts::MediaAsset& asset) const override;
  // source_mark of the asset's file.
  std::string reading_mark(const zo_contracts::MediaAsset& asset) const override;
  // locate, then check_source_kept.
  zo_contracts::Result<void> check_kept(const zo_contracts::MediaAsset& asset, const std::string& mark) const override;

 private:
  const std::atomic<bool>* stop_ = nullptr;
};

// What a copy that keeps a file's times cannot restore of it, links followed: "inode {n} on device
// {n}, changed {s}.{ns}" (its identity and its change time, which any write or truncation moves);
// empty when it cannot be examined or its look gave no answer. A chmod moves it too, so it is
// compared only within one run, never with the import.
std::string source_mark(const std::filesystem::path& path);

// That the asset's source is still the file a reading began on (`mark`, source_mark then; an empty
// mark tells nothing): else `source_changed` with `message`, naming the asset, its file, and what
// it is now and was then ("asset {id} ({path}): now {mark}; when read {mark}"); unanswered_error
// when the look now gave no answer.
zo_contracts::Result<void> check_source_kept(const zo_contracts::MediaAsset& asset, const std::string& mark,
                                             std::string_view message = "原片已变化，请恢复原片或重新导入");

// The invalid_id error of project ids that cannot name a folder.
zo_contracts::ToolError invalid_id();

}  // namespace zo_media::files
