#pragma once
// Test support: small builders for the script-rule tests (a catalog of windows, a script of beats, a
// group index), each written in one line per case.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_scene_groups/scene_groups.hpp"

namespace zo_test::plans {

namespace cr = zo_contracts::creative;

// "" when the check accepts, else its message; a refusal must carry `code` and no details.
inline std::string refusal_text(const zo_creative_tools::Check& c, const char* code) {
  if (c) return "";
  EXPECT_EQ(c.error().code, code);
  EXPECT_FALSE(c.error().details);
  return c.error().message;
}

// A window [start, end) with hard cuts inside.
inline cr::CatalogWindow win(std::string id, std::int64_t start_us, std::int64_t end_us,
                             std::vector<std::int64_t> cuts_us = {}) {
  cr::CatalogWindow w;
  w.id = std::move(id);
  w.range = {start_us, end_us};
  w.cuts_us = std::move(cuts_us);
  return w;
}

// A video asset of `duration_us` with its windows in the given order.
inline cr::CatalogAsset asset(std::string id, std::vector<cr::CatalogWindow> windows = {},
                              std::int64_t duration_us = 60'000'000,
                              zo_contracts::MediaKind kind = zo_contracts::MediaKind::video) {
  cr::CatalogAsset a;
  a.asset_id = std::move(id);
  a.name = a.asset_id + ".mp4";
  a.kind = kind;
  a.duration_us = duration_us;
  a.windows = std::move(windows);
  return a;
}

inline cr::PlanCatalog catalog(std::vector<cr::CatalogAsset> assets) {
  cr::PlanCatalog c;
  c.assets = std::move(assets);
  return c;
}

// Assets with the given ids, each with one window "w1" of 10 s.
inline cr::PlanCatalog catalog_of_ids(std::initializer_list<const char*> ids) {
  cr::PlanCatalog c;
  for (const char* id : ids) c.assets.push_back(asset(id, {win("w1", 0, 10'000'000)}));
  return c;
}

// A complete beat that passes every per-beat rule against `catalog_of_ids({"a1"})`.
inline cr::ScriptBeat beat(std::string id, std::int64_t target_duration_us = 5'000'000) {
  cr::ScriptBeat b;
  b.id = std::move(id);
  b.role = "开场";
  b.purpose = "交代地点";
  b.visual_needs = {"海边全景"};
  b.target_duration_us = target_duration_us;
  b.order_basis = "时间顺序";
  b.feasibility = {{"a1", "w1"}};
  return b;
}

// A script that passes the whole-script check against an empty brief, with these beats.
inline cr::CreativeScript script(std::vector<cr::ScriptBeat> beats) {
  cr::CreativeScript s;
  s.title = "海边一日";
  s.theme = "放松";
  s.intent_assessment = "记录旅行";
  s.recommendation = "按时间线剪";
  s.beats = std::move(beats);
  return s;
}

// Beats with these ids and lengths.
inline std::vector<cr::ScriptBeat> beats(std::initializer_list<std::pair<const char*, std::int64_t>> list) {
  std::vector<cr::ScriptBeat> out;
  for (const auto& [id, us] : list) out.push_back(beat(id, us));
  return out;
}

// A scene group whose member windows have these lengths.
inline zo_scene_groups::SceneGroup group(std::string id, std::vector<std::int64_t> window_us = {10'000'000}) {
  zo_scene_groups::SceneGroup g;
  g.id = std::move(id);
  std::int64_t start = 0;
  for (std::size_t i = 0; i < window_us.size(); ++i) {
    g.windows.push_back({g.id + "-asset", "w" + std::to_string(i + 1), start, window_us[i]});
    start += window_us[i];
  }
  return g;
}

// Style parameters that pass the style check: shots 1–3 s around 2 s.
inline cr::StyleParams style_params() {
  cr::StyleParams p;
  p.shot_min_us = 1'000'000;
  p.shot_max_us = 3'000'000;
  p.shot_target_us = 2'000'000;
  p.day_coverage_min = 0.5;
  p.people_share_min = 0.5;
  p.asset_uses_max = 2;
  return p;
}

// A requirement; `active` true unless said.
inline cr::PlanRequirement req(std::string id, std::string text, std::vector<std::string> affected_beats = {},
                               std::vector<std::string> merged_from = {}, bool active = true,
                               std::string edit_plan = "换成日落镜头") {
  cr::PlanRequirement r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.edit_plan = std::move(edit_plan);
  r.affected_beats = std::move(affected_beats);
  r.merged_from = std::move(merged_from);
  r.active = active;
  return r;
}

// Music cut on cues: a range of `intervals` steps of `step_us`, a beat cue on every inner step, so
// that the cue grid has exactly `intervals` steps.
inline zo_contracts::bgm::BriefBgm cue_bgm(std::int64_t intervals, std::int64_t step_us = 1'500'000) {
  zo_contracts::bgm::BriefBgm bgm;
  bgm.in_us = 0;
  bgm.out_us = intervals * step_us;
  bgm.plan_on_cues = true;
  for (std::int64_t k = 1; k < intervals; ++k) bgm.cues.push_back({k * step_us, 1.0});
  return bgm;
}

inline zo_scene_groups::GroupIndex groups(std::vector<zo_scene_groups::SceneGroup> list) {
  zo_scene_groups::GroupIndex index;
  index.groups = std::move(list);
  return index;
}

// ---- Fills: candidates, slots and an index of scene groups by asset (the fill checks, plan repair).

// A good candidate of `window_id` over [in, out) with a reason.
inline cr::BeatCandidate cand(std::string id, std::string asset_id, std::string window_id, std::int64_t in_us,
                              std::int64_t out_us) {
  cr::BeatCandidate c;
  c.id = std::move(id);
  c.asset_id = std::move(asset_id);
  c.window_id = std::move(window_id);
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  c.reason = "画面合适";
  return c;
}

// A slot of a beat recommending its first candidate (none without candidates).
inline cr::BeatFill slot(std::string beat_id, std::uint32_t n, std::vector<cr::BeatCandidate> candidates = {}) {
  cr::BeatFill f;
  f.beat_id = std::move(beat_id);
  f.slot = n;
  if (!candidates.empty()) f.recommended = candidates.front().id;
  f.candidates = std::move(candidates);
  return f;
}

// A complete gap.
inline cr::PlanGap gap() { return {"日落", "素材里没有", ""}; }

// A photo asset.
inline cr::CatalogAsset photo(std::string id) {
  return asset(std::move(id), {win("w1", 0, 0)}, 0, zo_contracts::MediaKind::image);
}

// One indexed asset of a scene group: its id, name and capture minute.
struct Member {
  std::string asset_id;
  std::string name;
  std::int64_t minute = 0;
};
// Groups with their members; each member's shot order is (minute, name).
inline zo_scene_groups::GroupIndex indexed(
    std::vector<std::pair<zo_scene_groups::SceneGroup, std::vector<Member>>> list) {
  zo_scene_groups::GroupIndex index;
  for (auto& [g, members] : list) {
    for (const auto& m : members) {
      g.assets.push_back(m.asset_id);
      index.by_asset.emplace(m.asset_id, index.groups.size());
      index.order.emplace(m.asset_id, std::pair{m.minute, m.name});
    }
    index.groups.push_back(std::move(g));
  }
  return index;
}

}  // namespace zo_test::plans
