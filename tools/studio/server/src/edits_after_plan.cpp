#include "zo_studio/edits_after_plan.hpp"

#include <fstream>
#include <sstream>

#include "zo_memory/interactions.hpp"
#include "zo_memory/timeline_diff.hpp"

namespace zo_studio {

namespace {

void record(const AppState& state, const zo_contracts::Project& project) {
  using zo_contracts::creative::PlanStatus;
  const zo_contracts::creative::PlanRecord* plan = nullptr;
  for (auto it = project.plans.rbegin(); it != project.plans.rend(); ++it) {
    if (it->status == PlanStatus::confirmed && it->applied_timeline_version) {
      plan = &*it;
      break;
    }
  }
  if (!plan) return;
  const std::optional<std::string>& anchor = plan->script_path ? plan->script_path : plan->plan_path;
  if (!anchor) return;
  std::string reference = (std::filesystem::path(*anchor).parent_path() / "applied-timeline.json").generic_string();
  auto file = state.files.readable(reference);
  if (!file) return;

  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return;
  auto applied = zo_contracts::from_json<zo_contracts::Timeline>(bytes.str());
  if (!applied) return;

  zo_memory::TimelineDiff diff = zo_memory::diff_timelines(applied->clips, project.timeline.clips);
  if (diff.empty()) return;
  auto memory = zo_memory::Interactions::open(state.root, project.id);
  if (!memory) return;
  auto data = zo_contracts::to_json_value(diff);
  (void)memory->append(zo_contracts::memory::InteractionKind::timeline_edited_after_plan, plan->run_id,
                       zo_memory::diff_summary(diff), data ? std::move(*data) : zo_contracts::json::Value());
}

}  // namespace

void record_edits_after_plan(const AppState& state, const zo_contracts::Project& project) {
  try {
    record(state, project);
  } catch (...) {
  }
}

}  // namespace zo_studio
