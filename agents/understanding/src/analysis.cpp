#include "zo_understanding_agent/analysis.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "analysis_steps.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/file_look.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_understanding_agent::analysis {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using detail::Clock;
using zo_contracts::MediaAsset;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisFailure;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;
using zo_contracts::analysis::AnalysisTool;

namespace {

// The parameter slot: written only by the cloud mode switch, read by every request.
struct ParamsSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const ParamsSource> source;
};
ParamsSlot& params_slot() {
  static ParamsSlot slot;
  return slot;
}

}  // namespace

Result<std::optional<json::Value>> LocalParams::analysis() const {
  const fs::path path = zo_contracts::layout::resources_or(resources_) / "config" / "analysis.json";
  // No file, or none but a regular one (a folder, a FIFO, …, judged without waiting on it), sets
  // nothing; every other failure names the file: unreadable, not JSON, or not the parameters' form.
  auto text = zo_basics::read_resource_bytes(path);
  if (!text && (text.error().missing() || text.error().kind == zo_basics::ReadFault::Kind::not_regular))
    return std::optional<json::Value>();
  if (!text) return std::unexpected(zo_basics::resource_io_error(path, text.error()));
  auto value = json::parse_value(*text);
  if (!value) return std::unexpected(zo_basics::naming_file(zo_contracts::json_error(value.error()), path));
  if (auto read = zo_contracts::from_json_value<AnalysisRequest>(*value); !read)
    return std::unexpected(zo_basics::naming_file(std::move(read).error(), path));
  return std::optional<json::Value>(std::move(*value));
}

void use_params(std::shared_ptr<const ParamsSource> source) {
  auto& slot = params_slot();
  std::unique_lock lock(slot.mutex);
  slot.source.swap(source);
  // The previous source is released here, outside nothing but this scope.
}

Result<AnalysisRequest> request(const fs::path& resources, const std::optional<json::Value>& overrides) {
  std::shared_ptr<const ParamsSource> source;
  {
    auto& slot = params_slot();
    std::shared_lock lock(slot.mutex);
    source = slot.source;
  }
  if (!source) return request_from(LocalParams(resources), overrides);
  return request_from(*source, overrides);
}

Result<AnalysisRequest> request_from(const ParamsSource& source, const std::optional<json::Value>& overrides) {
  std::optional<json::Value> params = ZO_TRY(source.analysis());
  json::Value base = params ? std::move(*params) : ZO_TRY(zo_contracts::to_json_value(AnalysisRequest{}));
  if (overrides) base = merge_params(std::move(base), *overrides);
  return zo_contracts::from_json_value<AnalysisRequest>(base);
}

json::Value merge_params(json::Value base, const json::Value& patch) {
  if (!base.is_object() || !patch.is_object()) return patch;
  for (const auto& [key, value] : patch.as_object()) {
    if (json::Value* existing = base.find(key)) *existing = merge_params(std::move(*existing), value);
    else base.set(key, value);
  }
  return base;
}

zo_contracts::analysis::AssetAnalysisStatus source_status(const MediaAsset& asset) {
  return zo_contracts::analysis::AssetAnalysisStatus::of(asset.id, source_signature(asset.source_path),
                                                         {asset.source_size, asset.source_modified_ms});
}

