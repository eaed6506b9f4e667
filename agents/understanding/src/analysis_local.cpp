#include "zo_understanding_agent/analysis_local.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "analysis_steps.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/file_look.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_media/analysis.hpp"
#include "zo_person/person.hpp"
#include "zo_quality/quality.hpp"
#include "zo_shake/analysis.hpp"
#include "zo_temporal/temporal.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/analysis_person.hpp"
#include "zo_understanding_agent/analysis_record.hpp"

namespace zo_understanding_agent::analysis {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using detail::Clock;
using detail::error_json;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisFailure;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::TemporalResult;
using zo_media::analysis::VideoMetadata;
using zo_shake::analysis::Collector;

namespace {

bool contains(const std::vector<AnalysisTool>& tools, AnalysisTool tool) {
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// The working state of one asset's analyses: what the set-up planned and what the shared decode
// left for the later tools.
struct AssetWork {
  std::optional<TemporalResult> temporal;  // reusable, then replaced by this run's
  std::optional<std::string> temporal_filter;
  std::optional<std::string> quality_filter;
  std::optional<VideoMetadata> quality_metadata;
  // The shared decode's frame pictures, for the cut checks and then the freeze checks.
  std::optional<zo_media::analysis::FramePictures> pictures;
  std::optional<Collector> collector;
  // The source as its first reading here found it (zo_media::files::source_mark).
  std::string source_mark;
  // The collector received the frames of a shared decode that succeeded. Without that it holds no
  // frames, and the shake step decodes on its own instead of recording a result of nothing.
  bool collector_fed = false;
  bool shared_temporal = false;
  bool shared_shake = false;
  // Hears the share of the video that the running step's decode (shared or its own) has done.
  zo_contracts::ProgressSink decode_progress;
};

// Whether the step's work is done by the shared decode, leaving it little of its own.
bool rides_on_decode(AnalysisTool tool, const AssetWork& work) {
  if (!work.shared_temporal) return false;
  return tool == AnalysisTool::quality || (tool == AnalysisTool::shake && work.shared_shake);
}

// What the run shows of a step's decode: the run's progress over `from` to `to` of the log's range,
// and the share as the step's fraction; at most four times a second, and only when it rose.
zo_contracts::ProgressSink decode_progress(const LocalRunContext& c, const MediaAsset& asset, AnalysisTool tool,
                                           double from, double to) {
  struct Told {
    std::mutex mutex;
    std::optional<Clock::time_point> at;
    double share = 0.0;
  };
  return zo_contracts::ProgressSink([log = c.log, span = c.log.scoped(from, to), detail = asset.name, tool,
                                     told = std::make_shared<Told>()](double share) {
    {
      const auto now = Clock::now();
      std::lock_guard lock(told->mutex);
      if (!(share > told->share)) return;
      if (told->at && now - *told->at < std::chrono::milliseconds(250) && share < 1.0) return;
      told->share = share;
      told->at = now;
    }
    (void)span.progress(share);
    (void)log.step_active(zo_contracts::analysis::tool_name(tool), detail, share);
  });
}

// The temporal step with the shared decode: both metadata chains (and the shake frames) in one pass,
// or after an ordinary failure of that pass the scene-cut analysis on its own.
Result<AnalysisDocument> shared_temporal(const LocalRunContext& c, const MediaAsset& asset, AssetWork& work,
                                         const fs::path& folder, double progress) {
  const auto& backend = c.backend;
  const std::string_view chains[] = {*work.temporal_filter, *work.quality_filter};
  std::optional<zo_media::analysis::FrameTap> tap;
  if (work.collector) tap.emplace(work.collector->frame_tap());
  // The same decode keeps the frame pictures of the cut and freeze checks, so they need no seek.
  auto pass = zo_media::analysis::shared_video_pass(backend, asset, chains, tap ? &*tap : nullptr,
                                                    zo_temporal::kFrameWidth, work.decode_progress);
  if (pass) {
    work.collector_fed = work.collector.has_value();
    work.quality_metadata = std::move(pass->chains[1]);
    work.pictures = std::move(pass->pictures);
    return zo_temporal::analyze_metadata(asset, backend, c.request.temporal, c.log.run_id(), folder,
                                         std::move(pass->chains[0].points),
                                         work.pictures ? &*work.pictures : nullptr);
  }
  if (pass.error().code == "cancelled") return std::unexpected(pass.error());
  work.collector.reset();
  ZO_TRY(c.log.warning("analysis_decode_retry", progress,
                       json::object_of({{"asset_id", asset.id}, {"error", error_json(pass.error())}})));
  return zo_temporal::analyze(asset, backend, c.request.temporal, c.log.run_id(), folder, work.decode_progress);
}

Result<AnalysisDocument> run_tool(const LocalRunContext& c, const MediaAsset& asset, AnalysisTool tool,
                                  AssetWork& work, EngineSlot& slot, const fs::path& folder, double progress) {
  const auto& backend = c.backend;
  const std::string& run_id = c.log.run_id();
  switch (tool) {
    case AnalysisTool::temporal:
      if (work.shared_temporal) return shared_temporal(c, asset, work, folder, progress);
      return zo_temporal::analyze(asset, backend, c.request.temporal, run_id, folder, work.decode_progress);
    case AnalysisTool::quality:
      if (work.quality_metadata) {
        VideoMetadata metadata = std::move(*work.quality_metadata);
        work.quality_metadata.reset();
        const auto pictures = std::move(work.pictures);
        work.pictures.reset();
        return zo_quality::analyze_metadata(asset, backend, c.request.quality, run_id, folder, std::move(metadata),
                                            pictures ? &*pictures : nullptr);
      }
      return zo_quality::analyze(asset, backend, c.request.quality, run_id, folder, work.decode_progress);
    case AnalysisTool::shake:
      if (work.collector && work.collector_fed) {
        Collector collector = std::move(*work.collector);
        work.collector.reset();
        return std::move(collector).finish(asset, backend, run_id, folder);
      }
      work.collector.reset();
      return zo_shake::analysis::analyze(asset, backend, c.request.shake, run_id, folder, work.decode_progress);
    case AnalysisTool::person: {
      if (!work.temporal) return std::unexpected(ToolError("dependency_failed", "人物分析所需时序分析未完成"));
      zo_person::engine::PersonEngine* engine = ZO_TRY(slot.person_engine(c.data_root));
      const PersonContext person{backend, c.files, c.project_id, c.log, backend.stop().get()};
      return analyze_person(person, *engine, asset, *work.temporal, c.request.person, folder);
    }
    case AnalysisTool::audio:
    case AnalysisTool::person_groups:
    case AnalysisTool::visual:
      break;
  }
  return std::unexpected(ToolError("invalid_analysis", "所选分析工具无法在本地运行")
                             .with_details(zo_contracts::analysis::tool_name(tool)));
}

// Checks the source, makes the folder, runs the tool and records its result.
Result<AnalysisReference> tool_step(const LocalRunContext& c, const MediaAsset& asset, AnalysisTool tool,
                                    AssetWork& work, EngineSlot& slot, double progress) {
  ZO_TRY(zo_media::files::check_source_unchanged(asset, "原片已变化，请重新导入后分析"));
  const fs::path folder = ZO_TRY(c.files.artifact_dir(
      c.project_id, fmt::format("{}/{}/{}", zo_contracts::analysis::tool_name(tool), asset.id, c.log.run_id())));
  Result<AnalysisDocument> run = run_tool(c, asset, tool, work, slot, folder, progress);
  if (!run) {
    // A stopped tool leaves nothing behind: the folder is this run's own.
    if (run.error().code == "cancelled") {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    return std::unexpected(std::move(run.error()));
  }
  AnalysisDocument document = std::move(*run);
  // A result computed but not recorded still serves this asset's person step.
  if (const auto* temporal = document.data.get<TemporalResult>()) work.temporal = *temporal;
  // Read from another file than the one the asset's reading began on (the same bytes put back with
  // their old times), the result is not the asset's.
  auto kept = zo_media::files::check_source_kept(asset, work.source_mark, "原片已变化，请重新导入后分析");
  Result<AnalysisReference> recorded =
      kept ? record_local_result(c.store, c.files, c.project_id, asset, folder, document)
           : Result<AnalysisReference>(std::unexpect, std::move(kept).error());
  // Stopped at a look after the tool: its result is dropped with its folder.
  if (!recorded && recorded.error().code == "cancelled") {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return recorded;
}

}  // namespace

Result<zo_person::engine::PersonEngine*> EngineSlot::person_engine(const fs::path& data_root) {
  if (engine) return &*engine;
  if (open_failure) return std::unexpected(*open_failure);
  const auto started = Clock::now();
  auto opened = zo_person::engine::PersonEngine::open(zo_person::model_directory(data_root));
  if (!opened) {
    open_failure = opened.error();
    return std::unexpected(opened.error());
  }
  model_load_ms = zo_basics::elapsed_ms(started);
  engine.emplace(std::move(*opened));
  return &*engine;
}

std::vector<AnalysisTool> tool_plan(const std::vector<AnalysisTool>& tools, bool has_reusable_temporal, bool is_video) {
  const bool asked_quality = contains(tools, AnalysisTool::quality);
  const bool asked_shake = contains(tools, AnalysisTool::shake);
  const bool temporal =
      contains(tools, AnalysisTool::temporal) || (contains(tools, AnalysisTool::person) && !has_reusable_temporal);
  std::vector<AnalysisTool> plan;
  if (temporal) plan.push_back(AnalysisTool::temporal);
  if (asked_quality || (temporal && is_video)) plan.push_back(AnalysisTool::quality);
  if (asked_shake || (temporal && is_video)) plan.push_back(AnalysisTool::shake);
  if (contains(tools, AnalysisTool::person)) plan.push_back(AnalysisTool::person);
  return plan;
}

std::optional<TemporalResult> reusable_temporal(const zo_media::files::MediaFiles& files, std::string_view project_id,
                                                const MediaAsset& asset,
                                                const zo_contracts::analysis::TemporalOptions& options) {
  auto params = zo_contracts::to_json_value(options);
  if (!params) return std::nullopt;
  const zo_contracts::analysis::SourceSignature signature{asset.source_size, asset.source_modified_ms};
  auto match = std::find_if(asset.analyses.begin(), asset.analyses.end(), [&](const AnalysisReference& r) {
    return r.tool == AnalysisTool::temporal && r.source == signature && r.parameters == *params;
  });
  if (match == asset.analyses.end()) return std::nullopt;
  auto document = load_document(files, project_id, *match);
  if (!document || document->version("algorithm") != zo_temporal::kAlgorithm) return std::nullopt;
  if (!on_current_axis(files, project_id, *match)) return std::nullopt;
  const auto* result = document->data.get<TemporalResult>();
  if (!result) return std::nullopt;
  return *result;
}

Result<AnalysisReference> record_local_result(const zo_editor::project::Editor& store,
                                              const zo_media::files::MediaFiles& files, std::string_view project_id,
                                              const MediaAsset& asset, const fs::path& folder,
                                              const AnalysisDocument& document) {
  const std::string path = ZO_TRY(files.artifact_reference(folder / "result.json"));
  AnalysisReference reference{document.tool, document.run_id, path, document.source, document.parameters};
  ZO_TRY(zo_media::files::check_source_unchanged(asset, "原片已变化，请重新导入后分析"));
  ZO_TRY(record_local_reference(store, project_id, asset, reference));
  return reference;
}

Result<AssetOutcome> analyze_local_asset(const LocalRunContext& c, std::size_t index, const MediaAsset& asset,
                                         EngineSlot& slot) {
  ZO_TRY(c.backend.check_stopped());
  // A look at the source that the kernel holds (a mount gone silent) ends with the run's stop.
  const zo_basics::ScopedLookBound looks(zo_basics::LookBound::until_stopped(c.backend.stop().get()));
  AssetOutcome out;
  out.references = c.reused.at(index);
  const auto& tools = c.requests.at(index).tools;
  const bool is_video = asset.info.kind == MediaKind::video;

  AssetWork work;
  work.source_mark = zo_media::files::source_mark(asset.source_path);
  work.temporal = reusable_temporal(c.files, c.project_id, asset, c.request.temporal);
  const std::vector<AnalysisTool> plan = tool_plan(tools, work.temporal.has_value(), is_video);

  if (is_video && contains(plan, AnalysisTool::temporal) && contains(plan, AnalysisTool::quality)) {
    auto tf = zo_temporal::filter(c.request.temporal);
    auto qf = zo_quality::filter(asset, c.request.quality);
    if (tf && qf) {
      work.temporal_filter = std::move(*tf);
      work.quality_filter = std::move(*qf);
      if (contains(plan, AnalysisTool::shake)) {
        if (auto collector = Collector::make(asset, c.request.shake)) work.collector.emplace(std::move(*collector));
      }
    }
  }
  work.shared_temporal = work.temporal_filter.has_value();
  work.shared_shake = work.collector.has_value();

  const double assets = static_cast<double>(std::max<std::size_t>(c.assets.size(), 1));
  const double steps = static_cast<double>(std::max<std::size_t>(plan.size(), 1));
  const std::int64_t media_ms = asset.info.duration_us / 1000;
  const bool run_asked_temporal = c.request.has_tool(AnalysisTool::temporal);

  for (std::size_t k = 0; k < plan.size(); ++k) {
    const AnalysisTool tool = plan[k];
    const std::string_view name = zo_contracts::analysis::tool_name(tool);
    ZO_TRY(c.backend.check_stopped());

    // The run's progress at `step` of this asset's steps.
    auto at = [&](std::size_t step) {
      return 0.9 * (static_cast<double>(index) + static_cast<double>(step) / steps) / assets;
    };
    const double progress = at(k);
    const bool shared_decode = tool == AnalysisTool::temporal && work.shared_temporal;
    ZO_TRY(c.log.event(name, progress,
                       json::object_of({{"asset_id", asset.id},
                                        {"dependency", tool == AnalysisTool::temporal && !run_asked_temporal},
                                        {"shared_decode", shared_decode}})));
    ZO_TRY(c.log.step_active(name, asset.name, std::nullopt));
    // A step moves through its own share; the temporal decode's runs on over the steps whose work
    // it does.
    std::size_t next = k + 1;
    if (tool == AnalysisTool::temporal)
      while (next < plan.size() && rides_on_decode(plan[next], work)) ++next;
    work.decode_progress = decode_progress(c, asset, tool, progress, at(next));

    const auto started = Clock::now();
    Result<AnalysisReference> outcome = tool_step(c, asset, tool, work, slot, progress);
    if (!outcome && outcome.error().code == "cancelled") return std::unexpected(outcome.error());

    json::Value load_ms;
    if (tool == AnalysisTool::person && slot.model_load_ms) {
      load_ms = *slot.model_load_ms;
      slot.model_load_ms.reset();
    }
    ZO_TRY(c.log.timing(json::object_of(
        {{"phase", "local"},
         {"tool", name},
         {"asset_id", asset.id},
         {"asset", asset.name},
         {"elapsed_ms", zo_basics::elapsed_ms(started)},
         {"media_ms", static_cast<long long>(media_ms)},
         {"ok", outcome.has_value()},
         {"shared_decode", shared_decode},
         {"shake_shared_decode", work.shared_shake && (tool == AnalysisTool::temporal || tool == AnalysisTool::shake)},
         {"model_load_ms", std::move(load_ms)}})));
    ZO_TRY(c.log.step_unit_done(name, outcome.has_value()));

    if (outcome) {
      out.references.push_back(std::move(*outcome));
      continue;
    }
    ZO_TRY(c.log.event(
        "analysis_failure", 0.9 * static_cast<double>(index) / assets,
        json::object_of({{"asset_id", asset.id}, {"tool", name}, {"error", error_json(outcome.error())}})));
    out.failures.push_back(AnalysisFailure{asset.id, tool, std::move(outcome.error())});
  }
  return out;
}

}  // namespace zo_understanding_agent::analysis
