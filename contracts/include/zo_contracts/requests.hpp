#pragma once
// Request bodies that create a project, import media and sample frames, and the report of an
// import. Readers check form only; the operations check the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts {

struct CreateProject {
  std::string name{};  // trimmed by the store, which refuses an empty result
  RenderProfile output{};

  friend bool operator==(const CreateProject&, const CreateProject&) = default;
};
ZO_RECORD(CreateProject, ZO_F(name), ZO_F(output))

// Files and folders to import; folders are expanded into the media files they hold.
struct ImportRequest {
  std::vector<std::string> paths{};

  friend bool operator==(const ImportRequest&, const ImportRequest&) = default;
};
ZO_RECORD(ImportRequest, ZO_F(paths))

struct ImportFailure {
  std::string path{};  // invalid UTF-8 replaced by U+FFFD
  ToolError error{};

  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};
ZO_RECORD(ImportFailure, ZO_F(path), ZO_F(error))

// A walked folder and how many of its own entries it passed over: files neither a still nor a video
// by extension (a DVD's .VOB, a PDF), and what a system or device made (a macOS "._" sidecar, a
// trash or thumbnail folder, one each). `look_like_media` names those of them that would be a still
// or a video but for the dots or spaces their names end in ("trail.mp4.", which Windows cannot
// open); it is written only when not empty.
struct ImportPassedOver {
  std::string folder{};  // invalid UTF-8 replaced by U+FFFD
  std::uint64_t files = 0;
  std::vector<std::string> look_like_media{};

  friend bool operator==(const ImportPassedOver&, const ImportPassedOver&) = default;
};
ZO_RECORD(ImportPassedOver, ZO_F(folder), ZO_F(files), ZO_F(look_like_media).def().skip())

// `passed_over` lists the walked folders that passed files over, in walk order; it is written only
// when not empty.
struct ImportResult {
  std::vector<std::string> imported{};  // new asset ids, in processing order
  std::vector<ImportFailure> failures{};
  std::vector<ImportPassedOver> passed_over{};

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};
ZO_RECORD(ImportResult, ZO_F(imported), ZO_F(failures), ZO_F(passed_over).def().skip())

// Every field has a default, so {} and [] are both the default request.
struct SampleRequest {
  std::int64_t interval_us = 5000000;
  std::int64_t start_us = 0;
  std::optional<std::int64_t> end_us{};  // absent: the asset's duration
  std::uint32_t max_width = 640;
  std::uint32_t max_height = 640;
  std::optional<std::vector<std::int64_t>> timestamps_us{};  // in place of the grid when present
  std::optional<std::int64_t> keyframe_tolerance_us{};

  friend bool operator==(const SampleRequest&, const SampleRequest&) = default;
};
ZO_RECORD(SampleRequest, ZO_F(interval_us).def(), ZO_F(start_us).def(), ZO_F(end_us).def(), ZO_F(max_width).def(),
          ZO_F(max_height).def(), ZO_F(timestamps_us).def(), ZO_F(keyframe_tolerance_us).def())

}  // namespace zo_contracts
