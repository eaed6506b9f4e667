// The visual pipeline of one asset: source check, windows, frame times, sampling, one context per
// window, one description per window, the result document and its reference in the project.

#include "zo_understanding_agent/visual.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/clock.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_quality/judge.hpp"
#include "zo_understanding/context.hpp"
#include "zo_understanding/visual_checks.hpp"
#include "zo_understanding/windows.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/analysis_record.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_understanding_agent/kept.hpp"
#include "zo_understanding_agent/reuse.hpp"
#include "zo_understanding_agent/visual_bounds.hpp"

namespace zo_understanding_agent::visual {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::TimeRange;
using zo_contracts::visual::Donor;
using zo_contracts::visual::VisualContext;
using zo_contracts::visual::VisualFrameEvidence;
using zo_contracts::visual::VisualOptions;
using zo_contracts::visual::WindowStrategy;
using analysis::CurrentResult;

namespace {

using Clock = std::chrono::steady_clock;

// Versions a result names.
constexpr std::string_view kPiVersion = "1.5.1";
constexpr std::string_view kPromptVersion = "visual-window-v8";
constexpr std::string_view kFrameSelectionVersion = "movement-v1";

// A frame time in a blur range moves by whole steps, at most this far.
constexpr std::int64_t kBlurStepUs = 1'000'000;
constexpr std::int64_t kBlurMaxShiftUs = 3'000'000;

// The share of the asset's progress the window descriptions cover, after sampling.
constexpr double kWindowsFrom = 0.2;
constexpr double kWindowsShare = 0.7;

constexpr std::string_view kSourceChanged = "原片已变化，请重新导入后分析";

Result<void> check_source(const MediaAsset& asset) {
  return zo_media::files::check_source_unchanged(asset, kSourceChanged);
}

// Removes the run folder (its own failure ignored) and says why.
ToolError discard_unmatched(const fs::path& run) {
  std::error_code ec;
  fs::remove_all(run, ec);
  return ToolError("reuse_unmatched", "已有理解的窗口与当前不一致");
}

template <class R>
const R* first_of(const std::vector<CurrentResult>& current, const CurrentResult** found = nullptr) {
  for (const CurrentResult& c : current)
    if (const R* r = c.document.data.get<R>()) {
      if (found) *found = &c;
      return r;
    }
  return nullptr;
}

std::vector<TimeRange> blur_ranges(const CurrentResult& quality, const MediaAsset& asset) {
  std::vector<TimeRange> out;
  for (const auto& issue : zo_quality::current_issues(quality.document, asset))
    if (issue.kind == "blur") out.push_back(issue.range);
  return out;
}

// The effective options: the request's, or with a donor everything but provider and model from it.
VisualOptions effective_options(const VisualOptions& requested, const Donor* donor) {
  if (!donor) return requested;
  VisualOptions o = donor->options;
  o.provider = requested.provider;
  o.model = requested.model;
  return o;
}

Result<std::optional<zo_contracts::visual::VisualLocation>> asset_location(const VisualRunContext& context,
                                                                          const MediaAsset& asset) {
  if (asset.info.kind != MediaKind::video) return std::nullopt;
  const auto cache = context.files.load_capture_cache(context.project_id);
  auto it = cache.find(asset.id);
  if (it != cache.end() && it->second.source_size == asset.source_size &&
      it->second.source_modified_ms == asset.source_modified_ms) {
    if (!it->second.location) return std::nullopt;
    if (auto place = it->second.visual_location()) return place;
  }
  return context.backend.video_location(asset.source_path);
}

}  // namespace

zo_contracts::SampleRequest frame_request(const MediaAsset& asset, const VisualOptions& options,
                                          const FrameTimes& times) {
  zo_contracts::SampleRequest request;
  request.interval_us = options.interval_us;
  request.start_us = 0;
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(asset.info);
  request.max_width = std::min(options.max_dimension, shown.width);
  request.max_height = std::min(options.max_dimension, shown.height);
  request.timestamps_us = times.times;
  return request;
}

Result<FrameTimes> frame_times(const MediaAsset& asset, const VisualOptions& o, const std::vector<TimeRange>& windows,
                               const zo_contracts::analysis::TemporalResult& temporal,
                               const std::vector<CurrentResult>& current) {
  FrameTimes out;
  const std::int64_t duration = asset.info.duration_us;
  std::vector<std::int64_t> candidates;
  std::int64_t min_gap = 0;
  const auto* shake = first_of<zo_contracts::analysis::ShakeResult>(current);
  if (shake && shake->applicable && duration >= o.movement_from_us) {
    candidates = ZO_TRY(zo_understanding::movement_times(duration, shake->seconds, o.min_interval_us,
                                                         o.max_interval_us, o.movement_travel_pct));
    min_gap = o.min_interval_us;
    out.interval = "movement";
  } else {
    // Options are checked before this point, so the step is positive; the count is bounded before
    // any time is made.
    if (o.interval_us <= 0) return std::unexpected(ToolError("invalid_visual_options", "需要选择模型并提供有效的采样参数"));
    if (duration > 0 && (duration - 1) / o.interval_us >= static_cast<std::int64_t>(zo_understanding::max_sample_times_per_asset))
      return std::unexpected(ToolError("invalid_visual_options", "需要选择模型并提供有效的采样参数")
                                 .with_details("too many frame times for one asset"));
    for (std::int64_t t = 0; t < duration; t += o.interval_us) candidates.push_back(t);
    min_gap = std::min(o.min_interval_us, o.interval_us);
  }
  std::vector<std::int64_t> anchors{0};
  for (const TimeRange& w : windows) anchors.push_back(w.start_us + (w.end_us - w.start_us) / 2);
  if (!temporal.changes.empty()) {
    const std::int64_t last = temporal.changes.back().source_time_us;
    std::erase_if(candidates, [&](std::int64_t t) { return t > last; });
    std::erase_if(anchors, [&](std::int64_t t) { return t > last; });
  }
  std::vector<TimeRange> shots;
  for (const auto& shot : temporal.shots) {
    anchors.push_back(shot.representative_time_us);
    shots.push_back(shot.range);
  }
  std::vector<std::int64_t> times = zo_understanding::apart_from(std::move(candidates), anchors, min_gap);
  times.insert(times.end(), anchors.begin(), anchors.end());
  const CurrentResult* quality = nullptr;
  std::vector<TimeRange> blur;
  if (first_of<zo_contracts::analysis::QualityResult>(current, &quality)) blur = blur_ranges(*quality, asset);
  auto [chosen, shifted] = zo_understanding::avoid_blur(std::move(times), windows, shots, blur, kBlurStepUs,
                                                    kBlurMaxShiftUs);
  out.times = std::move(chosen);
  out.blur_shifted = shifted;
  return out;
}

namespace {

// A document from the remote describer stands for this run only when it names this tool, run,
// asset and source and holds this run's windows in order under options the system may run with.
Result<void> check_remote_document(const AnalysisDocument& doc, const MediaAsset& asset, std::string_view run_id,
                                   const std::vector<VisualContext>& contexts) {
  const ToolError refused("invalid_visual_output", "远程理解结果与本次分析不一致");
  const auto* result = doc.data.get<zo_contracts::visual::VisualResult>();
  const bool same_source =
      doc.source && doc.source->size == asset.source_size && doc.source->modified_ms == asset.source_modified_ms;
  if (doc.tool != AnalysisTool::visual || doc.run_id != run_id || doc.asset_id != asset.id || !same_source || !result)
    return std::unexpected(refused);
  if (result->segments.size() != contexts.size()) return std::unexpected(refused);
  for (std::size_t i = 0; i < contexts.size(); ++i)
    if (result->segments[i].id != contexts[i].window_id) return std::unexpected(refused);
  auto options = zo_contracts::from_json_value<VisualOptions>(doc.parameters);
  if (!options || !check_options(*options)) return std::unexpected(refused);
  return {};
}

Result<AnalysisReference> record_result(const VisualRunContext& context, const MediaAsset& asset, const fs::path& run,
                                        const AnalysisDocument& doc, const std::vector<CurrentResult>& current) {
  const std::string reference = ZO_TRY(context.files.artifact_reference(run / "result.json"));
  AnalysisReference recorded{AnalysisTool::visual, doc.run_id, reference, doc.source, doc.parameters};
  ZO_TRY(check_source(asset));
  ZO_TRY(analysis::record_visual_reference(context.store, context.project_id,
                                           analysis::VisualUpdate{asset, current, recorded}));
  return recorded;
}

}  // namespace

namespace {

// The windows of an asset and how they were cut.
struct PlannedWindows {
  std::vector<TimeRange> windows;
  WindowStrategy strategy = WindowStrategy::fixed;
  bool scene_cut = false;
};

// What the windows of an asset are described from.
struct Evidence {
  std::vector<VisualFrameEvidence> frames;
  std::vector<VisualContext> contexts;
  std::string context_reference;  // of "context.json"
};

// A donor's stored settings drive windows and frames from here on, so they are checked like a
// request's.
Result<VisualOptions> checked_options(const VisualRunContext& context, const Donor* donor, bool model_allowed) {
  const VisualOptions options = effective_options(context.request.visual, donor);
  // Without a model the request need not name one (a local run's link step); the donor's do.
  VisualOptions checked = options;
  if (!model_allowed && donor) {
    checked.provider = donor->options.provider;
    checked.model = donor->options.model;
  }
  ZO_TRY(check_options(checked));
  return options;
}

// The asset as the project holds it, its source unchanged.
Result<MediaAsset> unchanged_asset(const zo_contracts::Project& project, std::string_view asset_id) {
  const MediaAsset* found = project.find_asset(asset_id);
  if (!found) return std::unexpected(ToolError("asset_not_found", "素材已不存在"));
  ZO_TRY(check_source(*found));
  return *found;
}

Result<PlannedWindows> plan_windows(const MediaAsset& asset, const VisualOptions& options,
                                    const zo_contracts::analysis::TemporalResult* temporal) {
  PlannedWindows out;
  if (temporal && options.window_strategy == WindowStrategy::scenes) {
    std::vector<TimeRange> shots;
    for (const auto& shot : temporal->shots) shots.push_back(shot.range);
    std::tie(out.windows, out.strategy) = ZO_TRY(zo_understanding::scene_windows(
        asset, shots, options.window_us, std::min(options.window_us, options.min_window_us)));
    out.scene_cut = true;
  } else {
    out.windows = ZO_TRY(zo_understanding::windows(asset, options.window_us));
  }
  return out;
}

// The frames sampled at the chosen times, one evidence per distinct time in a row.
// `mark` is the source as the asset's reading began (zo_media::files::source_mark).
Result<std::vector<VisualFrameEvidence>> sample_evidence(const VisualRunContext& context, const MediaAsset& asset,
                                                         const VisualOptions& options, const FrameTimes& times,
                                                         const fs::path& frames_folder, const std::string& mark,
                                                         const zo_observability::RunLog& log) {
  ZO_TRY(log.step_active("visual", fmt::format("{} · 抽取画面", asset.name), std::nullopt));
  const auto sampling_started = Clock::now();
  const zo_contracts::SampleRequest sample_request = frame_request(asset, options, times);
  auto sampled = context.backend.sample_frames(asset, sample_request, frames_folder);
  // Frames read from another file than the one the asset's reading began on (the same bytes put
  // back with their old times) are not the asset's, whatever the sampling gave; a stop passes as
  // it is.
  if (sampled || sampled.error().code != "cancelled") {
    ZO_TRY(check_source(asset));
    ZO_TRY(zo_media::files::check_source_kept(asset, mark, kSourceChanged));
  }
  const auto samples = ZO_TRY(std::move(sampled));
  ZO_TRY(log.timing(json::object_of({{"phase", "visual"},
                                     {"tool", "visual_sampling"},
                                     {"asset_id", asset.id},
                                     {"asset", asset.name},
                                     {"elapsed_ms", zo_basics::elapsed_ms(sampling_started)},
                                     {"frames", samples.size()},
                                     {"media_ms", asset.info.duration_us / 1000}})));
  if (samples.size() > zo_understanding::max_sample_times_per_asset)
    return std::unexpected(ToolError("invalid_visual_options", "需要选择模型并提供有效的采样参数")
                               .with_details("too many frames for one asset"));

  std::vector<VisualFrameEvidence> frames;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0 && samples[i].source_time_us == samples[i - 1].source_time_us) continue;
    zo_contracts::FrameSample sample = samples[i];
    sample.image_path = ZO_TRY(context.files.artifact_reference(sample.image_path));
    frames.push_back({frame_id(frames.size()), std::move(sample)});
  }
  return frames;
}

