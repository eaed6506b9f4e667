#pragma once
// One line of a project's plan list: what the web interface shows of a plan without loading it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// Derived data, never stored. Written with all 17 keys; the array form takes exactly 17 values.
struct PlanSummary {
  std::string run_id;
  PlanStatus status = PlanStatus::draft;
  std::optional<std::string> title;
  std::optional<StoryKind> story_kind;
  std::uint64_t beats = 0;
  std::optional<std::string> intent;  // none when blank
  std::optional<std::int64_t> target_duration_us;
  std::optional<std::string> style_id;
  std::optional<std::string> previous_plan;
  std::optional<std::string> new_feedback;  // the brief's feedback, trimmed; none when blank
  std::uint64_t requirements_count = 0;     // active requirements of the script
  std::optional<std::string> revision_summary;
  std::uint32_t revision = 0;  // place in the plan's line of revisions, from 1
  bool repaired_from_comments = false;
  std::optional<std::uint64_t> created_at_ms;
  bool has_timeline = false;  // a timeline file lies beside the script file
  bool legacy = false;        // the older single-file form

  friend bool operator==(const PlanSummary&, const PlanSummary&) = default;
};
ZO_RECORD(PlanSummary, ZO_F(run_id), ZO_F(status), ZO_F(title), ZO_F(story_kind), ZO_F(beats), ZO_F(intent),
          ZO_F(target_duration_us), ZO_F(style_id), ZO_F(previous_plan), ZO_F(new_feedback),
          ZO_F(requirements_count).def(), ZO_F(revision_summary), ZO_F(revision).def(),
          ZO_F(repaired_from_comments).def(), ZO_F(created_at_ms), ZO_F(has_timeline), ZO_F(legacy))

// The files beside a plan's script whose presence gives `has_timeline`, in the order they are
// looked for.
inline constexpr std::string_view kTimelineFiles[] = {"current-timeline.json", "applied-timeline.json"};

// The place of `run_id` in its line of revisions within `plans`: 1, plus one for each step to a
// previous plan that the list still holds, at most as many steps as the list has plans.
std::uint32_t plan_revision(std::string_view run_id, std::span<const PlanRecord> plans);

// The summary of `record` within the project's plan list. `script` is the plan's script file read
// as a script (null when the record has no script path or the file is missing or does not parse);
// `has_timeline` whether one of kTimelineFiles lies beside it as a regular file.
PlanSummary summarize_plan(const PlanRecord& record, std::span<const PlanRecord> plans,
                           const CreativeScript* script, bool has_timeline);

}  // namespace zo_contracts::creative
