// The visual run over a selection (local dependencies on workers, person grouping, then every
// asset understood on this thread) and the link run that follows a local run.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "analysis_steps.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_search/catalog.hpp"
#include "zo_understanding/evidence.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/analysis_local.hpp"
#include "zo_understanding_agent/analysis_workers.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_understanding_agent/prompt.hpp"
#include "zo_understanding_agent/reuse.hpp"
#include "zo_understanding_agent/visual.hpp"
#include "zo_understanding_agent/visual_bounds.hpp"

namespace zo_understanding_agent::visual {

namespace json = zo_contracts::json;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisFailure;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::visual::Donor;

namespace {

constexpr AnalysisTool kVisualDependencies[] = {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::shake,
                                                AnalysisTool::person};

// The run's progress: local jobs up to kJobsEnd, person grouping up to kGroupingEnd, then the
// assets' understanding over kVisualShare; a link run's assets from kLinkFrom.
constexpr double kJobsEnd = 0.4;
constexpr double kGroupingEnd = 0.45;
constexpr double kVisualShare = 0.54;
constexpr double kLinkFrom = 0.95;

struct LocalJob {
  std::string asset_id;
  std::vector<AnalysisTool> tools;
  std::size_t position = 0;
};

std::vector<std::string> selected_ids(const Project& project, const std::optional<std::vector<std::string>>& selection) {
  std::vector<std::string> ids;
  for (const MediaAsset& a : project.assets)
    if (!selection || std::find(selection->begin(), selection->end(), a.id) != selection->end()) ids.push_back(a.id);
  return ids;
}

Result<void> source_check(const MediaAsset& asset) {
  return zo_media::files::check_source_unchanged(asset, "原片已变化，请重新导入后分析");
}

// The dependency tools an asset still needs: named by the request, or without a current result.
std::vector<AnalysisTool> job_tools(const MediaAsset& asset, const AnalysisRequest& request,
                                    const zo_media::files::MediaFiles& files, std::string_view project_id,
                                    std::string_view version, const std::filesystem::path& root) {
  std::vector<AnalysisTool> tools;
  for (AnalysisTool t : kVisualDependencies)
    if (request.has_tool(t) || !analysis::current_result(asset, t, request, files, project_id, version, root))
      tools.push_back(t);
  return tools;
}

// A donor from outside (the cloud) drives this run's windows and folders: its options must be
// options a run may use and its windows must carry window ids.
bool acceptable_donor(const Donor& donor) {
  if (!check_options(donor.options)) return false;
  return std::all_of(donor.windows.begin(), donor.windows.end(),
                     [](const auto& w) { return is_window_id(w.first); });
}

std::map<std::string, Donor> accepted(std::map<std::string, Donor> donors) {
  std::erase_if(donors, [](const auto& entry) { return !acceptable_donor(entry.second); });
  return donors;
}

bool needs_person_groups(const Project& project, const std::vector<std::string>& ids, const AnalysisRequest& request,
                         const zo_media::files::MediaFiles& files, std::string_view version,
                         const std::filesystem::path& root) {
  for (const std::string& id : ids) {
    const MediaAsset* asset = project.find_asset(id);
    if (!asset) continue;
    if (!analysis::current_result(*asset, AnalysisTool::person, request, files, project.id, version, root)) continue;
    if (!project.person_groups) return true;
    auto doc = analysis::load_document(files, project.id, *project.person_groups);
    if (!doc) return true;
    const std::int64_t end = asset->info.kind == MediaKind::video ? asset->info.duration_us : 0;
    if (!zo_understanding::summarize_groups(*asset, {0, end}, *project.person_groups, *doc)) return true;
  }
  return false;
}

void add_failure(AnalysisSummary& summary, std::map<std::string, std::vector<AnalysisTool>>& failed,
                 AnalysisFailure failure) {
  failed[failure.asset_id].push_back(failure.tool);
  summary.failures.push_back(std::move(failure));
}

// One visual run over a selection: what it was given and what its stages share.
class SelectionRun {
 public:
  SelectionRun(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
               std::string_view project_id, const AnalysisRequest& request, const zo_observability::RunLog& log)
      : editor_(editor), media_(media), project_id_(project_id), request_(request), log_(log) {}

  // The options and the selected assets, within the bound of one run.
  Result<void> select(const std::optional<std::vector<std::string>>& selection) {
    ZO_TRY(check_options(request_.visual));
    first_ = ZO_TRY(editor_.load(project_id_));
    ids_ = selected_ids(first_, selection);
    if (ids_.empty()) return std::unexpected(ToolError("asset_not_found", "没有可分析的素材"));
    if (ids_.size() > analysis::kMaxRunAssets)
      return std::unexpected(ToolError("invalid_analysis", "一次分析的素材过多")
                                 .with_details(fmt::format("at most {} assets", analysis::kMaxRunAssets)));
    return {};
  }

