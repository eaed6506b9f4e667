// The body of "submit_repair" and the schema of its arguments.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/fill_tidy.hpp"
#include "zo_creative_agent/repair/submit.hpp"
#include "zo_creative_agent/schemas.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent::repair {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::repair::RepairKind;
using zo_contracts::repair::RepairOp;

namespace {

ToolError refusal(std::string message) { return ToolError("invalid_repair", std::move(message)); }

// One beat fill per "replace" operation, in order, recommending the first candidate when the
// operation names none.
creative::ScriptFill replaced_slots(const std::vector<RepairOp>& ops) {
  creative::ScriptFill out;
  for (const RepairOp& op : ops) {
    // Other operations yield no fill, so the result can be shorter than ops; write_back therefore
    // matches by beat and slot and not by index.
    if (op.op != RepairKind::replace) continue;
    creative::BeatFill fill;
    fill.beat_id = op.beat_id;
    fill.slot = op.slot;
    fill.candidates = op.candidates;
    fill.recommended = op.recommended;
    // An operation with only a gap has no candidates and stays without a recommendation.
    if (!fill.recommended && !op.candidates.empty()) fill.recommended = op.candidates.front().id;
    fill.gap = op.gap;
    out.beats.push_back(std::move(fill));
  }
  return out;
}

// The tidied candidates back into the first "replace" operation of the same slot.
void write_back(const creative::ScriptFill& tidied, std::vector<RepairOp>& ops) {
  for (const creative::BeatFill& fill : tidied.beats) {
    auto op = std::find_if(ops.begin(), ops.end(), [&fill](const RepairOp& o) {
      return o.op == RepairKind::replace && o.beat_id == fill.beat_id && o.slot == fill.slot;
    });
    if (op == ops.end()) continue;
    // Only these two fields go back; the operation keeps its own gap.
    op->candidates = fill.candidates;
    op->recommended = fill.recommended;
  }
}

// Windows of the catalog the model chose without opening them ("asset/window", each once, in
// first-seen order), or the refusal of a good candidate over a hard quality issue.
Result<std::vector<std::string>> check_candidates(const creative::ScriptFill& tidied, const ToolContext& tools,
                                                  const LookedAt& looked_at) {
  std::vector<std::string> unseen;
  for (const creative::BeatFill& fill : tidied.beats) {
    for (const creative::BeatCandidate& c : fill.candidates) {
      // Only windows the catalog knows can be listed as unseen, because asking the model to open
      // one that does not exist would lead nowhere.
      if (zo_creative_tools::PlanCatalogExt::window(tools.catalog, c.asset_id, c.window_id) &&
          !looked_at.contains(WindowKey(c.asset_id, c.window_id))) {
        std::string name = fmt::format("{}/{}", c.asset_id, c.window_id);
        if (std::find(unseen.begin(), unseen.end(), name) == unseen.end()) unseen.push_back(std::move(name));
      }
      // Only candidates marked good are held to the quality rule, which is why the refusal offers
      // weak as a way out. Without a quality_issues callback the check is skipped.
      if (c.fit != creative::Fit::good || !tools.quality_issues) continue;
      for (const auto& issue : tools.quality_issues(c.asset_id, {c.source_in_us, c.source_out_us})) {
        if (issue.severity != zo_contracts::analysis::IssueSeverity::hard) continue;
        // Returns at once, so the first hard issue takes precedence over the unseen windows
        // gathered so far.
        return std::unexpected(refusal(fmt::format(
            "{} 镜头位 {} 的 {} 与画质问题“{}”重叠：换一个干净的区间，或把 fit 改为 weak 并说明", fill.beat_id,
            fill.slot, c.id, issue.kind)));
      }
    }
  }
  return unseen;
}

}  // namespace

// Nothing outside this call is changed: the repaired fill is a new value, and a refusal at any
// step leaves the input as it was. The steps depend on each other, as the tidied candidates are
// the ones checked and then applied.
Result<Submitted> submit_repair(const RepairInput& input, const zo_plan_repair::RepairTargets& targets,
                                const ToolContext& tools, const LookedAt& looked_at, const json::Value& arguments) {
  auto read = zo_plan_repair::RepairSubmissionExt::from_agent_value(arguments);
  if (!read) return std::unexpected(refusal(fmt::format("修复格式无效：{}", read.error().text())));
  zo_contracts::repair::RepairSubmission submission = std::move(*read);
  const std::string summary(zo_contracts::text::trim_white_space(submission.summary));
  // Trimmed first, so a summary of nothing but white space is refused too.
  if (summary.empty()) return std::unexpected(refusal("summary 要写一句话说明改了什么"));

  creative::ScriptFill tidied = replaced_slots(submission.ops);
  // Tidies the candidates in place and returns notes on it, which reach the model under
  // "adjusted". It runs before the checks so that they judge the final ranges.
  const std::vector<std::string> notes = repair_fill(tidied, tools.catalog, false, 0);
  // apply_repair works from the operations, so without this step it would apply the candidates as
  // they were before tidying.
  write_back(tidied, submission.ops);

  const std::vector<std::string> unseen = ZO_TRY(check_candidates(tidied, tools, looked_at));
  if (!unseen.empty())
    return std::unexpected(refusal(fmt::format("先用 get_window 看过这些窗口再选用：{}", zo_creative_tools::join(unseen))));

  // The targets go along with the operations, so the repair is applied against the same set of
  // open slots the run was started with.
  creative::ScriptFill repaired =
      ZO_TRY(zo_plan_repair::apply_repair(input.script, input.fill, targets, submission.ops, tools.catalog));

  json::Value adjusted = json::Value::array();
  for (const std::string& note : notes) adjusted.push(json::Value(note));
  // Kept shots do not count: replace, keep, replace gives 2. Counted before the operations are
  // moved into the AcceptedRepair.
  const auto changed = std::count_if(submission.ops.begin(), submission.ops.end(),
                                     [](const RepairOp& op) { return op.op != RepairKind::keep; });
  json::Value result = zo_contracts::json::object_of({
      {"accepted", json::Value(true)},
      {"adjusted", std::move(adjusted)},
      {"changed_shots", json::Value(static_cast<std::uint64_t>(changed))}
  });
  // The first part is the answer for the model, the second the repair for the run; the summary is
  // the trimmed one.
  return Submitted{std::move(result), AcceptedRepair{std::move(repaired), summary, std::move(submission.ops)}};
}

Result<json::Value> submission_tool_schema(const std::filesystem::path& root) {
  json::Value schema = ZO_TRY(tool_schema(root, "RepairSubmission"));
  // Each level is looked up before it is entered, so a schema without one of them is returned as
  // it was loaded.
  if (json::Value* definitions = schema.find("definitions")) {
    if (json::Value* candidate = definitions->find("BeatCandidate")) {
      if (json::Value* properties = candidate->find("properties"); properties && properties->is_object()) {
        // These two properties are taken out of this tool's copy of the schema only, so the model
        // is not offered them when it describes a candidate.
        properties->erase("manual");
        properties->erase("speed");
      }
    }
  }
  return schema;
}

}  // namespace zo_creative_agent::repair
