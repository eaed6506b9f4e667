#pragma once
// The process-wide service slots through which the handlers reach planning and understanding
// results: empty in local mode, where a fresh local implementation serves every call; the
// cloud-mode switch installs the remote ones.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/creative/style.hpp"
#include "zo_contracts/creative/summary.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_search/service.hpp"
#include "zo_workflows/creative/slot_choice.hpp"
#include "zo_workflows/model_stop.hpp"
#include "zo_workflows/panel.hpp"

namespace zo_workflows::backend {

// Where plan operations are done. Shared between threads: every operation may be called from any
// thread at the same time. Operations in slot order. A planning or repair run given a stop may be
// stopped while it waits on its model; a planning run also while it prepares its material.
class PlannerBackend {
 public:
  virtual ~PlannerBackend() = default;
  virtual zo_contracts::Result<zo_contracts::creative::PlanRecord> plan(
      const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
      std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
      zo_contracts::creative::CreativeBrief brief, std::optional<zo_contracts::creative::CreativeScript> edited_script,
      const zo_observability::RunLog& log,
      const ModelStop& stop = {}) const = 0;
  virtual zo_contracts::Result<zo_contracts::creative::PlanRecord> repair_comments(
      const zo_editor::project::Editor& store, std::shared_ptr<zo_search::SearchBackend> search,
      std::string_view project_id, std::string_view run_id, const zo_observability::RunLog& log,
      const ModelStop& stop = {}) const = 0;
  virtual zo_contracts::Result<zo_contracts::creative::PlanDetails> load_plan(const zo_editor::project::Editor& store,
                                                                              std::string_view project_id,
                                                                              std::string_view run_id) const = 0;
  virtual zo_contracts::Result<std::vector<zo_contracts::creative::PlanSummary>> list_plans(
      const zo_editor::project::Editor& store, std::string_view project_id) const = 0;
  virtual zo_contracts::Result<zo_contracts::Project> restore_plan(const zo_editor::project::Editor& store,
                                                                   std::string_view project_id,
                                                                   std::string_view run_id, std::uint32_t version,
                                                                   bool with_timeline) const = 0;
  virtual zo_contracts::Result<zo_contracts::Project> delete_plan(const zo_editor::project::Editor& store,
                                                                  std::string_view project_id,
                                                                  std::string_view run_id) const = 0;
  // Never fails.
  virtual std::vector<zo_contracts::creative::StyleInfo> list_styles(const std::filesystem::path& root) const = 0;
  virtual zo_contracts::Result<zo_contracts::creative::PlanDetails> swap_draft_candidates(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::vector<creative::SlotChoice> choices) const = 0;
  // The reloaded plan and the id of the added candidate (or of the equal one the slot held).
  virtual zo_contracts::Result<std::pair<zo_contracts::creative::PlanDetails, std::string>> add_manual_candidate(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view beat_id, std::uint32_t slot, std::string_view from, std::int64_t source_in_us) const = 0;
  virtual zo_contracts::Result<zo_contracts::creative::PlanDetails> add_comment(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view beat_id, std::optional<std::uint32_t> slot, std::string_view text) const = 0;
  virtual zo_contracts::Result<zo_contracts::creative::PlanDetails> delete_comment(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view comment_id) const = 0;
  virtual zo_contracts::Result<zo_contracts::creative::PlanDetails> remove_manual_candidate(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view beat_id, std::uint32_t slot, std::string_view candidate_id) const = 0;
};

// Forwards every operation to the workflow of the same name on this machine; holds no state.
class LocalPlanner final : public PlannerBackend {
 public:
  zo_contracts::Result<zo_contracts::creative::PlanRecord> plan(
      const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
      std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
      zo_contracts::creative::CreativeBrief brief, std::optional<zo_contracts::creative::CreativeScript> edited_script,
      const zo_observability::RunLog& log,
      const ModelStop& stop = {}) const override;
  zo_contracts::Result<zo_contracts::creative::PlanRecord> repair_comments(
      const zo_editor::project::Editor& store, std::shared_ptr<zo_search::SearchBackend> search,
      std::string_view project_id, std::string_view run_id, const zo_observability::RunLog& log,
      const ModelStop& stop = {}) const override;
  zo_contracts::Result<zo_contracts::creative::PlanDetails> load_plan(const zo_editor::project::Editor& store,
                                                                      std::string_view project_id,
                                                                      std::string_view run_id) const override;
  zo_contracts::Result<std::vector<zo_contracts::creative::PlanSummary>> list_plans(
      const zo_editor::project::Editor& store, std::string_view project_id) const override;
  zo_contracts::Result<zo_contracts::Project> restore_plan(const zo_editor::project::Editor& store,
                                                           std::string_view project_id, std::string_view run_id,
                                                           std::uint32_t version, bool with_timeline) const override;
  zo_contracts::Result<zo_contracts::Project> delete_plan(const zo_editor::project::Editor& store,
                                                          std::string_view project_id,
                                                          std::string_view run_id) const override;
  std::vector<zo_contracts::creative::StyleInfo> list_styles(const std::filesystem::path& root) const override;
  zo_contracts::Result<zo_contracts::creative::PlanDetails> swap_draft_candidates(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::vector<creative::SlotChoice> choices) const override;
  zo_contracts::Result<std::pair<zo_contracts::creative::PlanDetails, std::string>> add_manual_candidate(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view beat_id, std::uint32_t slot, std::string_view from,
      std::int64_t source_in_us) const override;
  zo_contracts::Result<zo_contracts::creative::PlanDetails> add_comment(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view beat_id, std::optional<std::uint32_t> slot, std::string_view text) const override;
  zo_contracts::Result<zo_contracts::creative::PlanDetails> delete_comment(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view comment_id) const override;
  zo_contracts::Result<zo_contracts::creative::PlanDetails> remove_manual_candidate(
      const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
      std::string_view beat_id, std::uint32_t slot, std::string_view candidate_id) const override;
};

// Where understanding results come from. Shared between threads: every operation may be called
// from any thread at the same time.
class UnderstandingStore {
 public:
  virtual ~UnderstandingStore() = default;
  virtual zo_contracts::Result<zo_contracts::overview::TripOverview> trip_overview(
      const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
      std::string_view project_id) const = 0;
  virtual zo_contracts::Result<UnderstandingPanel> panel(const zo_editor::project::Editor& store,
                                                         std::string_view project_id,
                                                         std::string_view asset_id) const = 0;
};

// Computed on this machine from the project's stored results; holds no state.
class LocalUnderstanding final : public UnderstandingStore {
 public:
  zo_contracts::Result<zo_contracts::overview::TripOverview> trip_overview(
      const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
      std::string_view project_id) const override;
  zo_contracts::Result<UnderstandingPanel> panel(const zo_editor::project::Editor& store,
                                                 std::string_view project_id,
                                                 std::string_view asset_id) const override;
};

// A reader-writer lock around an optional shared instance. The lock is held only while one
// reference is copied or swapped, never while the instance works: a reader keeps its own
// reference, so an instance replaced in the slot lives on until its last call ends.
template <class T>
class ServiceSlot {
 public:
  // The installed instance, or null when the slot is empty.
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    return held_;
  }
  // Puts `next` (null empties the slot); the reference held before is dropped after unlocking.
  void put(std::shared_ptr<T> next) {
    std::shared_ptr<T> old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(held_, std::move(next));
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> held_;
};

// Installs the planner (null: back to local).
void use_planner(std::shared_ptr<PlannerBackend> backend);
// The installed planner, or a new LocalPlanner when none is installed.
std::shared_ptr<PlannerBackend> planner();

// Installs the understanding store (null: back to local).
void use_understanding(std::shared_ptr<UnderstandingStore> store);
// The installed store, or a new LocalUnderstanding when none is installed.
std::shared_ptr<UnderstandingStore> understanding();

// A wall-clock time in seconds as "YYYY-MM-DD HH:MM".
std::string wall_clock_text(std::int64_t seconds);

}  // namespace zo_workflows::backend
