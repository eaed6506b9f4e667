#pragma once
// Which files of a project take part in the cloud file sync, their digests, and reading, writing and
// removing them below the data root. Paths are relative to the data root with "/" separators.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/cloud/data_paths.hpp"

namespace zo_workflows::cloud::sync {

// Path → SHA-256 digest (64 lower-case hex digits), ordered by path.
using Manifest = std::map<std::string, std::string>;

// Appends one byte as two lower-case hex digits.
void push_hex(std::string& out, unsigned char byte);
// The bytes as lower-case hex text.
std::string hex_string(std::string_view bytes);
// The SHA-256 digest of the text as 64 lower-case hex digits.
std::string digest(std::string_view text);

// Whether `name` is one Scope::write gives its temporaries: "." + a new_id() + ".sync", nothing
// before or after.
bool is_sync_temporary(std::string_view name);

// The largest file in scope that is read here, a project record of this machine's own; what the
// sync takes from the service is bounded lower (src/cloud/sync_bounds.hpp).
inline constexpr std::size_t kProjectRecordBytes = std::size_t{256} << 20;
// The largest file of no record kind (a plan folder's transcript, a file the service named) that is
// read or taken: as large as a record may be. A larger one is neither scanned nor written.
inline constexpr std::size_t kDataFileBytes = zo_contracts::json::kRecordBytes;

// What a file in scope is read as, known from its place: the project record, the interaction log,
// a plan's files by name, an analysis result, a song's beats and meta, the capture and place-name
// caches. Any other file is data: no reader takes it as a record or reads a path from it.
enum class RecordKind {
  data,
  project,
  log,
  plan_song,
  plan_brief,
  plan_script,
  plan_fill,
  plan_review,
  plan_comments,
  plan_timeline,
  plan_partial,
  plan_legacy,
  plan_effect_report,
  analysis,
  song_beats,
  song_meta,
  capture,
  place_names,
};

class Scope {
 public:
  // Canonicalises the root and reads "config/paths.json" (resources folder when fixed, else root).
  static zo_contracts::Result<Scope> open(const std::filesystem::path& data_root);

  const std::filesystem::path& root() const { return root_; }

  bool contains(std::string_view project_id, std::string_view path) const;
  // T/P/"project.json": the project id P; else none.
  std::optional<std::string> project_file(std::string_view path) const;
  // A/P/… with at least one plain component below A/P: a file of the project's own artifacts.
  bool in_artifacts(std::string_view project_id, std::string_view path) const;
  // The components of a path below its project's artifact folder A/P (the file's name included);
  // 0 outside the artifact folder.
  std::size_t artifact_depth(std::string_view path) const;
  // The folders of `path` below its project's artifact folder A/P that are not there yet (a write
  // makes them), outermost first.
  std::vector<std::string> missing_folders(std::string_view path) const;
  // Whether there is a folder (not a link) at `folder`.
  bool is_folder(std::string_view folder) const;
  // T/P/`name`: a file of the project's task folder that is no part of the sync.
  std::string task_file(std::string_view project_id, std::string_view name) const;
  // y of A/P/x/y/…, the component that says whose file it is: the song of A/P/"bgm"/S/"meta.json",
  // the asset of an analysis result A/P/tool/asset/run/"result.json"; none for a shorter path or
  // one outside the artifact folder.
  std::optional<std::string> owner(std::string_view path) const;
  // A/P/"visual"/x/y/"result.json" of any project.
  bool is_visual_result(std::string_view path) const;
  // What a path `contains` holds is read as.
  RecordKind kind(std::string_view path) const;

  // The file read whole as UTF-8 text (within read_bound); none when it cannot be.
  std::optional<std::string> read(std::string_view path) const;
  // What read and read_bytes take of the file at `path`: kDataFileBytes for data, else
  // kProjectRecordBytes.
  std::size_t read_bound(std::string_view path) const;
  // The size of the regular file at `path` (a link not followed); none when there is none.
  std::optional<std::uintmax_t> size(std::string_view path) const;
  // The file's bytes as they are, UTF-8 or not (within read_bound); none when it does not
  // exist. A file over the bound, not a regular file or failing to read: io_error saying why.
  zo_contracts::Result<std::optional<std::string>> read_bytes(std::string_view path) const;
  Manifest scan(std::string_view project_id) const;
  zo_contracts::Result<void> write(std::string_view path, std::string_view bytes) const;
  zo_contracts::Result<void> remove(std::string_view path) const;
  void prune(std::string_view path) const;

 private:
  std::filesystem::path root_;
  std::vector<std::string> tasks_;
  std::vector<std::string> artifacts_;
};

}  // namespace zo_workflows::cloud::sync
