/*
 * Builds what the understanding panel shows for one asset. The project record gives the asset, the
 * asset's stored visual result gives the summary, and its segments become windows in the same
 * order. The time of a best moment is looked up in the result's frame evidence through its
 * evidence ids. A missing asset and a missing result come back as errors with different codes.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/panel.hpp"

namespace zo_workflows::backend {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::visual::BestMoment;
using zo_contracts::visual::VisualFrameEvidence;

namespace {

// The first evidence id of the moment that names a frame evidence entry decides; the first entry
// with that id gives the time.
std::optional<PanelMoment> moment_of(const BestMoment& moment, const std::vector<VisualFrameEvidence>& evidence) {
  for (const auto& id : moment.evidence_ids) {
    auto found = std::ranges::find(evidence, id, &VisualFrameEvidence::id);
    if (found != evidence.end()) return PanelMoment{found->sample.source_time_us, moment.why};
  }
  return std::nullopt;
}

}  // namespace

Result<UnderstandingPanel> understanding_panel(const zo_editor::project::Editor& store, std::string_view project_id,
                                               std::string_view asset_id) {
  // `project` and `asset` point into this shared record, so it has to stay in scope until the
  // visual result is loaded.
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  auto asset = std::ranges::find(project.assets, asset_id, &zo_contracts::MediaAsset::id);
  if (asset == project.assets.end()) return std::unexpected(ToolError("asset_not_found", "素材已不存在"));
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  auto loaded = zo_search::catalog::load_visual(*asset, files, project_id);
  if (!loaded) return std::unexpected(ToolError("not_found", "这份素材还没有可用的理解结果"));

  const auto& result = loaded->result;
  UnderstandingPanel panel{loaded->run_id, result.asset_summary, {}};
  panel.windows.reserve(result.segments.size());
  for (const auto& segment : result.segments) {
    const auto& out = segment.output;
    PanelWindow window{segment.id, segment.range, out.title, out.description, out.scene.highlight,
                       out.scene.highlight_reason, {}};
    // A moment whose evidence ids name no frame has no time to show and is left out, so a window
    // can hold fewer moments than its segment, or none.
    for (const auto& moment : out.scene.best_moments)
      if (auto m = moment_of(moment, result.evidence)) window.best_moments.push_back(std::move(*m));
    panel.windows.push_back(std::move(window));
  }
  return panel;
}

}  // namespace zo_workflows::backend