// One context per window, kept in "context.json".
Result<Evidence> build_contexts(const VisualRunContext& context, const MediaAsset& asset,
                                const std::vector<TimeRange>& windows, std::vector<VisualFrameEvidence> frames,
                                const analysis::Dependencies& deps,
                                const std::optional<zo_contracts::visual::VisualLocation>& location,
                                const fs::path& run) {
  Evidence out;
  out.frames = std::move(frames);
  std::vector<zo_understanding::LoadedAnalysis> loaded;
  for (const CurrentResult& c : deps.current) loaded.push_back({c.reference, c.document});
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const TimeRange range = windows[k];
    std::vector<VisualFrameEvidence> in_window;
    for (const auto& f : out.frames) {
      const std::int64_t t = f.sample.source_time_us;
      if (asset.info.kind == MediaKind::video ? (t >= range.start_us && t < range.end_us) : t == 0)
        in_window.push_back(f);
    }
    VisualContext c = ZO_TRY(zo_understanding::build_context(asset, window_id(k), range, std::move(in_window),
                                                              deps.dependencies, loaded));
    c.location = location;
    ZO_TRY(zo_understanding::visual_checks::validate(c));
    analysis::mark_not_detected(c);
    kept::slim_context(c);
    out.contexts.push_back(std::move(c));
  }
  ZO_TRY(describe::write_json(run / "context.json", out.contexts));
  out.context_reference = ZO_TRY(context.files.artifact_reference(run / "context.json"));
  return out;
}

