#pragma once
// Import: the chosen files and folders turned into the list of media files to register (Live
// Photos paired), and one file registered as a new asset with its capture reading.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_media/probe.hpp"

namespace zo_media {

// A folder of the walk and how many of its own entries it passed over: files that are not a still
// or a video by extension, and what a system or a device made there (a macOS "._" sidecar, an
// Android trashed file, a trash or thumbnail folder, a camera's proxies), one each.
struct PassedOver {
  std::filesystem::path folder;
  std::size_t files = 0;
};

struct ScanResult {
  std::vector<std::filesystem::path> files;
  std::vector<zo_contracts::ImportFailure> failures;
  // Every walked folder that passed files over, in walk order.
  std::vector<PassedOver> passed_over;
};

// Folder entries one scan looks at, over all its input paths, far above any real trip: the walk of a
// whole disk ends there instead of listing it.
inline constexpr std::size_t kScanMaxEntries = 100'000;

// What one scan may take: its stop flag (polled at every folder entry) and its bound on entries.
struct ScanBounds {
  const std::atomic<bool>* stop = nullptr;
  std::size_t max_entries = kScanMaxEntries;
};

// A scan under way: the lists it fills and how many folder entries it has seen.
struct ScanWalk {
  ScanResult found;
  ScanBounds bounds;
  std::size_t entries = 0;
};

// Every input path in order: folders listed in sorted order (stills and videos only, linked folders
// not followed, nothing a system or a device made: no "._" sidecars, trash or cache folders), files
// taken whatever their extension or name; a Live Photo still is replaced by its
// video; each file once (by its canonical path). A path with a NUL, or one on a pseudo file system (/proc, /sys, /dev
// and the like), is a failure invalid_path "路径无效" and is never read.
//
// Ends with cancelled "已停止" once the stop flag is set, and with too_many_files
// "导入的文件夹里文件太多（超过 {} 个），请选择更小的文件夹" when the folders hold more entries than
// `max_entries`; no list is returned then.
zo_contracts::Result<ScanResult> scan(const std::vector<std::string>& paths, ScanBounds bounds = {});

// One path of the scan: appends files and failures; the errors of `scan`.
zo_contracts::Result<void> scan_visit(const std::filesystem::path& path, ScanWalk& walk);

// Whether the path's extension, ASCII lower-cased, is one of `exts`.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> exts);

// A file in the same folder with exactly the same stem and one of `exts` (in any case), the first
// in sorted order; absent when there is none.
std::optional<std::filesystem::path> sibling_with_extension(const std::filesystem::path& path,
                                                            std::span<const std::string_view> exts);

// A new asset for the file, with the probe's capture reading (none for a still image). A file that is
// not valid UTF-8 or lies on a pseudo file system: invalid_path "路径无效".
zo_contracts::Result<std::pair<zo_contracts::MediaAsset, std::optional<CaptureReading>>> register_with_capture(
    std::string_view path, const zo_contracts::MediaBackend& backend);

}  // namespace zo_media
