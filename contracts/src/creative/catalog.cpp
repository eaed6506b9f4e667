#include "zo_contracts/creative/catalog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "zo_contracts/text.hpp"

namespace zo_contracts::creative {
namespace {

constexpr std::size_t kListLimit = 6;
constexpr std::int64_t kMinWindowWeightUs = 1'000'000;

const visual::VisualFrameEvidence* find_evidence(const visual::VisualResult& result, std::string_view id) {
  auto it = std::find_if(result.evidence.begin(), result.evidence.end(),
                         [&](const visual::VisualFrameEvidence& e) { return e.id == id; });
  return it == result.evidence.end() ? nullptr : &*it;
}

// The earliest and latest frame time of the evidence ids found in the result.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> evidence_span(
    const std::vector<std::string>& ids, const visual::VisualResult& result) {
  std::optional<std::int64_t> first, last;
  for (const auto& id : ids) {
    const auto* e = find_evidence(result, id);
    if (!e) continue;
    const std::int64_t t = e->sample.source_time_us;
    if (!first || t < *first) first = t;
    if (!last || t > *last) last = t;
  }
  return {first, last};
}

// The window's length, at least one second, so that short windows still count.
std::int64_t window_weight(const analysis::TimeRange& r) {
  const __int128 d = static_cast<__int128>(r.end_us) - r.start_us;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return std::max(static_cast<std::int64_t>(std::max<__int128>(d, 0)), kMinWindowWeightUs);
}

}  // namespace

std::optional<AspectChoice> orientation_of(std::uint32_t width, std::uint32_t height) {
  if (width > height) return AspectChoice::landscape;
  if (width < height) return AspectChoice::portrait;
  return std::nullopt;
}

CatalogWindow catalog_window(const visual::VisualSegment& segment, const visual::VisualResult& result) {
  CatalogWindow w;
  w.id = segment.id;
  w.range = segment.range;
  w.title = segment.output.title;
  w.description = segment.output.description;
  w.claims = segment.output.claims;
  w.scene = segment.output.scene;
  for (const auto& claim : w.claims) {
    auto [first, last] = evidence_span(claim.evidence_ids, result);
    w.claim_at_us.push_back(first);
    w.claim_until_us.push_back(last);
  }
  for (const auto& moment : w.scene.best_moments) w.moment_at_us.push_back(evidence_span(moment.evidence_ids, result).first);
  const std::string local_id = segment.id + ":local-temporal";
  for (const auto& local : result.local_evidence) {
    if (local.tool != analysis::AnalysisTool::temporal || local.id != local_id) continue;
    const auto* cuts = local.values.find("cuts_us");
    if (!cuts || !cuts->is_array()) continue;
    for (const auto& c : cuts->as_array()) {
      std::int64_t t = 0;
      if (c.kind() == json::Value::Kind::i64) t = c.as_i64();
      else if (c.kind() == json::Value::Kind::u64 && c.as_u64() <= std::numeric_limits<std::int64_t>::max())
        t = static_cast<std::int64_t>(c.as_u64());
      else continue;
      if (w.range.start_us < t && t < w.range.end_us) w.cuts_us.push_back(t);
    }
  }
  return w;
}

