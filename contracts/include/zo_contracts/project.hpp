#pragma once
// The whole stored state of one project ("project.json") and its short form for the project list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/export.hpp"
#include "zo_contracts/handoff.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/timeline.hpp"

namespace zo_contracts {

// Nothing is checked across fields on reading (a timeline of another project, duplicate asset ids):
// that is for whoever changes the project.
struct Project {
  std::string id{};
  std::string name{};
  std::vector<MediaAsset> assets{};  // in import order
  Timeline timeline{};
  std::vector<ExportRecord> exports{};    // oldest first
  std::vector<HandoffRecord> handoffs{};  // oldest first
  std::optional<analysis::AnalysisReference> person_groups{};
  std::vector<creative::PlanRecord> plans{};
  std::optional<bgm::BgmAsset> bgm{};         // the song under the timeline
  std::optional<bgm::BgmAsset> staged_bgm{};  // imported for the next plan
  bool clip_speed = false;

  const MediaAsset* find_asset(std::string_view asset_id) const;
  MediaAsset* find_asset(std::string_view asset_id);

  friend bool operator==(const Project&, const Project&) = default;
};
// Older files lack the keys after `exports`; person_groups still holds its place in the array form.
ZO_RECORD(Project, ZO_F(id), ZO_F(name), ZO_F(assets), ZO_F(timeline), ZO_F(exports), ZO_F(handoffs).def(),
          ZO_F(person_groups), ZO_F(plans).def(), ZO_F(bgm).def().skip(), ZO_F(staged_bgm).def().skip(),
          ZO_F(clip_speed).def().skip())

// One entry of the project list; only ever written.
struct ProjectSummary {
  std::string id{};
  std::string name{};
  std::uint64_t asset_count = 0;
  std::uint32_t timeline_version = 0;

  static ProjectSummary of(const Project& p);

  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};
ZO_RECORD(ProjectSummary, ZO_F(id), ZO_F(name), ZO_F(asset_count), ZO_F(timeline_version))

}  // namespace zo_contracts
