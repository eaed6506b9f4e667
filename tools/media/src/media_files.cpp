/*
 * Resolves media paths under one data root and keeps a capture cache per project as JSON. Opening
 * reads the inbox and artifact folders from config/paths.json and stores them once both have
 * passed the root check; the other methods build on the stored root and artifact folder. Loading
 * and saving the cache both go through artifact_dir, which creates the folder when it is absent.
 */
#include "zo_media/media_files.hpp"

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

Result<MediaFiles> MediaFiles::open(const fs::path& data_root) {
  std::error_code ec;
  fs::path root = fs::canonical(data_root, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  fs::path config = zo_contracts::layout::resources_or(root) / "config" / "paths.json";
  auto text = ZO_TRY(zo_basics::read_file(config));
  auto paths = ZO_TRY(zo_contracts::from_json<MediaPaths>(text));
  ZO_TRY(zo_basics::inside_root(root, paths.inbox));
  ZO_TRY(zo_basics::inside_root(root, paths.artifacts));
  MediaFiles files;
  files.root_ = std::move(root);
  files.inbox_ = std::move(paths.inbox);
  files.artifacts_ = std::move(paths.artifacts);
  return files;
}

Result<fs::path> MediaFiles::resolve_artifact(std::string_view relative) const {
  if (!zo_basics::path_starts_with(fs::path(relative), fs::path(artifacts_)))
    return std::unexpected(ToolError("invalid_path", "只能读取项目媒体产物"));
  return zo_basics::inside_root(root_, relative);
}

Result<fs::path> MediaFiles::artifact_dir(std::string_view id, std::string_view kind) const {
  // The id becomes part of a path, so it is checked before the join and before a folder is
  // created.
  if (!zo_basics::is_plain_id(id)) return std::unexpected(ToolError("invalid_id", "无效的项目或运行标识"));
  std::string rel = artifacts_ + "/" + std::string(id) + "/" + std::string(kind);
  fs::path dir = ZO_TRY(zo_basics::inside_root(root_, rel));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  return dir;
}

// A bad id, an unreadable file and unparsable JSON all give an empty cache, so the caller cannot
// tell a first run from a damaged file.
CaptureCache MediaFiles::load_capture_cache(std::string_view project_id) const {
  auto dir = artifact_dir(project_id, "capture");
  if (!dir) return {};
  auto text = zo_basics::read_file(*dir / "capture.json");
  if (!text) return {};
  auto cache = zo_contracts::from_json<CaptureCache>(*text);
  return cache ? std::move(*cache) : CaptureCache{};
}

Result<void> MediaFiles::save_capture_cache(std::string_view project_id, const CaptureCache& cache) const {
  fs::path dir = ZO_TRY(artifact_dir(project_id, "capture"));
  fs::path target = dir / "capture.json";
  ZO_TRY(zo_basics::relative_to_root(root_, target));
  std::error_code ec;
  // An error during this check also gives false, so it too is reported as a missing parent.
  if (!fs::is_directory(target.parent_path(), ec)) return std::unexpected(ToolError("invalid_path", "缺少父目录"));
  // Converted before the write, so a failed conversion leaves an existing capture.json as it was.
  std::string text = ZO_TRY(zo_contracts::to_json_pretty(cache));
  return zo_basics::write_atomic(target, text, zo_basics::Sync::data);
}

}  // namespace zo_media
