#pragma once
// The understanding panel of one asset: its understood windows and their best moments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_editor::project {
class Editor;
}

namespace zo_workflows::backend {

// One best moment of a window: the source time of the frame that shows it.
struct PanelMoment {
  std::int64_t time_us = 0;
  std::string why;

  friend bool operator==(const PanelMoment&, const PanelMoment&) = default;
};
ZO_RECORD(PanelMoment, ZO_F(time_us), ZO_F(why))

// One understood window; `highlight` is written as null when the window has no rating.
struct PanelWindow {
  std::string id;
  zo_contracts::analysis::TimeRange range;
  std::string title;
  std::string description;
  std::optional<std::uint8_t> highlight;
  std::string highlight_reason;
  std::vector<PanelMoment> best_moments;

  friend bool operator==(const PanelWindow&, const PanelWindow&) = default;
};
ZO_RECORD(PanelWindow, ZO_F(id), ZO_F(range), ZO_F(title), ZO_F(description), ZO_F(highlight),
          ZO_F(highlight_reason), ZO_F(best_moments))

// The view of one asset's visual understanding.
struct UnderstandingPanel {
  std::string run_id;
  std::string asset_summary;
  std::vector<PanelWindow> windows;

  friend bool operator==(const UnderstandingPanel&, const UnderstandingPanel&) = default;
};
ZO_RECORD(UnderstandingPanel, ZO_F(run_id), ZO_F(asset_summary), ZO_F(windows))

// The panel of one asset from its current visual result: asset_not_found "素材已不存在" for an id
// not in the project, not_found "这份素材还没有可用的理解结果" when the asset has no usable visual
// result. Windows in the result's order; a best moment takes the source time of the first frame
// evidence that its first resolvable evidence id names, and is left out when none resolves.
zo_contracts::Result<UnderstandingPanel> understanding_panel(const zo_editor::project::Editor& store,
                                                             std::string_view project_id,
                                                             std::string_view asset_id);

}  // namespace zo_workflows::backend
