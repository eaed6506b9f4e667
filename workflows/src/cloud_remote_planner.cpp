/*
 * Defines the plan operations of RemotePlanner and the two reads of CloudStore with bodies that
 * use no argument. Those that return a Result consist of ZO_CLOUD_NOT_BUILT alone, so they neither
 * read nor change the project through the editor. The list of styles is the exception: it has no
 * Result to carry an error and comes back empty.
 */
#include "zo_workflows/cloud/remote_planner.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::client {

using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_editor::project::Editor;

// Takes the client as an argument, where the plan methods below take none. The search backend is
// shared by value, so the call holds its own reference until it returns.
Result<json::Value> RemotePlanner::answer(const CloudClient&, std::string_view, const Editor&,
                                          const zo_media::FfmpegBackend&, std::shared_ptr<zo_search::SearchBackend>,
                                          std::string_view, const zo_contracts::cloud::ToolRequest&,
                                          const zo_observability::RunLog&) {
  ZO_CLOUD_NOT_BUILT;
}
// The brief and the script are taken by value: a caller that moves them in no longer has them
// afterwards, whatever the result.
Result<PlanRecord> RemotePlanner::plan(const Editor&, const zo_media::FfmpegBackend&,
                                       std::shared_ptr<zo_search::SearchBackend>, std::string_view, CreativeBrief,
                                       std::optional<CreativeScript>, const zo_observability::RunLog&) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<PlanRecord> RemotePlanner::repair_comments(const Editor&, std::shared_ptr<zo_search::SearchBackend>,
                                                  std::string_view, std::string_view,
                                                  const zo_observability::RunLog&) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<PlanDetails> RemotePlanner::load_plan(const Editor&, std::string_view, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<std::vector<PlanSummary>> RemotePlanner::list_plans(const Editor&, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<Project> RemotePlanner::restore_plan(const Editor&, std::string_view, std::string_view, std::uint32_t,
                                            bool) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<Project> RemotePlanner::delete_plan(const Editor&, std::string_view, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
// An empty list is a normal answer here, and the return type gives callers no way to tell it from
// a failure.
std::vector<StyleInfo> RemotePlanner::list_styles(const std::filesystem::path&) const { return {}; }
Result<PlanDetails> RemotePlanner::swap_draft_candidates(const Editor&, std::string_view, std::string_view,
                                                         std::vector<creative::SlotChoice>) const {
  ZO_CLOUD_NOT_BUILT;
}
// Both halves of the pair arrive together or not at all, since one Result wraps them.
Result<std::pair<PlanDetails, std::string>> RemotePlanner::add_manual_candidate(const Editor&, std::string_view,
                                                                                std::string_view, std::string_view,
                                                                                std::uint32_t, std::string_view,
                                                                                std::int64_t) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<PlanDetails> RemotePlanner::add_comment(const Editor&, std::string_view, std::string_view, std::string_view,
                                               std::optional<std::uint32_t>, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<PlanDetails> RemotePlanner::delete_comment(const Editor&, std::string_view, std::string_view,
                                                  std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
// Several neighbouring arguments are string views, so the compiler will not notice if a caller
// swaps them; the order in the header is what counts.
Result<PlanDetails> RemotePlanner::remove_manual_candidate(const Editor&, std::string_view, std::string_view,
                                                           std::string_view, std::uint32_t,
                                                           std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}

Result<overview::TripOverview> CloudStore::trip_overview(const Editor&, const zo_media::FfmpegBackend&,
                                                         std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
Result<backend::UnderstandingPanel> CloudStore::panel(const Editor&, std::string_view, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}

}  // namespace zo_workflows::cloud::client
