// Window description: reuse or model call, the window's files, the asset's result document, and
// the slot of the remote describer.

#include "zo_understanding_agent/describe.hpp"
#include "zo_basics/atomic_write.hpp"

#include <shared_mutex>

#include <fmt/format.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_understanding/window_reply.hpp"
#include "zo_understanding/windows.hpp"
#include "zo_understanding_agent/kept.hpp"
#include "zo_understanding_agent/reuse.hpp"
#include "zo_understanding_agent/visual_bounds.hpp"

namespace zo_contracts::json {

using zo_understanding_agent::describe::WindowResult;

void Custom<WindowResult>::read(In& in, const Value& v, WindowResult& out) {
  std::string reference;
  ToolError error;
  if (read_result_form(in, v, reference, error)) {
    out.value = std::move(reference);
  } else {
    out.value = std::move(error);
  }
}

void Custom<WindowResult>::write(Writer& w, const WindowResult& r) {
  w.begin_object();
  if (const std::string* reference = r.reference()) w.member("Ok", *reference);
  else w.member("Err", *r.error());
  w.end_object();
}

}  // namespace zo_contracts::json

namespace zo_understanding_agent::describe {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::visual::Donor;
using zo_contracts::visual::VisualContext;
using zo_contracts::visual::VisualResult;
using zo_contracts::visual::VisualSegment;
using zo_media::files::MediaFiles;

namespace {

ToolError reuse_unmatched() { return ToolError("reuse_unmatched", "已有理解的窗口与当前不一致"); }

// A window id names a folder of the run: only the run's own form, one plain component.
Result<fs::path> window_folder(const fs::path& run, std::string_view window_id) {
  if (!visual::is_window_id(window_id))
    return std::unexpected(ToolError("invalid_path", "项目数据路径必须为项目内相对路径").with_details(window_id));
  return run / "windows" / std::string(window_id);
}

struct Normalized {
  VisualSegment segment;
  std::vector<json::Value> notes;
};

Result<Normalized> normalize(const VisualContext& context, const json::Value& reply) {
  auto [segment, notes] = ZO_TRY(zo_understanding::normalize_window_response(context, reply));
  return Normalized{std::move(segment), std::move(notes)};
}

// The window's files after its reply is known; the reference of its "result.json".
Result<std::string> write_window(const MediaFiles& files, const WindowRequest& request, const json::Value& reply,
                                 const Donor* reused_from, std::optional<Normalized> done) {
  const fs::path run = ZO_TRY(run_folder(files, request.task, request.asset_id, request.run_id));
  const fs::path folder = ZO_TRY(window_folder(run, request.context.window_id));
  ZO_TRY(write_json(folder / "model-output.json", reply));
  if (reused_from) {
    json::Value versions = json::Value::object();
    for (const auto& [k, v] : reused_from->versions) versions.set(k, v);
    json::Value record = json::object_of({{"from", reuse::donor_reference(*reused_from)},
                                          {"versions", std::move(versions)}});
    ZO_TRY(write_json(folder / "reused.json", record));
  }
  if (!done) done = ZO_TRY(normalize(request.context, reply));
  if (!done->notes.empty()) ZO_TRY(write_json(folder / "adjustments.json", json::Value(json::Array(done->notes))));
  ZO_TRY(write_json(folder / "result.json", done->segment));
  return files.artifact_reference(folder / "result.json");
}

// The model's reply for a fresh window, once every frame image it names is one of the project's own.
Result<json::Value> ask_model(const MediaFiles& files, const WindowRequest& request, visual::WindowModel& model) {
  for (const auto& frame : request.context.frames) ZO_TRY(files.project_file(request.task, frame.sample.image_path));
  return model.describe(request.visual, request.context);
}

}  // namespace

Result<fs::path> run_folder(const MediaFiles& files, std::string_view task, std::string_view asset_id,
                            std::string_view run_id) {
  return files.artifact_dir(task, fmt::format("visual/{}/{}", asset_id, run_id));
}

Result<void> write_text_file(const fs::path& target, std::string_view text) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(ToolError("invalid_path", "产物目录无效"));
  ZO_TRY(zo_basics::create_folders(parent));
  return zo_basics::write_atomic(target, text, zo_basics::Sync::full);
}

