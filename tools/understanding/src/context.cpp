#include "zo_understanding/context.hpp"

#include <array>

#include <fmt/format.h>

#include "zo_understanding/evidence.hpp"
#include "zo_understanding/visual_checks.hpp"

namespace zo_understanding {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::visual::VisualContext;
using zo_contracts::visual::VisualDependency;
using zo_contracts::visual::VisualDependencyStatus;
using zo_contracts::visual::VisualFrameEvidence;
using zo_contracts::visual::VisualLocalEvidence;

Result<VisualContext> build_context(const zo_contracts::MediaAsset& asset, std::string window_id,
                                    zo_contracts::analysis::TimeRange range, std::vector<VisualFrameEvidence> frames,
                                    std::vector<VisualDependency> dependencies,
                                    std::span<const LoadedAnalysis> loaded) {
  const auto fail = [](const char* message) {
    return std::unexpected(ToolError("invalid_visual_context", message));
  };
  if (frames.size() > max_frames_per_window)
    return std::unexpected(ToolError("invalid_visual_context", "窗口画面数量超出上限")
                               .with_details(fmt::format("{} frames, at most {} per window", frames.size(),
                                                         max_frames_per_window)));

  std::array<bool, 7> seen{};
  std::vector<VisualLocalEvidence> evidence;
  for (const auto& dep : dependencies) {
    bool& tool_seen = seen[static_cast<std::size_t>(dep.tool)];
    if (tool_seen) return fail("本地分析依赖重复");
    tool_seen = true;
    if (dep.status != VisualDependencyStatus::available && dep.status != VisualDependencyStatus::not_detected)
      continue;
    if (dep.references.size() != 1 || dep.references.front().tool != dep.tool)
      return fail("本地分析依赖缺少唯一引用");
    const auto& reference = dep.references.front();
    const LoadedAnalysis* match = nullptr;
    for (const auto& l : loaded)
      if (l.reference == reference) {  // field by field; parameters by JSON equality (1 and 1.0 differ)
        match = &l;
        break;
      }
    if (!match) return fail("本地分析引用未提供对应结果");
    VisualLocalEvidence entry;
    if (dep.tool == AnalysisTool::person_groups) {
      auto e = summarize_groups(asset, range, reference, match->document);
      if (!e) return std::unexpected(std::move(e).error());
      entry = std::move(*e);
    } else {
      auto e = summarize(asset, range, reference, match->document, frames);
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) return fail("不适用的结果不能标记为可用");
      entry = std::move(**e);
    }
    entry.id = window_id + ":" + entry.id;
    evidence.push_back(std::move(entry));
  }
  if (window_id.empty()) return fail("缺少窗口编号");

  VisualContext context;
  context.asset_id = asset.id;
  context.kind = asset.info.kind;
  context.source = {asset.source_size, asset.source_modified_ms};
  context.duration_us = asset.info.duration_us;
  // The size as displayed, the one of the frames and of the face boxes.
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(asset.info);
  context.width = shown.width;
  context.height = shown.height;
  context.window_id = std::move(window_id);
  context.range = range;
  context.frames = std::move(frames);
  context.local_evidence = std::move(evidence);
  context.dependencies = std::move(dependencies);
  if (auto checked = visual_checks::validate(context); !checked) return std::unexpected(std::move(checked).error());
  return context;
}

}  // namespace zo_understanding
