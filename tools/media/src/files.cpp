/*
 * Resolves project ids and references to paths under one data root, writes the JSON records kept
 * there, and tells whether a source file is still the one imported. The path methods hand their
 * checks to zo_basics, and the save methods resolve their target before write_json replaces it.
 * Source paths are not resolved against the root: they are looked at through look_source, whose
 * one stat yields both the signature compared with the catalogue and the mark compared between two
 * looks.
 */
#include "zo_media/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "test_seams.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/file_look.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_media::files {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::SourceSignature;

namespace {

ToolError invalid_path(const char* message) {
  return ToolError("invalid_path", message);
}

// One entry of "sources.json", keys in this order.
struct SourceEntry {
  // save_sources fills these by position, so the order here and in its braces must stay the same:
  // modified_ms and size have one type, and a swap would compile.
  std::string asset_id;
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
  std::string source_path;
};
ZO_RECORD(SourceEntry, ZO_F(asset_id), ZO_F(modified_ms), ZO_F(size), ZO_F(source_path))
ZO_RECORD_DEFINE(SourceEntry)

// Atomic JSON write of a file: pretty (two blanks), no final line break, temp sibling + rename.
template <class T>
Result<void> write_json(const fs::path& target, const T& value, const fs::path& root) {
  // A bare file name gives no folder to create, so it is refused before anything is touched.
  if (!target.has_parent_path() || target.parent_path().empty()) return std::unexpected(invalid_path("缺少父目录"));
  ZO_TRY(zo_basics::create_folders(target.parent_path(), root));
  // Serialised before the write begins, so a value that cannot be turned into JSON leaves the
  // earlier file as it was.
  std::string text = ZO_TRY(zo_contracts::to_json_pretty(value));
  return zo_basics::write_atomic(target, text, zo_basics::Sync::full, root);
}

}  // namespace

ToolError invalid_id() { return zo_basics::invalid_id(); }

MediaFiles::MediaFiles(fs::path canonical_root, MediaPaths paths)
    : root_(std::move(canonical_root)), paths_(std::move(paths)) {}

// The root is made canonical first, since the place of paths.json is derived from it. Both
// configured folders are then resolved for their errors alone, so a bad configuration fails here
// and not at the first use.
Result<MediaFiles> MediaFiles::open(const fs::path& root) {
  fs::path canonical = ZO_TRY(zo_basics::data_root(root));
  fs::path config = zo_contracts::layout::resources_or(canonical) / "config" / "paths.json";
  MediaPaths paths = ZO_TRY(zo_basics::read_resource_record<MediaPaths>(config));
  MediaFiles files(std::move(canonical), std::move(paths));
  ZO_TRY(files.relative(files.paths_.inbox));
  ZO_TRY(files.relative(files.paths_.artifacts));
  return files;
}

Result<fs::path> MediaFiles::relative(const fs::path& path) const {
  return zo_basics::inside_root(root_, path.native());
}

// The reference must begin with the artifacts folder before it is resolved, so one to another
// folder under the root is refused with invalid_path.
Result<fs::path> MediaFiles::readable(std::string_view reference) const {
  if (!zo_basics::path_starts_with(fs::path(reference), fs::path(paths_.artifacts)))
    return std::unexpected(invalid_path("只能读取项目媒体产物"));
  return relative(fs::path(reference));
}

Result<fs::path> MediaFiles::project_file(std::string_view project_id, std::string_view reference) const {
  return zo_basics::project_file(root_, paths_.artifacts, project_id, reference);
}

Result<std::string> MediaFiles::reference(const fs::path& path) const {
  return zo_basics::relative_to_root(root_, path);
}

Result<fs::path> MediaFiles::artifact_dir(std::string_view project_id, const fs::path& sub_path) const {
  return zo_basics::artifact_dir(root_, paths_.artifacts, project_id, sub_path);
}

Result<std::string> MediaFiles::artifact_reference(const fs::path& path) const {
  std::string text = ZO_TRY(reference(path));
  if (!zo_basics::path_starts_with(fs::path(text), fs::path(paths_.artifacts)))
    return std::unexpected(invalid_path("只能读取项目媒体产物"));
  // Resolved only for its error: the caller gets the text, which must also hold when it is later
  // read back as a reference.
  ZO_TRY(relative(fs::path(text)));
  return text;
}