Result<WindowDone> describe_window(const MediaFiles& files, const WindowRequest& request, visual::WindowModel& model,
                                   const Donor* donor) {
  std::optional<Normalized> reused;
  const json::Value* stored = donor ? reuse::response_for(*donor, request.context) : nullptr;
  if (stored) {
    if (auto n = normalize(request.context, *stored)) reused = std::move(*n);
  }
  if (!reused && !request.model_allowed) return std::unexpected(reuse_unmatched());
  WindowDone done{reused.has_value(), {}};
  if (request.context.frames.empty()) {
    done.result.value = ToolError("sampling_unavailable", "该窗口没有可用画面");
    return done;
  }
  Result<std::string> reference = [&]() -> Result<std::string> {
    if (reused) return write_window(files, request, *stored, donor, std::move(reused));
    // Only the reply is written before it is normalised, so a refused reply stays on disk.
    const json::Value reply = ZO_TRY(ask_model(files, request, model));
    return write_window(files, request, reply, nullptr, std::nullopt);
  }();
  if (reference) done.result.value = std::move(*reference);
  else done.result.value = std::move(reference).error();
  return done;
}

Result<AnalysisDocument> finish(const MediaFiles& files, const FinishRequest& request, const Donor* donor) {
  using zo_contracts::MediaKind;
  const fs::path run = ZO_TRY(run_folder(files, request.task, request.asset.id, request.run_id));
  // Every asset has at least one window; a request without one has nothing to summarise.
  if (request.contexts.empty()) return std::unexpected(ToolError("invalid_visual_context", "缺少窗口编号"));
  if (request.contexts.size() > zo_understanding::max_windows_per_asset)
    return std::unexpected(ToolError("invalid_visual_context", "画面证据不属于素材或当前窗口"));

  VisualResult result;
  for (const VisualContext& context : request.contexts) {
    const fs::path folder = ZO_TRY(window_folder(run, context.window_id));
    const std::string text = ZO_TRY(kept::read_kept(folder / "result.json"));
    result.segments.push_back(ZO_TRY(zo_contracts::from_json<VisualSegment>(text)));
    for (const auto& e : context.local_evidence) result.local_evidence.push_back(e);
  }
  auto summary = request.asset.info.kind == MediaKind::video ? zo_contracts::visual::video_summary(result.segments)
                                                               : zo_contracts::visual::photo_summary(result.segments);
  result.asset_summary = std::move(summary.asset_summary);
  result.summary_segment_ids = std::move(summary.summary_segment_ids);
  result.evidence = request.frames;
  result.context_reference = request.context_reference;

  std::map<std::string, std::string> versions = request.versions;
  json::Value parameters = ZO_TRY(zo_contracts::to_json_value(request.visual));
  if (donor && request.reused > 0) {
    if (request.reused == result.segments.size()) {
      parameters = donor->parameters;
      for (const char* key : {"provider", "model", "pi", "prompt"}) {
        auto it = donor->versions.find(key);
        if (it == donor->versions.end()) versions.erase(key);
        else versions[key] = it->second;
      }
    }
    versions["reused_from"] = reuse::donor_reference(*donor);
    versions["reused_windows"] = fmt::format("{}/{}", request.reused, result.segments.size());
  }

  AnalysisDocument doc = zo_basics::make_analysis_document(zo_contracts::analysis::AnalysisTool::visual,
                                                           &request.asset, request.run_id, std::move(parameters),
                                                           zo_contracts::analysis::AnalysisData(std::move(result)));
  for (auto& [k, v] : versions) doc.versions.insert_or_assign(k, v);
  ZO_TRY(zo_basics::write_analysis_document(run, doc));
  return doc;
}

namespace {

struct RemoteSlot {
  std::shared_mutex mutex;
  std::shared_ptr<RemoteUnderstanding> describer;
};

RemoteSlot& slot() {
  static RemoteSlot s;
  return s;
}

}  // namespace

void use_remote(std::shared_ptr<RemoteUnderstanding> describer) {
  std::shared_ptr<RemoteUnderstanding> replaced;
  {
    std::unique_lock lock(slot().mutex);
    replaced = std::exchange(slot().describer, std::move(describer));
  }
  // The one replaced is released outside the lock.
}

std::shared_ptr<RemoteUnderstanding> remote() {
  std::shared_lock lock(slot().mutex);
  return slot().describer;
}

}  // namespace zo_understanding_agent::describe
