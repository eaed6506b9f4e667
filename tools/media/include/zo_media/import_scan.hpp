#pragma once
// Import: the chosen files and folders turned into the list of media files to register (Live
// Photos paired), and one file registered as a new asset with its capture reading.

#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_media/probe.hpp"

namespace zo_media {

struct ScanResult {
  std::vector<std::filesystem::path> files;
  std::vector<zo_contracts::ImportFailure> failures;
};

// Every input path in order: folders listed in sorted order (stills and videos only, linked folders
// not followed), files taken whatever their extension; a Live Photo still is replaced by its video;
// each file once (by its canonical path).
ScanResult scan(const std::vector<std::string>& paths);

// One path of the scan: appends files and failures.
void scan_visit(const std::filesystem::path& path, std::vector<std::filesystem::path>& files,
                std::vector<zo_contracts::ImportFailure>& failures);

// Whether the path's extension, ASCII lower-cased, is one of `exts`.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> exts);

// A file in the same folder with exactly the same stem and one of `exts` (in any case), the first
// in sorted order; absent when there is none.
std::optional<std::filesystem::path> sibling_with_extension(const std::filesystem::path& path,
                                                            std::span<const std::string_view> exts);

// A new asset for the file, with the probe's capture reading (none for a still image).
zo_contracts::Result<std::pair<zo_contracts::MediaAsset, std::optional<CaptureReading>>> register_with_capture(
    std::string_view path, const zo_contracts::MediaBackend& backend);

}  // namespace zo_media