  // Assets already understood are skipped unless forced; true when none is left.
  Result<bool> skip_understood() {
    if (request_.force_visual) return false;
    const auto files = ZO_TRY(zo_media::files::MediaFiles::open(editor_.root()));
    std::erase_if(ids_, [&](const std::string& id) {
      const MediaAsset* asset = first_.find_asset(id);
      const bool understood = asset && zo_search::catalog::load_visual(*asset, files, project_id_).has_value();
      if (understood) skipped_.push_back(id);
      return understood;
    });
    if (!ids_.empty()) return false;
    json::Value fields = json::object_of({{"skipped", skipped_.size()}});
    ZO_TRY(log_.event("visual", 1.0, std::move(fields)));
    return true;
  }

  AnalysisSummary all_skipped() {
    AnalysisSummary summary;
    summary.visual_skipped = std::move(skipped_);
    return summary;
  }

  // Prompt, donors, and a describer ready for the assets without a donor.
  Result<void> prepare_describers() {
    remote_ = describe::remote();
    std::string prompt;
    if (!remote_) prompt = ZO_TRY(window_prompt(editor_.root()));
    if (!request_.force_visual) {
      if (remote_) {
        donors_ = accepted(ZO_TRY(remote_->donors(editor_, project_id_, ids_)));
      } else {
        const auto files = ZO_TRY(zo_media::files::MediaFiles::open(editor_.root()));
        donors_ =
            reuse::donors_of_selection(reuse::DonorIndex::build(editor_), files, project_id_, first_.assets, ids_);
      }
    }
    model_ = std::make_shared<LocalWindowModel>(prompt, editor_.root(), request_.visual, log_, media_.stop());
    const bool some_without_donor =
        std::any_of(ids_.begin(), ids_.end(), [&](const std::string& id) { return !donors_.contains(id); });
    if (some_without_donor) {
      if (remote_) ZO_TRY(remote_->ready(request_.visual));
      else ZO_TRY(model_->ready());
    }
    return {};
  }

  // The media files and the ffmpeg version results are checked against.
  Result<void> open_media() {
    files_ = ZO_TRY(zo_media::files::MediaFiles::open(editor_.root()));
    version_ = ZO_TRY(media_.version());
    summary_.visual_skipped = skipped_;
    return {};
  }

  Result<void> declare_steps() {
    const auto project_record = ZO_TRY(editor_.load_shared(project_id_));
    const zo_contracts::Project& project = *project_record;
    std::map<std::string, std::pair<AnalysisTool, std::uint32_t>> planned;
    for (const std::string& id : ids_) {
      const MediaAsset* asset = project.find_asset(id);
      if (!asset || !source_check(*asset)) continue;
      const bool reusable = analysis::reusable_temporal(*files_, project_id_, *asset, request_.temporal).has_value();
      for (AnalysisTool t :
           analysis::tool_plan(job_tools(*asset, request_, *files_, project_id_, version_, editor_.root()), reusable,
                               asset->info.kind == MediaKind::video)) {
        auto& entry = planned[std::string(zo_contracts::analysis::tool_name(t))];
        entry.first = t;
        entry.second += 1;
      }
    }
    for (const auto& [key, entry] : planned)
      ZO_TRY(log_.declare_step(key, analysis::detail::step_label(entry.first), entry.second));
    if (planned.contains("person")) ZO_TRY(log_.declare_step("person_groups", "人物分组", 1));
    ZO_TRY(log_.declare_step("visual", "模型理解画面", static_cast<std::uint32_t>(ids_.size())));
    return {};
  }

  // Local dependencies on workers; true when one of them ran the person tool.
  Result<bool> run_local_jobs() {
    const std::size_t n = ids_.size();
    std::vector<LocalJob> jobs;
    {
      const auto project_record = ZO_TRY(editor_.load_shared(project_id_));
      const zo_contracts::Project& project = *project_record;
      for (std::size_t p = 0; p < n; ++p) {
        const MediaAsset* asset = project.find_asset(ids_[p]);
        if (!asset) continue;
        if (auto checked = source_check(*asset); !checked) {
          add_failure(summary_, failed_, {ids_[p], AnalysisTool::visual, checked.error()});
          continue;
        }
        auto tools = job_tools(*asset, request_, *files_, project_id_, version_, editor_.root());
        if (!tools.empty()) jobs.push_back({ids_[p], std::move(tools), p});
      }
    }
    struct NoState {};
    const zo_observability::RunLog jobs_log = log_.scoped(0.0, kJobsEnd);
    auto results = ZO_TRY(analysis::parallel_map(
        std::span<const LocalJob>(jobs), [] { return NoState{}; },
        [&](NoState&, std::size_t, const LocalJob& job) {
          AnalysisRequest own = request_;
          own.tools = job.tools;
          const double a = static_cast<double>(job.position) / static_cast<double>(n);
          const double b = static_cast<double>(job.position + 1) / static_cast<double>(n);
          return analysis::analyze_local_selection(editor_, media_, project_id_, std::vector<std::string>{job.asset_id},
                                                   own, jobs_log.scoped(a, b), false, false);
        }));
    bool ran_person = false;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      ran_person = ran_person || std::find(jobs[j].tools.begin(), jobs[j].tools.end(), AnalysisTool::person) !=
                                     jobs[j].tools.end();
      if (!results[j]) {
        for (AnalysisTool t : jobs[j].tools) add_failure(summary_, failed_, {jobs[j].asset_id, t, results[j].error()});
        continue;
      }
      for (auto& f : results[j]->failures)
        add_failure(summary_, failed_, {jobs[j].asset_id, f.tool, std::move(f.error)});
      for (auto& r : results[j]->completed) summary_.completed.push_back(std::move(r));
    }
    return ran_person;
  }