namespace {

ToolError too_many_assets() {
  return ToolError("invalid_analysis", "一次分析的素材过多").with_details(fmt::format("at most {} assets", kMaxRunAssets));
}

// Nothing here computes audio, and visual belongs to the visual run: succeeding without running
// them would report work that never happened.
Result<void> check_local_request(const AnalysisRequest& request, const std::optional<std::vector<std::string>>& selection) {
  ZO_TRY(request.check_tools());
  for (AnalysisTool tool : {AnalysisTool::audio, AnalysisTool::visual}) {
    if (request.has_tool(tool))
      return std::unexpected(ToolError("invalid_analysis", "所选分析工具无法在本地运行")
                                 .with_details(zo_contracts::analysis::tool_name(tool)));
  }
  if (selection && selection->size() > kMaxRunAssets) return std::unexpected(too_many_assets());
  return {};
}

// The project's assets in the selection (all without one), in project order.
Result<std::vector<MediaAsset>> selected_assets(const zo_contracts::Project& project,
                                                const std::optional<std::vector<std::string>>& selection) {
  std::vector<MediaAsset> assets;
  for (const auto& asset : project.assets) {
    if (!selection || std::find(selection->begin(), selection->end(), asset.id) != selection->end())
      assets.push_back(asset);
  }
  if (assets.empty()) return std::unexpected(ToolError("asset_not_found", "没有可分析的素材"));
  if (assets.size() > kMaxRunAssets) return std::unexpected(too_many_assets());
  return assets;
}

// Every asset's own request and the current results it reuses instead (none without `reuse`),
// into the context; answers how many were reused.
std::size_t take_current_results(LocalRunContext& context, bool reuse, std::string_view ffmpeg_version) {
  std::size_t reused_total = 0;
  for (const MediaAsset& asset : context.assets) {
    AnalysisRequest own = context.request;
    std::vector<AnalysisReference> reused;
    if (reuse) {
      auto signature = source_signature(asset.source_path);
      if (signature && matches_catalog(asset, *signature)) {
        for (AnalysisTool tool : {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::person,
                                  AnalysisTool::shake}) {
          if (!own.has_tool(tool)) continue;
          auto current = current_result(asset, tool, context.request, context.files, context.project_id, ffmpeg_version,
                                        context.data_root);
          if (!current) continue;
          std::erase(own.tools, tool);
          reused.push_back(std::move(current->reference));
        }
      }
    }
    reused_total += reused.size();
    context.reused.push_back(std::move(reused));
    context.requests.push_back(std::move(own));
  }
  return reused_total;
}

// The run's steps: what was reused, then one per tool that still runs (by step key, ascending)
// with its count of assets, then the grouping when it is wanted.
Result<void> declare_local_steps(const LocalRunContext& context, std::size_t reused_total, bool wants_groups) {
  const zo_observability::RunLog& log = context.log;
  if (reused_total > 0) {
    json::Value fields = json::object_of({{"results", reused_total}});
    ZO_TRY(log.event("analysis_reused", 0.0, std::move(fields)));
    ZO_TRY(log.declare_done_step("reused", "沿用已有结果", static_cast<std::uint32_t>(reused_total)));
  }
  std::map<std::string, std::pair<AnalysisTool, std::uint32_t>> planned;
  for (std::size_t i = 0; i < context.assets.size(); ++i) {
    const MediaAsset& asset = context.assets[i];
    const bool reusable =
        reusable_temporal(context.files, context.project_id, asset, context.request.temporal).has_value();
    const bool is_video = asset.info.kind == zo_contracts::MediaKind::video;
    for (AnalysisTool tool : tool_plan(context.requests[i].tools, reusable, is_video)) {
      auto& entry = planned[std::string(zo_contracts::analysis::tool_name(tool))];
      entry.first = tool;
      entry.second += 1;
    }
  }
  for (const auto& [key, entry] : planned) ZO_TRY(log.declare_step(key, detail::step_label(entry.first), entry.second));
  if (wants_groups) ZO_TRY(log.declare_step("person_groups", "人物分组", 1));
  return {};
}

// Every asset analysed on the workers; the first asset that ended with an error ends the run.
Result<AnalysisSummary> analyze_assets(const LocalRunContext& context) {
  auto results = ZO_TRY(parallel_map(
      std::span<const MediaAsset>(context.assets), [] { return EngineSlot{}; },
      [&](EngineSlot& slot, std::size_t index, const MediaAsset& asset) {
        return analyze_local_asset(context, index, asset, slot);
      }));
  AnalysisSummary summary;
  for (auto& result : results) {
    if (!result) return std::unexpected(std::move(result.error()));
    for (auto& r : result->references) summary.completed.push_back(std::move(r));
    for (auto& f : result->failures) summary.failures.push_back(std::move(f));
  }
  return summary;
}

// The person analysis was asked for, failed somewhere and succeeded nowhere.
bool person_analysis_failed(const AnalysisRequest& request, const AnalysisSummary& summary) {
  return request.has_tool(AnalysisTool::person) &&
         std::any_of(summary.failures.begin(), summary.failures.end(),
                     [](const AnalysisFailure& f) { return f.tool == AnalysisTool::person; }) &&
         std::none_of(summary.completed.begin(), summary.completed.end(),
                      [](const AnalysisReference& r) { return r.tool == AnalysisTool::person; });
}

// The project's person groups made anew, into the summary (or its failure).
Result<void> group_project_persons(const LocalRunContext& context, AnalysisSummary& summary) {
  const zo_observability::RunLog& log = context.log;
  ZO_TRY(log.event("person_groups", 0.95, json::Value::object()));
  ZO_TRY(log.declare_step("person_groups", "人物分组", 1));
  ZO_TRY(log.step_active("person_groups", std::nullopt, std::nullopt));
  const auto started = Clock::now();
  auto groups =
      group_persons(GroupingContext{context.store, context.project_id, context.files, context.request, log.run_id()});
  json::Value timing = json::object_of({{"phase", "local"},
                                        {"tool", "person_groups"},
                                        {"elapsed_ms", zo_basics::elapsed_ms(started)},
                                        {"ok", groups.has_value()}});
  ZO_TRY(log.timing(std::move(timing)));
  ZO_TRY(log.step_unit_done("person_groups", groups.has_value()));
  if (groups) summary.person_groups = std::move(*groups);
  else summary.failures.push_back(AnalysisFailure{context.project_id, AnalysisTool::person_groups, groups.error()});
  return {};
}

}  // namespace