std::map<std::string, std::string> result_versions(const VisualOptions& options, const FrameTimes& times,
                                                   WindowStrategy strategy) {
  return {
      {"provider", options.provider},
      {"model", options.model},
      {"pi", std::string(kPiVersion)},
      {"prompt", std::string(kPromptVersion)},
      {"frame_selection", std::string(kFrameSelectionVersion)},
      {"frame_interval", times.interval},
      {"blur_shifted_frames", std::to_string(times.blur_shifted)},
      {"window_strategy", strategy == WindowStrategy::scenes ? "scenes" : "fixed"},
  };
}

// What one asset's run has in hand once its contexts are written.
struct AssetRun {
  const VisualRunContext& context;
  const MediaAsset& asset;
  const std::string& run_id;
  const fs::path& run;
  const VisualOptions& options;
  const Donor* donor;
  bool model_allowed;
  const std::shared_ptr<describe::RemoteUnderstanding>& remote;
  const std::optional<std::string>& donor_text;
};

// Every window, one after another. A window the donor does not match ends the asset.
Result<VisualOutcome> describe_windows(const AssetRun& a, const Evidence& evidence,
                                       const zo_observability::RunLog& log) {
  VisualOutcome outcome;
  outcome.attempt.asset_id = a.asset.id;
  outcome.attempt.context_reference = evidence.context_reference;
  const std::vector<VisualContext>& contexts = evidence.contexts;
  const std::size_t n = contexts.size();
  for (std::size_t k = 0; k < n; ++k) {
    ZO_TRY(log.event("visual_window",
                     kWindowsFrom + (kWindowsShare * static_cast<double>(k)) / static_cast<double>(n),
                     json::object_of({{"asset_id", a.asset.id}, {"window", k + 1}, {"windows", n}})));
    ZO_TRY(log.step_active("visual", fmt::format("{} · 理解窗口 {}/{}", a.asset.name, k + 1, n),
                           static_cast<double>(k) / static_cast<double>(n)));
    const auto started = Clock::now();
    describe::WindowRequest request{a.context.project_id, a.asset.id, a.run_id, a.options, contexts[k], a.donor_text,
                                    a.model_allowed};
    Result<describe::WindowDone> done =
        a.remote ? a.remote->window(a.context.files, request)
                 : describe::describe_window(a.context.files, request, *a.context.model, a.donor);
    if (!done) {
      if (done.error().code == "reuse_unmatched") return std::unexpected(discard_unmatched(a.run));
      done = describe::WindowDone{false, {std::move(done).error()}};
    }
    ZO_TRY(log.timing(json::object_of({{"phase", "visual"},
                                       {"tool", "visual_window"},
                                       {"asset_id", a.asset.id},
                                       {"asset", a.asset.name},
                                       {"window", contexts[k].window_id},
                                       {"frames", contexts[k].frames.size()},
                                       {"elapsed_ms", zo_basics::elapsed_ms(started)},
                                       {"ok", done->result.reference() != nullptr},
                                       {"reused", done->reused}})));
    if (const std::string* reference = done->result.reference()) {
      outcome.attempt.window_results.push_back(*reference);
      if (done->reused) ++outcome.reused_windows;
    } else {
      outcome.attempt.failures.push_back({contexts[k].window_id, *done->result.error()});
    }
  }
  return outcome;
}

