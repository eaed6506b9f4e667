#pragma once
// Visual-need matching: a beat's visual needs searched in the project's index and turned into a
// ranked list of concrete windows (the beat's matches), and the material summaries that only the
// second generation shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_scene_groups/scene_groups.hpp"
#include "zo_search/index.hpp"

namespace zo_creative_agent::second {

// One matched window of a beat and its object as the model sees it.
struct Matched {
  std::string asset_id;
  std::string window_id;
  zo_contracts::json::Value json;

  // The match of one catalog window; `hit` is (need position, hit) when a search produced it.
  static Matched to_json(const zo_scene_groups::GroupIndex& groups, std::optional<std::int64_t> cue_step_us,
                         const zo_contracts::creative::CatalogAsset& asset,
                         const zo_contracts::creative::CatalogWindow& window,
                         std::optional<std::pair<std::size_t, const zo_search::index::SearchHit*>> hit);
};

using NeedSearch = std::function<zo_contracts::Result<std::vector<zo_search::index::SearchHit>>(
    std::string_view need, std::optional<zo_contracts::MediaKind> kind)>;
using SearchCache = std::map<std::string, std::vector<zo_search::index::SearchHit>, std::less<>>;
using BeatMatches = std::map<std::string, std::vector<Matched>, std::less<>>;

// A beat's searched needs: its visual needs trimmed, blanks skipped, at most the first four.
std::vector<std::string> searched_needs(const zo_contracts::creative::ScriptBeat& beat);

// The beat's matches; a search failure ends it at once (needs searched before stay cached).
zo_contracts::Result<std::vector<Matched>> match_need(const NeedSearch& search, SearchCache& cache,
                                                      const zo_contracts::creative::PlanCatalog& catalog,
                                                      const zo_contracts::creative::ScriptBeat& beat,
                                                      const zo_scene_groups::GroupIndex& groups,
                                                      std::optional<std::int64_t> cue_step_us);

// One candidate entry {"beat_id", "searched_needs", "windows"} per id, in the given order.
zo_contracts::json::Value candidate_list(const zo_contracts::creative::CreativeScript& script,
                                         const BeatMatches& matches, const std::vector<std::string>& ids);

// Seconds of every video window's run, ascending.
std::vector<double> video_window_seconds(const zo_contracts::creative::PlanCatalog& catalog);

// The "totals" of the planner's overview.
zo_contracts::json::Value overview(const zo_contracts::creative::PlanCatalog& catalog);

}  // namespace zo_creative_agent::second