CatalogAsset catalog_asset(const MediaAsset& asset, std::string visual_run_id, const visual::VisualResult& result) {
  CatalogAsset a;
  a.asset_id = asset.id;
  a.name = asset.name;
  a.kind = asset.info.kind;
  a.duration_us = asset.info.duration_us;
  a.orientation = orientation_of(asset.info.width, asset.info.height);
  a.visual_run_id = std::move(visual_run_id);
  for (const auto& segment : result.segments) a.windows.push_back(catalog_window(segment, result));

  std::vector<std::string> seen;
  // Presence totals in the order none, one, few, crowd.
  std::array<std::int64_t, 4> totals{};
  bool any_presence = false;
  for (const auto& w : a.windows) {
    for (const auto& shown : w.scene.visible_text) {
      if (shown.kind != visual::TextKind::sign && shown.kind != visual::TextKind::label) continue;
      auto key = text::lower(shown.text);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      a.place_text.push_back(shown.text);
    }
    for (const auto& claim : w.claims)
      for (const auto& ref : claim.person_group_refs)
        if (std::find(a.person_groups.begin(), a.person_groups.end(), ref.group_id) == a.person_groups.end())
          a.person_groups.push_back(ref.group_id);
    if (w.scene.people != visual::PeoplePresence::unknown) {
      auto& total = totals[static_cast<std::size_t>(w.scene.people)];
      const std::int64_t weight = window_weight(w.range);
      total = total > std::numeric_limits<std::int64_t>::max() - weight ? std::numeric_limits<std::int64_t>::max()
                                                                        : total + weight;
      any_presence = true;
    }
  }
  if (a.place_text.size() > kListLimit) a.place_text.resize(kListLimit);
  if (a.person_groups.size() > kListLimit) a.person_groups.resize(kListLimit);
  if (any_presence) {
    std::size_t best = 0;
    // On equal totals the later value wins.
    for (std::size_t i = 1; i < totals.size(); ++i)
      if (totals[i] >= totals[best]) best = i;
    a.presence = static_cast<visual::PeoplePresence>(best);
  }
  return a;
}

const analysis::AnalysisReference* visual_reference(const MediaAsset& asset) {
  auto it = std::find_if(asset.analyses.begin(), asset.analyses.end(),
                         [](const analysis::AnalysisReference& r) { return r.tool == analysis::AnalysisTool::visual; });
  return it == asset.analyses.end() ? nullptr : &*it;
}

double round_hundredths(double value) { return std::round(value * 100.0) / 100.0; }

std::optional<double> catalog_fps(const std::optional<Rational>& frame_rate) {
  if (!frame_rate || frame_rate->num == 0 || frame_rate->den == 0) return std::nullopt;
  return round_hundredths(static_cast<double>(frame_rate->num) / static_cast<double>(frame_rate->den));
}

std::string_view missing_reason(LoadVisualError error) {
  switch (error) {
    case LoadVisualError::not_understood: return kNotUnderstood;
    case LoadVisualError::source_changed: return kSourceChanged;
    case LoadVisualError::unreadable: break;
  }
  return kResultUnreadable;
}

bool written_for(const VisualDocument& doc, const analysis::AnalysisReference& ref, const MediaAsset& asset) {
  return doc.run_id == ref.run_id && doc.asset_id == asset.id && doc.source == ref.source;
}

std::expected<LoadedVisual, LoadVisualError> check_visual(const MediaAsset& asset, const CatalogSources& sources) {
  const auto* ref = visual_reference(asset);
  if (!ref) return std::unexpected(LoadVisualError::not_understood);
  const auto on_disk = sources.source_on_disk ? sources.source_on_disk(asset) : std::nullopt;
  if (!ref->source || !on_disk || *on_disk != *ref->source) return std::unexpected(LoadVisualError::source_changed);
  auto doc = sources.load_visual ? sources.load_visual(*ref) : std::nullopt;
  if (!doc || !doc->result || !written_for(*doc, *ref, asset)) return std::unexpected(LoadVisualError::unreadable);
  return LoadedVisual{ref->run_id, std::move(*doc->result)};
}

namespace {
void gather(PlanCatalog& catalog, const MediaAsset& asset, const CatalogSources& sources) {
  auto visual = check_visual(asset, sources);
  if (!visual) catalog.missing.push_back({asset.id, asset.name, std::string(missing_reason(visual.error()))});
  else catalog.assets.push_back(catalog_asset(asset, std::move(visual->run_id), visual->result));
}
}  // namespace

PlanCatalog gather_catalog(std::span<const MediaAsset> assets, const CatalogSources& sources) {
  PlanCatalog catalog;
  for (const auto& asset : assets) gather(catalog, asset, sources);
  return catalog;
}

PlanCatalog gather_catalog_of(std::span<const MediaAsset> assets, std::span<const std::string> ids,
                              const CatalogSources& sources) {
  PlanCatalog catalog;
  for (const auto& asset : assets)
    if (std::find(ids.begin(), ids.end(), asset.id) != ids.end()) gather(catalog, asset, sources);
  return catalog;
}

}  // namespace zo_contracts::creative
