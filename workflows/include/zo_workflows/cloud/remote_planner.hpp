#pragma once
// The cloud implementations of the planner and understanding-store slots: every operation takes the
// arguments of the local one and gives its result, the work done by the service on its copy of the
// project, kept equal to the local files by the project sync. The reading ones (a plan, the plan
// list, the trip overview, a panel) that find a sync of their project under way answer from the
// local files at once, as the local ones do, rather than wait for its writes (read_op).

#include "zo_workflows/backend.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/cloud/runs.hpp"

namespace zo_workflows::cloud::client {

class RemotePlanner final : public backend::PlannerBackend {
 public:
  explicit RemotePlanner(CloudClient client, RunTiming timing = {})
      : client_(std::move(client)), timing_(std::move(timing)) {}

  // Answers one tool request of a remote run on this thread while a keep-alive thread POSTs {} to
  // `alive_path` once per `keep_alive` period.
  static zo_contracts::Result<zo_contracts::json::Value> answer(
      const CloudClient& client, std::string_view alive_path, const zo_editor::project::Editor& store,
      const zo_media::FfmpegBackend& media, std::shared_ptr<zo_search::SearchBackend> search,
      std::string_view project_id, const zo_contracts::cloud::ToolRequest& request,
      const zo_observability::RunLog& log, std::chrono::milliseconds keep_alive = std::chrono::seconds(15));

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

 private:
  CloudClient client_;
  RunTiming timing_;
};

class CloudStore final : public backend::UnderstandingStore {
 public:
  explicit CloudStore(CloudClient client) : client_(std::move(client)) {}

  zo_contracts::Result<zo_contracts::overview::TripOverview> trip_overview(
      const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
      std::string_view project_id) const override;
  zo_contracts::Result<backend::UnderstandingPanel> panel(const zo_editor::project::Editor& store,
                                                          std::string_view project_id,
                                                          std::string_view asset_id) const override;

 private:
  CloudClient client_;
};

}  // namespace zo_workflows::cloud::client
