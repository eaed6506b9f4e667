#pragma once
// Analysis requests and the local run: the request in force (parameters file or the cloud's source,
// with a caller's overrides merged in), the state of an asset's source file, and the local run over
// a selection of a project's assets on worker threads, with reuse of current results, person
// grouping and a summary.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/status.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/analysis_groups.hpp"
#include "zo_understanding_agent/analysis_local.hpp"
#include "zo_understanding_agent/analysis_record.hpp"
#include "zo_understanding_agent/analysis_workers.hpp"

namespace zo_understanding_agent::analysis {

// Where the analysis parameters come from: a JSON value in the form of AnalysisRequest, or none.
class ParamsSource {
 public:
  virtual ~ParamsSource() = default;
  virtual zo_contracts::Result<std::optional<zo_contracts::json::Value>> analysis() const = 0;
};

// "config/analysis.json" of the resources folder fixed at start-up, else of `resources`. Not a
// regular file: no value; unreadable: io_error; not JSON or not the parameters' form: invalid_json;
// each error names the file in its details.
class LocalParams final : public ParamsSource {
 public:
  explicit LocalParams(std::filesystem::path resources) : resources_(std::move(resources)) {}
  zo_contracts::Result<std::optional<zo_contracts::json::Value>> analysis() const override;

 private:
  std::filesystem::path resources_;
};

// Installs the process-wide parameter source (none: the local parameters again).
void use_params(std::shared_ptr<const ParamsSource> source);

// The request from the installed source, or LocalParams over `resources`, with `overrides` merged.
zo_contracts::Result<zo_contracts::analysis::AnalysisRequest> request(
    const std::filesystem::path& resources, const std::optional<zo_contracts::json::Value>& overrides);

// The source's parameters (the default request when it has none) with `overrides` merged in, read
// as a request; every missing field takes its default. invalid_json when it does not read.
zo_contracts::Result<zo_contracts::analysis::AnalysisRequest> request_from(
    const ParamsSource& source, const std::optional<zo_contracts::json::Value>& overrides);

// `patch` merged into `base`: objects key by key, recursively; anything else replaces whole.
zo_contracts::json::Value merge_params(zo_contracts::json::Value base, const zo_contracts::json::Value& patch);

// The asset's source file now, compared with its catalogued size and time.
zo_contracts::analysis::AssetAnalysisStatus source_status(const zo_contracts::MediaAsset& asset);

// Bounds of one run: a selection or a project larger than this is refused (invalid_analysis)
// before any work; a real project holds a few hundred clips.
inline constexpr std::size_t kMaxRunAssets = 10'000;

// The local run over the selected assets (all without a selection; ids not in the project are
// ignored). `reuse` skips tools with a current result of an unchanged source; `grouping` runs the
// project's person grouping afterwards. Refuses an empty tool list, and a tool that nothing local
// runs (audio, visual) with invalid_analysis; asset_not_found "没有可分析的素材" when nothing is
// selected; a stop ends it with cancelled; analysis_failed "分析任务全部失败" when nothing
// succeeded.
zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> analyze_local_selection(
    const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media, std::string_view project_id,
    const std::optional<std::vector<std::string>>& selection, const zo_contracts::analysis::AnalysisRequest& request,
    const zo_observability::RunLog& log, bool grouping, bool reuse);

}  // namespace zo_understanding_agent::analysis
