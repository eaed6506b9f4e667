#pragma once
// The bookkeeping entry of one plan in the project's plan list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::creative {

// needs_answers: waits for answers to `questions`; draft: awaits confirmation (only a draft may be
// confirmed); confirmed: applied to the timeline; superseded: replaced (only these may be restored).
enum class PlanStatus { needs_answers, draft, confirmed, superseded };
ZO_ENUM(PlanStatus, "needs_answers", "draft", "confirmed", "superseded")

// The four paths are relative, stored as given; readers of the plan files check them before
// opening. The array form needs the first 11 values; "created_at_ms", "repair" and "review_error" may be left
// off.
struct PlanRecord {
  std::string run_id;
  CreativeBrief brief;  // the completed brief
  PlanStatus status = PlanStatus::draft;
  std::optional<std::string> plan_path;  // the older single-file form
  std::optional<std::string> script_path;
  std::optional<std::string> fill_path;
  std::vector<std::string> questions;
  std::map<std::string, std::string> visual_runs;  // asset id -> visual-understanding run id
  std::string prompt_version;
  std::optional<std::uint32_t> applied_timeline_version;
  std::optional<std::string> review_path;
  std::optional<std::uint64_t> created_at_ms;
  std::optional<repair::RepairInfo> repair;  // for a plan made by the comment repair
  // Why the review made when the plan was confirmed failed; cleared when a review is stored.
  std::optional<ToolError> review_error;

  friend bool operator==(const PlanRecord&, const PlanRecord&) = default;
};
ZO_RECORD(PlanRecord, ZO_F(run_id), ZO_F(brief), ZO_F(status), ZO_F(plan_path).skip(), ZO_F(script_path),
          ZO_F(fill_path), ZO_F(questions).def(), ZO_F(visual_runs), ZO_F(prompt_version),
          ZO_F(applied_timeline_version), ZO_F(review_path), ZO_F(created_at_ms).def(), ZO_F(repair).def().skip(),
          ZO_F(review_error).def().skip())

}  // namespace zo_contracts::creative
