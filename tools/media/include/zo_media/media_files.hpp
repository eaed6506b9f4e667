#pragma once
// The media file store: the inbox and the artifacts folder of the data root, read from
// "config/paths.json", with the checks that keep every artifact path inside them.

#include <filesystem>
#include <string>
#include <string_view>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/capture.hpp"

namespace zo_media {

// The store's keys of "config/paths.json" (other keys belong to other stores).
struct MediaPaths {
  std::string inbox;
  std::string artifacts;
};
ZO_RECORD(MediaPaths, ZO_F(inbox), ZO_F(artifacts))

class MediaFiles {
 public:
  // Canonicalises the root, reads "config/paths.json" (under the resources folder when one is
  // fixed, else under the root) and checks both folders with the project data-path check.
  static zo_contracts::Result<MediaFiles> open(const std::filesystem::path& data_root);

  const std::filesystem::path& root() const { return root_; }
  const std::string& inbox() const { return inbox_; }
  const std::string& artifacts() const { return artifacts_; }

  // The file a stored artifact reference names: it must begin with the artifacts folder
  // (invalid_path "只能读取项目媒体产物") and pass the data-path check.
  zo_contracts::Result<std::filesystem::path> resolve_artifact(std::string_view relative) const;

  // root/artifacts/id/kind, created with its parents. The id must be a plain id (invalid_id).
  zo_contracts::Result<std::filesystem::path> artifact_dir(std::string_view id, std::string_view kind) const;

  // The project's "capture/capture.json"; anything unreadable gives an empty cache.
  CaptureCache load_capture_cache(std::string_view project_id) const;
  // Replaces "capture/capture.json" atomically (pretty JSON, data flushed before the rename).
  zo_contracts::Result<void> save_capture_cache(std::string_view project_id, const CaptureCache& cache) const;

 private:
  std::filesystem::path root_;
  std::string inbox_;
  std::string artifacts_;
};

}  // namespace zo_media