Result<AnalysisSummary> analyze_local_selection(const zo_editor::project::Editor& editor,
                                                const zo_media::FfmpegBackend& media, std::string_view project_id,
                                                const std::optional<std::vector<std::string>>& selection,
                                                const AnalysisRequest& request, const zo_observability::RunLog& log,
                                                bool grouping, bool reuse) {
  ZO_TRY(check_local_request(request, selection));
  // The run's looks at its sources end with its stop, also where the kernel holds one.
  const zo_basics::ScopedLookBound looks(zo_basics::LookBound::until_stopped(media.stop().get()));
  const auto project_record = ZO_TRY(editor.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  std::vector<MediaAsset> assets = ZO_TRY(selected_assets(project, selection));
  const auto files = ZO_TRY(zo_media::files::MediaFiles::open(editor.root()));
  const std::string ffmpeg_version = reuse ? ZO_TRY(media.version()) : std::string();

  LocalRunContext context{media, files, editor, std::string(project_id), log, request, std::move(assets), {}, {},
                          editor.root()};
  const std::size_t reused_total = take_current_results(context, reuse, ffmpeg_version);
  const bool wants_groups =
      grouping && (request.has_tool(AnalysisTool::person) || request.has_tool(AnalysisTool::person_groups));
  ZO_TRY(declare_local_steps(context, reused_total, wants_groups));

  AnalysisSummary summary = ZO_TRY(analyze_assets(context));
  if (person_analysis_failed(request, summary)) {
    // No new person result: the project's earlier groups stay as they are.
    if (grouping)
      summary.failures.push_back(AnalysisFailure{
          std::string(project_id), AnalysisTool::person_groups,
          ToolError("dependency_failed", "人物分析未产生新结果，保留上次工程人物分组")});
  } else if (wants_groups) {
    ZO_TRY(group_project_persons(context, summary));
  }

  if (summary.completed.empty() && !summary.person_groups && !summary.failures.empty()) {
    const std::string details = ZO_TRY(zo_contracts::to_json(summary.failures));
    return std::unexpected(ToolError("analysis_failed", "分析任务全部失败").with_details(details));
  }
  return summary;
}

}  // namespace zo_understanding_agent::analysis