// The folder must lie in the artifacts; then the file itself is checked against the root. Both
// calls serve only for their errors.
Result<void> MediaFiles::save_samples(const fs::path& folder, const std::vector<zo_contracts::FrameSample>& samples) const {
  ZO_TRY(artifact_reference(folder));
  fs::path target = folder / "samples.json";
  ZO_TRY(reference(target));
  return write_json(target, samples, root_);
}

Result<void> MediaFiles::save_sources(std::string_view project_id,
                                      const std::vector<zo_contracts::MediaAsset>& assets) const {
  // The id becomes a folder name in the path below, so it is checked before it is joined.
  if (!zo_basics::is_plain_id(project_id)) return std::unexpected(invalid_id());
  fs::path target = ZO_TRY(relative(fs::path(paths_.inbox) / project_id / "sources.json"));
  ZO_TRY(reference(target));
  std::vector<SourceEntry> entries;
  entries.reserve(assets.size());
  for (const auto& a : assets) entries.push_back({a.id, a.source_modified_ms, a.source_size, a.source_path});
  return write_json(target, entries, root_);
}

// Every failure, a shortage too, reads as an empty map here; read_capture_cache keeps the shortage
// apart.
std::map<std::string, CaptureEntry> MediaFiles::load_capture_cache(std::string_view project_id) const {
  return read_capture_cache(project_id).value_or(std::map<std::string, CaptureEntry>());
}

// Only a shortage is an error, since it says nothing about the cache, which may be intact. A
// folder that is refused, a file that cannot be read or text that does not parse gives an empty
// map.
Result<std::map<std::string, CaptureEntry>> MediaFiles::read_capture_cache(std::string_view project_id) const {
  auto dir = artifact_dir(project_id, "capture");
  if (!dir && zo_contracts::resource_shortage(dir.error())) return std::unexpected(std::move(dir).error());
  if (!dir) return {};
  const fs::path file = *dir / "capture.json";
  auto text = zo_basics::read_file(file);
  if (!text && zo_contracts::resource_shortage(text.error()))
    return std::unexpected(zo_basics::naming_file(std::move(text).error(), file));
  if (!text) return {};
  auto cache = zo_contracts::from_json<CaptureCache>(*text);
  if (!cache) return {};
  return std::move(cache->assets);
}

// The given map replaces the stored one whole; entries left out of it are lost.
Result<void> MediaFiles::save_capture_cache(std::string_view project_id,
                                            const std::map<std::string, CaptureEntry>& entries) const {
  fs::path dir = ZO_TRY(artifact_dir(project_id, "capture"));
  fs::path target = dir / "capture.json";
  ZO_TRY(reference(target));
  CaptureCache cache;
  cache.assets = entries;
  return write_json(target, cache, root_);
}

Result<fs::path> MediaFiles::locate(const zo_contracts::MediaAsset& asset) const {
  return LocalMediaLocator().locate(asset);
}

