// The repairer's opening message. Every sentence is a skill fragment; this file only picks the
// fragments, their order and their arguments.

#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/text.hpp"
#include "zo_creative_agent/repair/opening.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent::repair {

using zo_agent_runtime::skill::Skill;
using zo_contracts::Result;
using zo_contracts::text::trim_white_space;
using zo_creative_tools::seconds_text;

namespace {

// The catalog's name of the asset, or its id when the catalog does not list it.
std::string_view asset_name(const creative::PlanCatalog& catalog, std::string_view asset_id) {
  // The returned view borrows from the catalog or from the caller's id, so both must outlive its
  // use.
  for (const creative::CatalogAsset& asset : catalog.assets)
    if (asset.asset_id == asset_id) return asset.name;
  return asset_id;
}

// What the slot shows now: its recommended shot, its gap, or that it has neither.
Result<std::string> pick_text(const Skill& skill, const creative::BeatFill& slot, const creative::PlanCatalog& catalog) {
  // A recommended shot wins over a gap: the gap is looked at only when there is no pick, and a
  // slot with neither gets its own fragment.
  if (const creative::BeatCandidate* pick = zo_creative_tools::BeatFillExt::recommended_candidate(slot)) {
    return skill.render("opening.recommended", {{"id", pick->id},
                                                {"name", asset_name(catalog, pick->asset_id)},
                                                {"asset", pick->asset_id},
                                                {"window", pick->window_id},
                                                {"from", seconds_text(pick->source_in_us)},
                                                {"to", seconds_text(pick->source_out_us)},
                                                {"reason", pick->reason}});
  }
  if (!slot.gap) return skill.render("opening.no_pick");
  return skill.render("opening.gap", {{"need", slot.gap->need}});
}

// An open slot: what it shows, its other candidates and what the comments on it say.
Result<std::string> open_slot(const Skill& skill, const creative::BeatFill& slot, const std::string& place,
                              const RepairInput& input) {
  const creative::BeatCandidate* pick = zo_creative_tools::BeatFillExt::recommended_candidate(slot);
  std::vector<std::string> others;
  for (const creative::BeatCandidate& c : slot.candidates) {
    // Compared by address, which relies on recommended_candidate pointing into slot.candidates and
    // not at a copy. Without a pick the pointer is null and each candidate is listed.
    if (&c == pick) continue;
    others.push_back(
        ZO_TRY(skill.render("opening.other", {{"id", c.id}, {"asset", c.asset_id}, {"window", c.window_id}})));
  }
  // An empty list gets its own sentence, so the message does not show a blank where the candidates
  // belong.
  const std::string others_text =
      others.empty() ? ZO_TRY(skill.render("opening.no_others")) : zo_creative_tools::join(others);
  std::vector<std::string> said;
  for (const zo_contracts::repair::ShotComment& comment : input.comments) {
    // A comment without a slot number speaks of the whole beat and is repeated under each open
    // slot of it. One on slot 2 of a beat appears under that slot only.
    if (comment.beat_id != slot.beat_id || (comment.slot && *comment.slot != slot.slot)) continue;
    said.push_back(ZO_TRY(skill.render("opening.said", {{"text", trim_white_space(comment.text)}})));
  }
  const std::string slot_number = std::to_string(slot.slot);
  return skill.render("opening.shot_open", {{"slot", slot_number},
                                            {"place", place},
                                            {"others", others_text},
                                            {"said", zo_creative_tools::join(said, " ")}});
}

}  // namespace

Result<std::string> opening(const Skill& skill, const RepairInput& input, const creative::PlanCatalog& catalog,
                            const zo_plan_repair::RepairTargets& targets) {
  // The order is fixed: intro, intent, comments, plan, steps. Each ZO_TRY returns the first
  // fragment error, so the caller gets the complete message or none of it.
  std::string out = ZO_TRY(skill.render("opening.intro"));
  // A blank intent leaves its sentence out altogether.
  if (std::string_view intent = trim_white_space(input.intent); !intent.empty())
    out += ZO_TRY(skill.render("opening.intent", {{"intent", intent}}));

  out += ZO_TRY(skill.render("opening.comments"));
  for (const zo_contracts::repair::ShotComment& comment : input.comments) {
    // A comment on one slot is placed by its shot key, one on the whole beat by a fragment naming
    // the beat.
    const std::string place = comment.slot ? zo_plan_repair::ShotKey(comment.beat_id, *comment.slot).text()
                                           : ZO_TRY(skill.render("opening.whole_beat", {{"beat", comment.beat_id}}));
    out += ZO_TRY(skill.render("opening.comment", {{"place", place}, {"text", trim_white_space(comment.text)}}));
  }

  out += ZO_TRY(skill.render("opening.plan"));
  // Goes through the script and not the fill, so a beat without slots is still described, and the
  // model reads the beats in script order.
  for (const creative::ScriptBeat& beat : input.script.beats) {
    const std::string needs = zo_creative_tools::join(beat.visual_needs, "；");
    out += ZO_TRY(skill.render("opening.beat", {{"id", beat.id},
                                                {"purpose", beat.purpose},
                                                {"seconds", seconds_text(beat.target_duration_us)},
                                                {"needs", needs}}));
    for (const creative::BeatFill* slot : zo_creative_tools::ScriptFillExt::slots(input.fill, beat.id)) {
      // Worked out for locked slots too, so that the model sees which shots surround the ones it
      // may change.
      const std::string place = ZO_TRY(pick_text(skill, *slot, catalog));
      // The caller also hands these targets to the Repairer, so what the message calls open has to
      // come from this same set and not from a second reading of the comments.
      if (targets.allowed.contains(zo_plan_repair::ShotKey(slot->beat_id, slot->slot))) {
        out += ZO_TRY(open_slot(skill, *slot, place, input));
      } else {
        const std::string slot_number = std::to_string(slot->slot);
        out += ZO_TRY(skill.render("opening.shot_locked", {{"slot", slot_number}, {"place", place}}));
      }
      // Ends the slot's entry whichever fragment was used, so the fragments need not carry the
      // line break.
      out += '\n';
    }
  }
  out += ZO_TRY(skill.render("opening.steps"));
  return out;
}

}  // namespace zo_creative_agent::repair
