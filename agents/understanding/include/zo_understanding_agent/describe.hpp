#pragma once
// Window description and results: one window filled from a donor's stored reply or by the window
// model, its files left in the window's folder; the asset's result document once every window is
// filled; and the process-wide slot of the remote (cloud) describer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/donor.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_understanding_agent/visual_model.hpp"

namespace zo_understanding_agent::describe {

// One window to describe; also the body the cloud describer is sent.
struct WindowRequest {
  std::string task;
  std::string asset_id;
  std::string run_id;
  zo_contracts::visual::VisualOptions visual;
  zo_contracts::visual::VisualContext context;
  std::optional<std::string> donor;  // "{task}/{asset id}/{run id}"
  bool model_allowed = true;

  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};
ZO_RECORD(WindowRequest, ZO_F(task), ZO_F(asset_id), ZO_F(run_id), ZO_F(visual), ZO_F(context), ZO_F(donor),
          ZO_F(model_allowed))

// The asset at the end of its run.
struct FinishRequest {
  std::string task;
  zo_contracts::MediaAsset asset;
  std::string run_id;
  zo_contracts::visual::VisualOptions visual;
  std::vector<zo_contracts::visual::VisualContext> contexts;
  std::vector<zo_contracts::visual::VisualFrameEvidence> frames;
  std::string context_reference;
  std::map<std::string, std::string> versions;
  std::optional<std::string> donor;
  std::uint64_t reused = 0;

  friend bool operator==(const FinishRequest&, const FinishRequest&) = default;
};
ZO_RECORD(FinishRequest, ZO_F(task), ZO_F(asset), ZO_F(run_id), ZO_F(visual), ZO_F(contexts), ZO_F(frames),
          ZO_F(context_reference), ZO_F(versions), ZO_F(donor), ZO_F(reused))

// A window's outcome: the reference of its "result.json", or its error. JSON {"Ok": …} or {"Err": …}.
struct WindowResult {
  std::variant<std::string, zo_contracts::ToolError> value;

  const std::string* reference() const { return std::get_if<std::string>(&value); }
  const zo_contracts::ToolError* error() const { return std::get_if<zo_contracts::ToolError>(&value); }
  friend bool operator==(const WindowResult&, const WindowResult&) = default;
};

struct WindowDone {
  bool reused = false;
  WindowResult result;

  friend bool operator==(const WindowDone&, const WindowDone&) = default;
};

}  // namespace zo_understanding_agent::describe

template <>
struct zo_contracts::json::Custom<zo_understanding_agent::describe::WindowResult> {
  static void read(In& in, const Value& v, zo_understanding_agent::describe::WindowResult& out);
  static void write(Writer& w, const zo_understanding_agent::describe::WindowResult& r);
};

namespace zo_understanding_agent::describe {

ZO_RECORD(WindowDone, ZO_F(reused), ZO_F(result))

// The run folder "visual/{asset}/{run}" of a project's media artifacts, created when missing.
zo_contracts::Result<std::filesystem::path> run_folder(const zo_media::files::MediaFiles& files, std::string_view task,
                                                       std::string_view asset_id, std::string_view run_id);

// Writes a record or JSON value as indented JSON (two blanks), whole or not at all; the parent
// folder is created. invalid_path "产物目录无效" for a target without parent folder.
zo_contracts::Result<void> write_text_file(const std::filesystem::path& target, std::string_view text);
template <class T>
zo_contracts::Result<void> write_json(const std::filesystem::path& target, const T& value) {
  if constexpr (std::is_same_v<T, zo_contracts::json::Value>) {
    auto text = zo_contracts::json::write_value(value, 2);
    if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
    return write_text_file(target, *text);
  } else {
    return write_text_file(target, ZO_TRY(zo_contracts::to_json_pretty(value)));
  }
}

// Fills one window: the donor's stored reply when it still normalises for this window, else (when
// the model is allowed) the window model's. Only reuse_unmatched fails the call; every other
// failure is the window's result.
zo_contracts::Result<WindowDone> describe_window(const zo_media::files::MediaFiles& files,
                                                 const WindowRequest& request, visual::WindowModel& model,
                                                 const zo_contracts::visual::Donor* donor);

// Reads every window's segment back, builds the asset's visual result and writes the run's
// "result.json"; returns the document.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> finish(const zo_media::files::MediaFiles& files,
                                                                      const FinishRequest& request,
                                                                      const zo_contracts::visual::Donor* donor);

// The cloud describer: it takes over readiness, donors, windows and finishing when installed.
class RemoteUnderstanding {
 public:
  virtual ~RemoteUnderstanding() = default;
  virtual zo_contracts::Result<void> ready(const zo_contracts::visual::VisualOptions& options) = 0;
  virtual zo_contracts::Result<std::map<std::string, zo_contracts::visual::Donor>> donors(
      const zo_editor::project::Editor& editor, std::string_view project_id,
      const std::vector<std::string>& asset_ids) = 0;
  virtual zo_contracts::Result<WindowDone> window(const zo_media::files::MediaFiles& files,
                                                  const WindowRequest& request) = 0;
  virtual zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> finish(const FinishRequest& request) = 0;
  virtual zo_contracts::Result<void> settled(const zo_editor::project::Editor& editor,
                                             std::string_view project_id) = 0;
};

// Replaces the installed describer (none clears the slot).
void use_remote(std::shared_ptr<RemoteUnderstanding> describer);
// The installed describer, or none.
std::shared_ptr<RemoteUnderstanding> remote();

}  // namespace zo_understanding_agent::describe