std::expected<struct stat, int> stat_source(const fs::path& path) {
  at_source_look(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// The outer result tells whether the look was answered, the inner one what stat said, or its
// errno. The lambda copies the path, so the look does not lean on the caller's reference.
std::expected<std::expected<struct stat, int>, zo_basics::Unanswered> look_source(const fs::path& path) {
  return zo_basics::look_at(path, [path] { return stat_source(path); });
}

Result<SourceSignature> source_signature(const fs::path& path) {
  auto answered = look_source(path);
  if (!answered) return std::unexpected(zo_basics::unanswered_error(path, answered.error()));
  const auto& looked = *answered;
  // Whatever errno stat gave, not just that of an absent file, becomes source_missing, with the
  // system's words in the details.
  if (!looked)
    return std::unexpected(
        ToolError("source_missing", "分析所引用原片不存在")
            .with_details(zo_contracts::io_error_text(std::error_code(looked.error(), std::generic_category()))));
  return signature_of(*looked);
}

SourceSignature signature_of(const struct stat& st) {
  // A time before 1970 is recorded as unknown (0), as the import records it: the size still tells.
  if (st.st_mtim.tv_sec < 0) return SourceSignature{static_cast<std::uint64_t>(st.st_size), 0};
  // Whole milliseconds, the rest cut off: 1700000000 s and 123456789 ns give 1700000000123.
  return SourceSignature{static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000};
}

// Tells apart files that a signature cannot: a replacement with equal size and modification time
// still has another inode or change time. The nanoseconds are padded to nine digits, so 5 s and 42
// ns reads 5.000000042.
std::string mark_of(const struct stat& st) {
  return fmt::format("inode {} on device {}, changed {}.{:09}", static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec));
}

bool matches_catalog(const zo_contracts::MediaAsset& asset, const SourceSignature& signature) {
  return signature == SourceSignature{asset.source_size, asset.source_modified_ms};
}

// A cancelled look passes through untouched, other failures gain the asset's name, and a differing
// size or time is source_changed with both readings in the details.
Result<void> check_source_unchanged(const zo_contracts::MediaAsset& asset, std::string_view message) {
  const std::string named = fmt::format("asset {} ({})", asset.id, asset.source_path);
  auto now = source_signature(asset.source_path);
  if (!now && now.error().code == "cancelled") return std::unexpected(std::move(now).error());
  if (!now) return std::unexpected(zo_basics::naming_file(std::move(now).error(), named));
  if (!matches_catalog(asset, *now))
    return std::unexpected(ToolError("source_changed", std::string(message))
                               .with_details(fmt::format("{}: now {} bytes, modified {} ms; imported {} bytes, "
                                                         "modified {} ms",
                                                         named, now->size, now->modified_ms, asset.source_size,
                                                         asset.source_modified_ms)));
  return {};
}

namespace {

// Looks twice: first for a regular file (a folder counts as missing), then for the catalogue's
// size and time. An unanswered look keeps its own error and is not called missing.
Result<fs::path> locate_source(const zo_contracts::MediaAsset& asset) {
  fs::path p(asset.source_path);
  auto missing = [&] {
    return std::unexpected(ToolError("source_missing", "原片不存在，请恢复原片位置").with_details(asset.source_path));
  };
  auto answered = look_source(p);
  if (!answered) return std::unexpected(zo_basics::unanswered_error(p, answered.error()));
  if (!*answered || !S_ISREG((*answered)->st_mode)) return missing();
  auto checked = check_source_unchanged(asset);
  // The file can vanish between the two looks; that gets the same message as one gone from the
  // start.
  if (!checked && checked.error().code == "source_missing") return missing();
  if (!checked) return std::unexpected(std::move(checked).error());
  return p;
}

// The locator's stop, when it has one, bounds its looks in place of the thread's bound.
std::optional<zo_basics::ScopedLookBound> stop_bound(const std::atomic<bool>* stop) {
  if (!stop) return std::nullopt;
  // Starts from the thread's present bound and changes the stop alone, so its other limits still
  // hold.
  zo_basics::LookBound bound = zo_basics::look_bound();
  bound.stop = stop;
  return std::optional<zo_basics::ScopedLookBound>(std::in_place, bound);
}

}  // namespace

Result<fs::path> LocalMediaLocator::locate(const zo_contracts::MediaAsset& asset) const {
  // Kept in a named local so that it spans the looks below; a temporary would end before them.
  const auto bound = stop_bound(stop_);
  return locate_source(asset);
}

std::string LocalMediaLocator::reading_mark(const zo_contracts::MediaAsset& asset) const {
  const auto bound = stop_bound(stop_);
  return source_mark(asset.source_path);
}

// First the catalogue's check, then the mark's. With an empty mark only the first one counts.
Result<void> LocalMediaLocator::check_kept(const zo_contracts::MediaAsset& asset, const std::string& mark) const {
  const auto bound = stop_bound(stop_);
  ZO_TRY(locate_source(asset));
  return check_source_kept(asset, mark);
}

// Empty both when the look was unanswered and when stat failed; check_source_kept takes that as
// nothing to compare.
std::string source_mark(const fs::path& path) {
  auto answered = look_source(path);
  if (!answered || !*answered) return {};
  return mark_of(**answered);
}

Result<void> check_source_kept(const zo_contracts::MediaAsset& asset, const std::string& mark,
                               std::string_view message) {
  if (mark.empty()) return {};
  auto answered = look_source(asset.source_path);
  if (!answered) return std::unexpected(zo_basics::unanswered_error(asset.source_path, answered.error()));
  // A file now gone gives an empty text, which differs from the mark, so it is reported as
  // source_changed and not as source_missing.
  const std::string now = *answered ? mark_of(**answered) : std::string();
  if (now == mark) return {};
  return std::unexpected(ToolError("source_changed", std::string(message))
                             .with_details(fmt::format("asset {} ({}): now {}; when read {}", asset.id,
                                                       asset.source_path, now.empty() ? "unreadable" : now, mark)));
}

}  // namespace zo_media::files
