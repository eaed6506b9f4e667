#pragma once
// The visual understanding of a project's footage: one asset from its source file to a recorded
// visual result (windows, frames, contexts, one description per window, the result document), and
// the two runs over a selection, the visual run with its local dependencies and the link run that
// takes over earlier understandings without a model.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/attempt.hpp"
#include "zo_contracts/visual/donor.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/visual_model.hpp"

namespace zo_understanding_agent::visual {

// What every asset of one selection run shares.
struct VisualRunContext {
  const zo_editor::project::Editor& store;
  const zo_media::FfmpegBackend& backend;
  const zo_media::files::MediaFiles& files;
  std::string project_id;
  const zo_contracts::analysis::AnalysisRequest& request;
  std::shared_ptr<WindowModel> model;
  std::string ffmpeg_version;
};

struct VisualOutcome {
  zo_contracts::visual::VisualAttempt attempt;
  std::uint64_t reused_windows = 0;
  // The reference recorded in the project; none when some window failed (a partial outcome).
  std::optional<zo_contracts::analysis::AnalysisReference> recorded;
};

// The frame times of a video whose windows follow its scenes: the movement times when its current
// shake result applies and it is long enough, else every `interval_us`; kept up to the last
// scene-change point, apart from the window middles and the shots' representative times, which
// join them, and moved out of blur. `interval` names the choice ("movement" or "fixed").
struct FrameTimes {
  std::optional<std::vector<std::int64_t>> times;
  std::string interval = "fixed";
  std::uint64_t blur_shifted = 0;
};
zo_contracts::Result<FrameTimes> frame_times(const zo_contracts::MediaAsset& asset,
                                             const zo_contracts::visual::VisualOptions& options,
                                             const std::vector<zo_contracts::analysis::TimeRange>& windows,
                                             const zo_contracts::analysis::TemporalResult& temporal,
                                             const std::vector<analysis::CurrentResult>& current);

// The sampling of the frames at `times`: each fitted within `max_dimension` on both sides, never
// larger than the picture as displayed (its pixels made square).
zo_contracts::SampleRequest frame_request(const zo_contracts::MediaAsset& asset,
                                          const zo_contracts::visual::VisualOptions& options, const FrameTimes& times);

// One asset understood under the run log's run id. Without `model_allowed` every window must come
// from `donor` (else reuse_unmatched, and the run folder is removed).
zo_contracts::Result<VisualOutcome> analyze_asset(const VisualRunContext& context, std::string_view asset_id,
                                                  const zo_observability::RunLog& log,
                                                  const std::vector<zo_contracts::analysis::AnalysisTool>& failed_tools,
                                                  bool person_grouping_failed,
                                                  const zo_contracts::visual::Donor* donor, bool model_allowed);

// The visual run over the selected assets (all without a selection).
zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> analyze_selection(
    const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media, std::string_view project_id,
    const std::optional<std::vector<std::string>>& selection, const zo_contracts::analysis::AnalysisRequest& request,
    const zo_observability::RunLog& log);

// After a local run: selected assets without an understanding take over their donors' replies.
zo_contracts::Result<void> link_selection(const zo_editor::project::Editor& editor,
                                          const zo_media::FfmpegBackend& media, std::string_view project_id,
                                          const std::optional<std::vector<std::string>>& selection,
                                          const zo_contracts::analysis::AnalysisRequest& request,
                                          const zo_observability::RunLog& log,
                                          zo_contracts::analysis::AnalysisSummary& summary);

}  // namespace zo_understanding_agent::visual