  // Person grouping, when a job ran the person tool or the groups are behind.
  Result<void> group_persons(bool ran_person) {
    const auto project_record = ZO_TRY(editor_.load_shared(project_id_));
    const zo_contracts::Project& project = *project_record;
    if (!ran_person && !needs_person_groups(project, ids_, request_, *files_, version_, editor_.root())) return {};
    AnalysisRequest own = request_;
    own.tools = {AnalysisTool::person_groups};
    auto grouped = analysis::analyze_local_selection(editor_, media_, project_id_, std::nullopt, own,
                                                     log_.scoped(kJobsEnd, kGroupingEnd), true, false);
    if (!grouped) {
      summary_.failures.push_back({std::string(project_id_), AnalysisTool::person_groups, grouped.error()});
      grouping_failed_ = true;
      return {};
    }
    summary_.person_groups = grouped->person_groups;
    for (auto& f : grouped->failures) {
      grouping_failed_ = grouping_failed_ || f.tool == AnalysisTool::person_groups;
      summary_.failures.push_back(std::move(f));
    }
    return {};
  }

  // Understanding, asset after asset.
  Result<void> understand_assets() {
    const VisualRunContext context{editor_, media_, *files_, std::string(project_id_), request_, model_, version_};
    const std::size_t n = ids_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& id = ids_[i];
      const bool source_failed =
          std::any_of(summary_.failures.begin(), summary_.failures.end(),
                      [&](const AnalysisFailure& f) { return f.asset_id == id && f.tool == AnalysisTool::visual; });
      if (source_failed) {
        ZO_TRY(log_.step_unit_done("visual", false));
        continue;
      }
      const double a = kGroupingEnd + kVisualShare * static_cast<double>(i) / static_cast<double>(n);
      const double b = kGroupingEnd + kVisualShare * static_cast<double>(i + 1) / static_cast<double>(n);
      json::Value fields = json::object_of({{"asset_id", id}});
      ZO_TRY(log_.event("visual", a, std::move(fields)));
      auto donor = donors_.find(id);
      auto outcome = analyze_asset(context, id, log_.scoped(a, b), failed_[id], grouping_failed_,
                                   donor == donors_.end() ? nullptr : &donor->second, true);
      ZO_TRY(log_.step_unit_done("visual", outcome && outcome->recorded.has_value()));
      take_outcome(id, std::move(outcome));
    }
    return {};
  }

  // The remote describer settles what it kept; a run where everything failed fails.
  Result<AnalysisSummary> finish() {
    if (remote_ && !summary_.completed.empty()) (void)remote_->settled(editor_, project_id_);
    const bool some_window = std::any_of(summary_.visual_attempts.begin(), summary_.visual_attempts.end(),
                                         [](const auto& a) { return !a.window_results.empty(); });
    if (summary_.completed.empty() && !summary_.person_groups && !summary_.failures.empty() && !some_window) {
      const std::string details = ZO_TRY(zo_contracts::to_json(summary_.failures));
      return std::unexpected(ToolError("analysis_failed", "分析任务全部失败").with_details(details));
    }
    return std::move(summary_);
  }

 private:
  void take_outcome(const std::string& id, Result<VisualOutcome> outcome) {
    if (!outcome) {
      summary_.failures.push_back({id, AnalysisTool::visual, outcome.error()});
    } else if (!outcome->recorded) {
      summary_.failures.push_back({id, AnalysisTool::visual, ToolError("visual_partial", "部分窗口理解失败")});
      summary_.visual_attempts.push_back(std::move(outcome->attempt));
    } else {
      summary_.completed.push_back(*outcome->recorded);
      if (outcome->reused_windows != 0 && outcome->reused_windows == outcome->attempt.window_results.size())
        summary_.visual_reused.push_back(id);
      summary_.visual_attempts.push_back(std::move(outcome->attempt));
    }
  }

