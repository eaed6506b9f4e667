/*
 * Defines the two review calls, the analysis parameters and the hosted model status, each with
 * ZO_CLOUD_NOT_BUILT as its whole body and no argument read.
 */
#include "zo_workflows/cloud/remote_review.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::client {

using namespace zo_contracts;

Result<creative::PlanReview> RemoteReviewer::rules(const Project&, const DataRoot&, std::optional<std::int64_t>,
                                                   std::optional<review::ScriptAndFill>, const review::CaptureTimes&,
                                                   const bgm::BriefBgm*) const {
  ZO_CLOUD_NOT_BUILT;
}
// The PlanReview is the one argument open to change, and it is left exactly as the caller passed
// it.
Result<void> RemoteReviewer::model(const std::filesystem::path&, const Project&, const DataRoot&,
                                   const creative::CreativeScript&, const creative::ScriptFill&,
                                   std::optional<std::int64_t>, const std::vector<review_frames::CutFrames>&,
                                   const std::filesystem::path&, creative::PlanReview&,
                                   const zo_observability::RunLog*) const {
  ZO_CLOUD_NOT_BUILT;
}
// The optional inside the Result keeps "no analysis" apart from an error, so callers have two
// checks to make.
Result<std::optional<json::Value>> CloudParams::analysis() const { ZO_CLOUD_NOT_BUILT; }
Result<json::Value> hosted_model_status(const CloudClient&) { ZO_CLOUD_NOT_BUILT; }

}  // namespace zo_workflows::cloud::client
