#pragma once
// The record of one finished hand-off to other editing software (an XMEML folder and a CapCut
// folder of pre-cut clips). Paths are relative to the data root with "/" between the parts.

#include <cstdint>
#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

struct HandoffRecord {
  std::string run_id{};
  std::uint32_t timeline_version = 0;
  std::string directory{};
  std::string premiere_dir{};
  std::string xml_path{};
  std::string capcut_dir{};
  json::usize clip_count = 0;
  bool has_bgm = false;
  // The music went over as the converted WAV because no source file of the song was kept.
  bool bgm_as_wav = false;

  friend bool operator==(const HandoffRecord&, const HandoffRecord&) = default;
};
ZO_RECORD(HandoffRecord, ZO_F(run_id), ZO_F(timeline_version), ZO_F(directory), ZO_F(premiere_dir),
          ZO_F(xml_path), ZO_F(capcut_dir), ZO_F(clip_count), ZO_F(has_bgm), ZO_F(bgm_as_wav).def())

}  // namespace zo_contracts