// The result document, from the remote describer (checked and written here) or made here.
Result<AnalysisDocument> finish_document(const AssetRun& a, const Evidence& evidence,
                                         std::map<std::string, std::string> versions, std::size_t reused_windows) {
  describe::FinishRequest finish{a.context.project_id, a.asset,   a.run_id,           a.options,
                                 evidence.contexts,    evidence.frames, evidence.context_reference,
                                 std::move(versions),  a.donor_text,    reused_windows};
  if (!a.remote) return describe::finish(a.context.files, finish, a.donor);
  AnalysisDocument doc = ZO_TRY(a.remote->finish(finish));
  ZO_TRY(check_remote_document(doc, a.asset, a.run_id, evidence.contexts));
  ZO_TRY(zo_basics::write_analysis_document(a.run, doc));
  return doc;
}

}  // namespace

Result<VisualOutcome> analyze_asset(const VisualRunContext& context, std::string_view asset_id,
                                    const zo_observability::RunLog& log, const std::vector<AnalysisTool>& failed_tools,
                                    bool person_grouping_failed, const Donor* donor, bool model_allowed) {
  const VisualOptions options = ZO_TRY(checked_options(context, donor, model_allowed));
  const std::string run_id = log.run_id();
  const auto project_record = ZO_TRY(context.store.load_shared(context.project_id));
  const zo_contracts::Project& project = *project_record;
  const MediaAsset asset = ZO_TRY(unchanged_asset(project, asset_id));
  // What a copy that keeps the source's times cannot restore, as its reading (place, frames) begins.
  const std::string mark = zo_media::files::source_mark(asset.source_path);

  // Run folder, place, dependencies.
  const fs::path run = ZO_TRY(describe::run_folder(context.files, context.project_id, asset.id, run_id));
  const auto location = ZO_TRY(asset_location(context, asset));
  const analysis::Dependencies deps = analysis::visual_dependencies(
      asset, context.request, context.files, context.ffmpeg_version, project, failed_tools, person_grouping_failed);

  const auto* temporal = first_of<zo_contracts::analysis::TemporalResult>(deps.current);
  if (temporal && !temporal->applicable) temporal = nullptr;
  const PlannedWindows planned = ZO_TRY(plan_windows(asset, options, temporal));
  // Reuse only: the planned windows must be the donor's.
  if (!model_allowed && (!donor || !reuse::same_windows(*donor, planned.windows)))
    return std::unexpected(discard_unmatched(run));

  FrameTimes times;
  if (asset.info.kind == MediaKind::video && planned.scene_cut && planned.strategy == WindowStrategy::scenes)
    times = ZO_TRY(frame_times(asset, options, planned.windows, *temporal, deps.current));
  auto frames = ZO_TRY(sample_evidence(context, asset, options, times, run / "frames", mark, log));
  const Evidence evidence =
      ZO_TRY(build_contexts(context, asset, planned.windows, std::move(frames), deps, location, run));

  auto versions = result_versions(options, times, planned.strategy);
  const std::shared_ptr<describe::RemoteUnderstanding> remote = describe::remote();
  const std::optional<std::string> donor_text = donor ? std::optional(reuse::donor_reference(*donor)) : std::nullopt;
  const AssetRun asset_run{context, asset, run_id, run, options, donor, model_allowed, remote, donor_text};
  VisualOutcome outcome = ZO_TRY(describe_windows(asset_run, evidence, log));

  // A failed window: partial, or in reuse-only mode nothing at all.
  if (!outcome.attempt.failures.empty()) {
    if (!model_allowed) return std::unexpected(discard_unmatched(run));
    return outcome;
  }
  const AnalysisDocument doc =
      ZO_TRY(finish_document(asset_run, evidence, std::move(versions), outcome.reused_windows));
  outcome.recorded = ZO_TRY(record_result(context, asset, run, doc, deps.current));
  return outcome;
}

}  // namespace zo_understanding_agent::visual