  const zo_editor::project::Editor& editor_;
  const zo_media::FfmpegBackend& media_;
  std::string_view project_id_;
  const AnalysisRequest& request_;
  const zo_observability::RunLog& log_;

  Project first_;
  std::vector<std::string> ids_;
  std::vector<std::string> skipped_;
  std::shared_ptr<describe::RemoteUnderstanding> remote_;
  std::map<std::string, Donor> donors_;
  std::shared_ptr<LocalWindowModel> model_;
  std::optional<zo_media::files::MediaFiles> files_;
  std::string version_;
  AnalysisSummary summary_;
  std::map<std::string, std::vector<AnalysisTool>> failed_;
  bool grouping_failed_ = false;
};

}  // namespace

Result<AnalysisSummary> analyze_selection(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
                                          std::string_view project_id,
                                          const std::optional<std::vector<std::string>>& selection,
                                          const AnalysisRequest& request, const zo_observability::RunLog& log) {
  SelectionRun run(editor, media, project_id, request, log);
  ZO_TRY(run.select(selection));
  if (ZO_TRY(run.skip_understood())) return run.all_skipped();
  ZO_TRY(run.prepare_describers());
  ZO_TRY(run.open_media());
  ZO_TRY(run.declare_steps());
  const bool ran_person = ZO_TRY(run.run_local_jobs());
  ZO_TRY(run.group_persons(ran_person));
  ZO_TRY(run.understand_assets());
  return run.finish();
}

Result<void> link_selection(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
                            std::string_view project_id, const std::optional<std::vector<std::string>>& selection,
                            const AnalysisRequest& request, const zo_observability::RunLog& log,
                            AnalysisSummary& summary) {
  const auto project_record = ZO_TRY(editor.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const auto files = ZO_TRY(zo_media::files::MediaFiles::open(editor.root()));
  std::vector<std::string> candidates;
  for (const std::string& id : selected_ids(project, selection)) {
    const MediaAsset* asset = project.find_asset(id);
    if (!zo_search::catalog::load_visual(*asset, files, project_id).has_value() && source_check(*asset))
      candidates.push_back(id);
  }
  if (candidates.empty()) return {};
  if (candidates.size() > analysis::kMaxRunAssets)
    return std::unexpected(ToolError("invalid_analysis", "一次分析的素材过多")
                               .with_details(fmt::format("at most {} assets", analysis::kMaxRunAssets)));

  const std::shared_ptr<describe::RemoteUnderstanding> remote = describe::remote();
  std::map<std::string, Donor> donors;
  if (remote) donors = accepted(ZO_TRY(remote->donors(editor, project_id, candidates)));
  else donors = reuse::donors_of_selection(reuse::DonorIndex::build(editor), files, project_id, project.assets, candidates);
  std::vector<std::string> jobs;
  for (const std::string& id : candidates)
    if (donors.contains(id)) jobs.push_back(id);
  if (jobs.empty()) return {};

  ZO_TRY(log.declare_step("visual", "关联已有的素材理解", static_cast<std::uint32_t>(jobs.size())));
  const std::string version = ZO_TRY(media.version());
  auto model = LocalWindowModel::refusing(ToolError("model_not_allowed", "本地分析不调用模型"));
  const bool grouping_failed = std::any_of(summary.failures.begin(), summary.failures.end(),
                                           [](const AnalysisFailure& f) { return f.tool == AnalysisTool::person_groups; });
  const VisualRunContext context{editor, media, files, std::string(project_id), request, model, version};
  const zo_observability::RunLog job_log = log.scoped(kLinkFrom, 1.0);
  for (const std::string& id : jobs) {
    std::vector<AnalysisTool> failed_tools;
    for (const AnalysisFailure& f : summary.failures)
      if (f.asset_id == id) failed_tools.push_back(f.tool);
    const Donor& donor = donors.at(id);
    auto outcome = analyze_asset(context, id, job_log, failed_tools, grouping_failed, &donor, false);
    ZO_TRY(log.step_unit_done("visual", outcome && outcome->recorded.has_value()));
    if (outcome && outcome->recorded) {
      summary.completed.push_back(*outcome->recorded);
      summary.visual_reused.push_back(id);
    } else if (!outcome) {
      json::Value fields = json::object_of({{"asset_id", id},
                                            {"from", reuse::donor_reference(donor)},
                                            {"error", analysis::detail::error_json(outcome.error())}});
      ZO_TRY(log.warning("visual_link", 1.0, std::move(fields)));
    }
  }
  if (remote && !summary.visual_reused.empty()) (void)remote->settled(editor, project_id);
  return {};
}

}  // namespace zo_understanding_agent::visual
