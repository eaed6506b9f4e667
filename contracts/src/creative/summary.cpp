/*
 * Condenses a plan record, and its script when there is one, into a PlanSummary. The plan's
 * revision comes from following the links to previous plans through the list the caller passes;
 * nothing is kept between calls.
 */
#include "zo_contracts/creative/summary.hpp"

#include <algorithm>

#include "zo_contracts/text.hpp"

namespace zo_contracts::creative {
namespace {

const PlanRecord* find_plan(std::span<const PlanRecord> plans, std::string_view run_id) {
  auto it = std::find_if(plans.begin(), plans.end(), [&](const PlanRecord& p) { return p.run_id == run_id; });
  return it == plans.end() ? nullptr : &*it;
}

// Text of white space alone becomes nullopt, so a summary field is either absent or has visible
// content.
std::optional<std::string> trimmed(std::string_view s) {
  const auto t = text::trim_white_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Counts the plan itself as 1 and adds one per previous plan found: C after B after A gives 3. An
// unknown run id gives 1, and a link to a plan outside the list ends the count.
std::uint32_t plan_revision(std::string_view run_id, std::span<const PlanRecord> plans) {
  std::uint32_t revision = 1;
  const PlanRecord* plan = find_plan(plans, run_id);
  // The step limit ends a cycle of previous plans.
  for (std::size_t steps = 0; plan && plan->brief.previous_plan && steps < plans.size(); ++steps) {
    plan = find_plan(plans, *plan->brief.previous_plan);
    if (!plan) break;
    ++revision;
  }
  return revision;
}

PlanSummary summarize_plan(const PlanRecord& record, std::span<const PlanRecord> plans,
                           const CreativeScript* script, bool has_timeline) {
  PlanSummary s;
  s.run_id = record.run_id;
  s.status = record.status;
  if (script) {
    s.title = script->title;
    s.story_kind = script->story_kind;
    s.beats = script->beats.size();
    if (script->style) s.style_id = script->style->id;
    s.requirements_count = static_cast<std::uint64_t>(
        std::count_if(script->requirements.begin(), script->requirements.end(),
                      [](const PlanRequirement& r) { return r.active; }));
    s.revision_summary = trimmed(script->revision_summary);
  }
  if (!text::is_blank(record.brief.intent)) s.intent = record.brief.intent;
  s.target_duration_us = record.brief.target_duration_us;
  s.previous_plan = record.brief.previous_plan;
  if (record.brief.feedback) s.new_feedback = trimmed(*record.brief.feedback);
  s.revision = plan_revision(record.run_id, plans);
  s.repaired_from_comments = record.repair.has_value();
  s.created_at_ms = record.created_at_ms;
  // The caller's flag counts only for a plan that has a script path.
  s.has_timeline = record.script_path && has_timeline;
  s.legacy = record.plan_path && !record.script_path;
  return s;
}

}  // namespace zo_contracts::creative
