#include "zo_studio/edits_after_plan.hpp"

#include <string>
#include <vector>

#include "zo_memory/interactions.hpp"
#include "zo_memory/timeline_diff.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_studio {

namespace {

// The clip ids the logged diff keeps, of all four lists together; the summary counts them all.
constexpr std::size_t kLoggedIds = 1000;
constexpr std::size_t kLoggedIdBytes = 64 * 1024;

// The diff as logged: the ids of its lists in order (removed, added, trimmed, moved) while they stay
// within kLoggedIds and kLoggedIdBytes.
zo_memory::TimelineDiff logged(const zo_memory::TimelineDiff& diff) {
  zo_memory::TimelineDiff out;
  std::size_t ids = 0, bytes = 0;
  auto take = [&](const std::vector<std::string>& from, std::vector<std::string>& to) {
    for (const std::string& id : from) {
      if (ids + 1 > kLoggedIds || bytes + id.size() > kLoggedIdBytes) return;
      ++ids;
      bytes += id.size();
      to.push_back(id);
    }
  };
  take(diff.removed, out.removed);
  take(diff.added, out.added);
  take(diff.trimmed, out.trimmed);
  take(diff.moved, out.moved);
  return out;
}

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
  auto file = state.files.project_file(project.id, reference);
  if (!file) return;
  // An applied timeline past a record's bounds is left out of the diff.
  auto bytes = zo_workflows::plans::read_record_file(*file);
  if (!bytes) return;
  auto applied = zo_contracts::from_json<zo_contracts::Timeline>(*bytes);
  std::string().swap(*bytes);
  if (!applied) return;

  zo_memory::TimelineDiff diff = zo_memory::diff_timelines(applied->clips, project.timeline.clips);
  applied->clips = {};
  if (diff.empty()) return;
  auto memory = zo_memory::Interactions::open(state.root, project.id);
  if (!memory) return;
  auto data = zo_contracts::to_json_value(logged(diff));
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
