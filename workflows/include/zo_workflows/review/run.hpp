#pragma once
// The review run of the plan behind the current timeline: the rule layer, frame checks at the cuts
// and the model layer as asked, earlier model findings kept while the timeline is unchanged, the
// result stored as the plan's "review.json".

#include <string_view>
#include <vector>

#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/review/reviewer.hpp"

namespace zo_workflows::review {

// Whether the plan may be reviewed now: plan_not_current "只能对当前时间线所属的方案重新自审" unless
// it is the current plan, plan_legacy "这是旧格式的方案，不能自审" without script or fill; the
// project's loading errors pass through.
zo_contracts::Result<void> reviewable(const zo_editor::project::Editor& store, std::string_view project_id,
                                      std::string_view run_id);

// The capture times of the project's catalogued assets, in project order; empty unless the script
// is a travel story or has a style (nothing else reads them). Assets without a capture time are
// left out; a capture reading that failed (a stop, a shortage, a time limit) is the error.
zo_contracts::Result<CaptureTimes> capture_times(const zo_media::FfmpegBackend& backend,
                                                 const zo_contracts::Project& project, const DataRoot& data,
                                                 const zo_contracts::creative::CreativeScript& script);

// Reviews the current plan with the rule layer and the asked `layers` ("frames"; "model", which
// needs the frames too), stores "review.json" with the plan and returns the reloaded plan. The
// frame checks fill a fresh folder that replaces "review-frames" only once "review.json" is
// written, so a failed run leaves the stored review and the frames it cites as they were.
zo_contracts::Result<zo_contracts::creative::PlanDetails> review_plan(
    const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend, std::string_view project_id,
    std::string_view run_id, const std::vector<zo_contracts::creative::ReviewLayer>& layers,
    const zo_observability::RunLog* log);

}  // namespace zo_workflows::review
