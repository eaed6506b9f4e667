#pragma once
// One imported photo or video: where its source lies and what it was like at import, what the
// probe found, and what later runs made of it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/media_info.hpp"

namespace zo_contracts {

// The still image that belongs to the video of a Live Photo (an absolute path).
struct LivePhoto {
  std::string still_path{};

  friend bool operator==(const LivePhoto&, const LivePhoto&) = default;
};
ZO_RECORD(LivePhoto, ZO_F(still_path))

struct MediaAsset {
  std::string id{};
  std::string name{};         // the source's file name at import
  std::string source_path{};  // absolute, links resolved; the source is never copied
  std::uint64_t source_size = 0;
  std::uint64_t source_modified_ms = 0;
  std::uint64_t source_created_ms = 0;  // 0 when not reported
  MediaInfo info{};
  std::optional<std::string> thumbnail_path{};  // relative to the data root
  std::vector<FrameSample> samples{};           // of the latest sampling run
  std::optional<ProxyReference> proxy{};
  std::vector<analysis::AnalysisReference> analyses{};
  std::optional<LivePhoto> live_photo{};

  friend bool operator==(const MediaAsset&, const MediaAsset&) = default;
};
// The array form may leave out source_created_ms and live_photo only where it ends before them.
ZO_RECORD(MediaAsset, ZO_F(id), ZO_F(name), ZO_F(source_path), ZO_F(source_size), ZO_F(source_modified_ms),
          ZO_F(source_created_ms).def(), ZO_F(info), ZO_F(thumbnail_path), ZO_F(samples), ZO_F(proxy),
          ZO_F(analyses), ZO_F(live_photo).def().skip())

}  // namespace zo_contracts
