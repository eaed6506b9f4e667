/*
 * Checks the speed that candidates of a fill ask for and collects the objections into one refusal,
 * so a model can correct them in a single pass. A candidate without a speed is skipped. One with a
 * speed is refused if the plan has no speed configuration, and otherwise judged by `check_slow`
 * from the kind and frame rate of its asset.
 */
#include "zo_creative_agent/second/fill.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_speed/speed.hpp"

namespace zo_creative_agent::second {

namespace cr = zo_contracts::creative;
namespace rules = zo_creative_tools;

rules::Check check_fill_speed(std::span<const cr::BeatFill> fills, const cr::PlanCatalog& catalog,
                              const std::optional<zo_contracts::SpeedConfig>& speed) {
  std::vector<std::string> problems;
  for (const auto& f : fills)
    for (const auto& c : f.candidates) {
      if (!c.speed) continue;
      if (!speed) {
        problems.push_back(fmt::format("镜头位 {} 的候选 {} 写了 speed，但这个方案没有开启镜头变速：去掉 speed",
                                       f.slot, c.id));
        // Without a configuration there is nothing to pass to `check_slow`, so the candidate is
        // done here.
        continue;
      }
      const auto asset = std::find_if(catalog.assets.begin(), catalog.assets.end(),
                                      [&](const cr::CatalogAsset& a) { return a.asset_id == c.asset_id; });
      // An asset that the catalog does not have raises no objection of its own here: it is passed
      // on as not a photo and with an unknown frame rate.
      const bool known = asset != catalog.assets.end();
      const bool photo = known && asset->kind == zo_contracts::MediaKind::image;
      const std::optional<double> fps = known ? asset->fps : std::nullopt;
      // A returned text is the reason for the objection; an empty result means the speed is
      // accepted.
      if (auto why = zo_speed::check_slow(photo, fps, *speed, *c.speed))
        problems.push_back(fmt::format("镜头位 {} 的候选 {}：{}", f.slot, c.id, *why));
    }
  if (problems.empty()) return {};
  return rules::refuse(rules::kInvalidFill, rules::join(problems, "\n"));
}

}  // namespace zo_creative_agent::second
