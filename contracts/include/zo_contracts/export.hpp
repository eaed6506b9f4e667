#pragma once
// Records of a finished video export: the export itself and each pre-cut clip file it joined.
// Paths are relative to the data root with "/" between the parts. Nothing is range-checked on
// reading.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

struct DerivedClip {
  std::string clip_id{};
  std::string asset_id{};
  std::int64_t source_in_us = 0;
  std::int64_t source_out_us = 0;
  std::optional<std::int64_t> image_duration_us{};
  std::string path{};
  std::int64_t duration_us = 0;  // as the probe of the cut file reports it

  friend bool operator==(const DerivedClip&, const DerivedClip&) = default;
};
ZO_RECORD(DerivedClip, ZO_F(clip_id), ZO_F(asset_id), ZO_F(source_in_us), ZO_F(source_out_us),
          ZO_F(image_duration_us), ZO_F(path), ZO_F(duration_us))

struct ExportRecord {
  std::string run_id{};
  std::uint32_t timeline_version = 0;
  std::string timeline_snapshot_path{};
  std::string video_path{};
  std::vector<DerivedClip> clips{};

  friend bool operator==(const ExportRecord&, const ExportRecord&) = default;
};
ZO_RECORD(ExportRecord, ZO_F(run_id), ZO_F(timeline_version), ZO_F(timeline_snapshot_path), ZO_F(video_path),
          ZO_F(clips))

}  // namespace zo_contracts
