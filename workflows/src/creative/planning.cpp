// The planning run: complete the brief, take up a previous plan, an edited script or saved
// progress, prepare the material, drive the creative agent and save what it made.

#include "zo_workflows/creative/planning.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zo_basics/clock.hpp"
#include "zo_basics/speed_config.hpp"
#include "zo_context/project_history.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/entry.hpp"
#include "zo_creative_agent/prompts.hpp"
#include "zo_creative_agent/schemas.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_creative_tools/script_ext.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_plan_repair/plan_repair.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/overview.hpp"
#include "zo_workflows/creative/context.hpp"
#include "zo_workflows/creative/effect_report.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/creative/saving.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/progress.hpp"
#include "zo_workflows/project_update.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/resume.hpp"

namespace zo_workflows::creative {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace agent = zo_creative_agent;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::memory::InteractionKind;

namespace {

// Applies to first-generation planning only; the second generation takes its turn limit from the
// planning skill.
constexpr std::uint32_t kFirstGenerationTurns = 36;
constexpr std::uint32_t kRefusalLimit = 6;
constexpr std::string_view kAgentLabel = "读取素材目录";
constexpr std::string_view kReuseLabel = "脚本只调整了顺序或删除了段落，沿用已有素材";

// Absent text and text of white space alone both give an empty string, so callers need a single
// test for "nothing said".
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(zo_contracts::text::trim_white_space(*text)) : std::string();
}

// An absent value and one that cannot be converted both become null, so building log data cannot
// fail.
template <class T>
json::Value value_or_null(const std::optional<T>& v) {
  if (!v) return json::Value();
  auto out = json::to_value(*v);
  return out ? *out : json::Value();
}

// The previous plan as far as it can be revised: it needs both a script and a fill.
struct Previous {
  cr::PlanRecord record;
  cr::CreativeScript script;
  std::vector<cr::BeatFill> fill;  // following the project timeline
  std::vector<zo_contracts::repair::ShotComment> comments;
};

// An empty result means there is nothing to revise: the brief names no plan, or the plan lacks a
// script or a fill. A plan that is named but cannot be loaded is an error.
Result<std::optional<Previous>> previous_plan(const zo_editor::project::Editor& store, std::string_view project_id,
                                              const cr::CreativeBrief& brief) {
  if (!brief.previous_plan) return std::optional<Previous>();
  cr::PlanDetails details = ZO_TRY(plans::load_plan(store, project_id, *brief.previous_plan));
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  if (!details.script || !details.fill) return std::optional<Previous>();
  // The fill starts empty here and is computed next from the stored beats and the project, so
  // shots changed on the timeline carry over into the revision.
  Previous p{std::move(details.record), std::move(*details.script), {}, std::move(details.comments)};
  p.fill = plans::fill_following_timeline(project, p.record.run_id, details.fill->beats);
  return std::optional<Previous>(std::move(p));
}

// The clip-speed choice of the run, without storing anything.
bool choose_clip_speed(const cr::CreativeBrief& brief, const std::optional<Previous>& previous,
                       const zo_contracts::Project& project) {
  // The brief's own choice wins, then the previous plan's, then the project's. A previous plan
  // that recorded no choice counts as false, even if the project says true.
  if (brief.clip_speed) return *brief.clip_speed;
  if (previous) return previous->record.brief.clip_speed.value_or(false);
  return project.clip_speed;
}

json::Value brief_data(const cr::CreativeBrief& brief) {
  json::Value data = json::object_of({
      {"aspect", value_or_null(brief.aspect)},
      {"audio_mode", value_or_null(brief.audio_mode)},
      {"clarifications", json::Value(static_cast<std::uint64_t>(brief.clarifications.size()))},
      {"story_kind", value_or_null(brief.story_kind)},
      {"target_duration_us", brief.target_duration_us ? json::Value(*brief.target_duration_us) : json::Value()}
  });
  return data;
}

// An edited script is logged as one script_edited entry and nothing else. Other runs log the brief
// and, when there is feedback text, a second entry for it.
void record_start(const fs::path& root, std::string_view project_id, std::string_view run_id,
                  const cr::CreativeBrief& brief, const cr::CreativeScript* edited,
                  const std::optional<Previous>& previous) {
  const std::optional<std::string> run(std::in_place, run_id);
  // This id comes from the plan actually loaded, while the feedback entry below uses the id named
  // in the brief, which may belong to a plan without a script or fill.
  const json::Value previous_id = previous ? json::Value(previous->record.run_id) : json::Value();
  if (edited) {
    json::Value data = json::object_of({{"beats", json::Value(static_cast<std::uint64_t>(edited->beats.size()))},
                                        {"previous_plan", previous_id}});
    record_interaction(root, project_id, InteractionKind::script_edited, run,
                       fmt::format("修改脚本《{}》，共 {} 段", edited->title, edited->beats.size()), std::move(data));
    return;
  }
  // The brief must already be complete here: feedback can include the text of the previous plan's
  // open comments.
  record_interaction(root, project_id, InteractionKind::brief_submitted, run, trimmed(brief.intent), brief_data(brief));
  const std::string feedback = trimmed(brief.feedback);
  if (feedback.empty()) return;
  json::Value data = json::object_of({
      {"previous_plan", brief.previous_plan ? json::Value(*brief.previous_plan) : json::Value()}
  });
  record_interaction(root, project_id, InteractionKind::feedback_given, run, feedback, std::move(data));
}

}  // namespace

// Finds the beats that differ between the two scripts and passes them on with the edited script
// and the catalog, so the kept fills are judged against the new script and not the old one.
std::vector<cr::BeatFill> carry_fills(const cr::CreativeScript& edited, const cr::CreativeScript& previous,
                                      const std::vector<cr::BeatFill>& fills, const cr::PlanCatalog& catalog) {
  const std::vector<std::string> changed = zo_creative_tools::CreativeScriptExt::changed_beats(edited, previous);
  return zo_creative_tools::keep_valid_fills(fills, changed, edited, catalog);
}

// Writes one JSON value per line, each ending in a line break. A value that cannot be written
// becomes null, which keeps the line count equal to the number of values; an empty list gives an
// empty string.
std::string value_lines(const std::vector<json::Value>& values) {
  std::string out;
  for (const auto& v : values) {
    auto line = json::write(v);
    out += line ? *line : std::string("null");
    out += '\n';
  }
  return out;
}

namespace {

// One planning run: what it was given, what each stage found, and the stages in the order they run.
class PlanningRun {
 public:
  // The run keeps references to the store, media backend, understanding, log, hooks and stop, and
  // only a view of the project id, so all of them must outlive it.
  PlanningRun(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
              std::shared_ptr<zo_search::SearchBackend> search, const PlanUnderstanding& understanding,
              std::string_view project_id, const zo_observability::RunLog& log, const PlanHooks& hooks,
              const ModelStop& stop, DataRoot files)
      : store_(store), media_(media), search_(std::move(search)), understanding_(understanding),
        project_id_(project_id), log_(log), hooks_(hooks), stop_(stop), root_(store.root()),
        run_id_(log.run_id()), files_(std::move(files)) {}

  // The project's history and the previous plan the brief names.
  Result<void> read_past(const cr::CreativeBrief& given) {
    // The opened log is not kept. Opening it here ends the run early when it cannot be used,
    // whereas later entries would only leave a diagnostic.
    ZO_TRY(zo_memory::Interactions::open(root_, project_id_));
    history_ = ZO_TRY(zo_context::project_history(root_, project_id_));
    // Must come before complete_brief, which takes defaults and open comments from the previous
    // plan.
    previous_ = ZO_TRY(previous_plan(store_, project_id_, given));
    return {};
  }

  // The brief completed in memory; nothing is stored before the edited script's refusals.
  Result<void> complete_brief(cr::CreativeBrief given, bool edited) {
    brief_ = std::move(given);
    // The previous script's requirements go in beside the new ones; without a previous plan an
    // empty span stands in for them.
    brief_.requirements = zo_creative_tools::base_requirements(
        previous_ ? std::span<const cr::PlanRequirement>(previous_->script.requirements)
                  : std::span<const cr::PlanRequirement>(),
        brief_.requirements);
    // The planner falls back from the brief to the previous plan and then to v1. Revising a v2
    // plan without naming a planner therefore stays on v2.
    if (!brief_.planner)
      brief_.planner = previous_ && previous_->record.brief.planner ? previous_->record.brief.planner
                                                                    : cr::PlannerVersion::v1;
    second_generation_ = *brief_.planner == cr::PlannerVersion::v2;
    project_ = ZO_TRY(store_.load(project_id_));
    // Has to be computed before clip_speed is filled in below, since afterwards an explicit choice
    // looks the same as a default. With the project at false, a brief saying true is stored; a
    // true that comes from the previous plan applies to this run only.
    store_clip_speed_ = brief_.clip_speed && project_.clip_speed != *brief_.clip_speed;
    clip_speed_ = choose_clip_speed(brief_, previous_, project_);
    brief_.clip_speed = clip_speed_;
    // Adds to the feedback, so it has to run before the brief is logged and before its key is used
    // to look up saved progress.
    take_open_comments(edited);
    return {};
  }

  // An edited script is refused before anything is written: a draft to edit, a script that holds.
  Result<void> refuse_edited_script(std::optional<cr::CreativeScript> edited) {
    // Built for every run, edited or not, because saved progress and kept fills are checked
    // against it later.
    catalog_ = zo_search::catalog::build_catalog(project_, files_);
    if (!edited) return {};
    edited_ = true;
    // previous_ is also empty when the named plan has no script or fill, so such a plan cannot be
    // edited either.
    if (!previous_ || previous_->record.status != cr::PlanStatus::draft)
      return std::unexpected(ToolError("plan_not_draft", "只能修改待确认方案的脚本"));
    ZO_TRY(zo_creative_tools::CreativeScriptExt::validate(*edited, catalog_, brief_));
    // The edited script is still needed for this and the next step; it is moved into
    // preset_script_ only after both.
    preset_fill_ = carry_fills(*edited, previous_->script, previous_->fill, catalog_);
    unfilled_beats_ = zo_creative_tools::CreativeScriptExt::beats_without_fill(*edited, *preset_fill_);
    preset_script_ = std::move(edited);
    return {};
  }

  // The first writes: the project's clip-speed choice and the run's start in the interactions.
  Result<void> record_start_of_run() {
    // Runs only after refuse_edited_script has passed, so a refused edit leaves the project
    // setting as it was. The copy in project_ is not updated here; prepare_material loads the
    // project again.
    if (store_clip_speed_)
      ZO_TRY(update_project(store_, project_id_, [&](zo_contracts::Project& p) -> Result<void> {
        p.clip_speed = clip_speed_;
        return {};
      }));
    record_start(root_, project_id_, run_id_, brief_, edited_ ? &*preset_script_ : nullptr, previous_);
    return {};
  }

  // Saved progress of an earlier run with the same brief.
  Result<void> take_saved_progress() {
    // When resuming is not allowed, no saved progress is looked up and none is listed as consumed.
    if (!resume::may_resume(brief_, edited_)) return {};
    const std::string key = resume::brief_key(brief_);
    const auto visual_runs = resume::visual_runs(catalog_);
    // A saved script with its fills is tried first, and a bare draft only if there is none. The
    // first fixes the script for the agent and skips understanding. The second only gives the
    // agent a starting draft, so resumed_ stays false and understanding still runs.
    if (auto taken = resume::load_resumed(files_, project_id_, key, visual_runs, catalog_, brief_)) {
      json::Value fields = json::object_of({
          {"beats", json::Value(static_cast<std::uint64_t>(taken->script.beats.size()))},
          {"beats_to_fill",
           json::Value(static_cast<std::uint64_t>(
               zo_creative_tools::CreativeScriptExt::beats_without_fill(taken->script, taken->fills).size()))},
          {"from_run", json::Value(taken->path.parent_path().filename().string())},
          {"shots_kept", json::Value(static_cast<std::uint64_t>(taken->fills.size()))}
      });
      // The counts and the folder name are read before the moves below empty the loaded progress.
      ZO_TRY(log_.event("creative_resumed", 0.01, std::move(fields)));
      preset_script_ = std::move(taken->script);
      preset_fill_ = std::move(taken->fills);
      // The path is remembered, not deleted, so the earlier progress remains if this run fails
      // without saving its own.
      consumed_.push_back(std::move(taken->path));
      resumed_ = true;
    } else if (auto partial = resume::load_partial(files_, project_id_, key, visual_runs)) {
      draft_ = std::move(partial->draft);
      consumed_.push_back(std::move(partial->path));
    }
    return {};
  }

  // The plan folder and what saving needs whatever the agent does.
  Result<void> prepare_saving() {
    // Only the comments read here move on with the new plan; later ones stay open on the earlier one.
    std::vector<std::string> comments_read;
    for (const auto& c : open_comments_) comments_read.push_back(c.id);
    folder_ = ZO_TRY(plans::plan_folder(files_, project_id_, run_id_));
    // Needs the final list of consumed progress, so take_saved_progress must run first. The
    // outcome starts as empty questions and is replaced just before the plan is saved.
    save_ = SaveInput{brief_, folder_, edited_, resumed_,
                      previous_ ? std::optional<cr::PlanRecord>(previous_->record) : std::nullopt,
                      consumed_, unfilled_beats_, std::nullopt, PlanQuestions{}, plans::carry_comments,
                      std::move(comments_read)};
    return {};
  }

  // Nothing new to fill: the preset script keeps its fills.
  bool nothing_to_fill() const {
    // True when a script is fixed and each of its beats has a fill, as after an edit that only
    // changes the order of beats. An agent has nothing to add then, so the provider, the
    // understanding and the agent are all skipped.
    return preset_script_ && preset_fill_ &&
           zo_creative_tools::CreativeScriptExt::beats_without_fill(*preset_script_, *preset_fill_).empty();
  }

  Result<cr::PlanRecord> save_kept_fills() {
    ZO_TRY(log_.step_active("planning", std::string(kReuseLabel), std::nullopt));
    // Merged with no new fills, then validated against the script and catalog before saving, since
    // kept fills were made for an earlier state.
    cr::ScriptFill merged{zo_creative_tools::merge_fills(*preset_script_, *preset_fill_, {})};
    ZO_TRY(zo_creative_tools::validate_fill(merged, *preset_script_, catalog_));
    ZO_TRY(log_.step_unit_done("planning", true));
    save_.brief = brief_;
    // Moves the script out of the run, which is possible because no other stage follows. The last
    // part is empty: without an agent there are no guide versions to record.
    save_.outcome = PlannedScript{std::move(*preset_script_), std::move(merged), {}};
    return save_plan(store_, project_id_, files_, log_, std::move(save_));
  }

  // The run's own model provider, ended with the run.
  Result<void> start_provider() {
    // A hook may replace the start of the provider; an empty hook means the real process.
    auto start =
        hooks_.start_provider ? hooks_.start_provider : PlanHooks::StartProvider(&zo_provider::ProviderProcess::start);
    provider_ = ZO_TRY(start(root_));
    // Shares the run's stop flag with the provider, so a stop also reaches calls that are in
    // progress.
    if (stop_.flag) provider_->stop_with(stop_.flag);
    install_quota_sink(*provider_, log_.quota_recorder());
    // The lambda limits the waiting handle to the one provider call that reads the configured
    // names.
    std::tie(provider_name_, model_name_) = ZO_TRY([&] {
      const std::shared_ptr<void> waiting = stop_.wait();
      return models::configured_model(*provider_);
    }());
    return {};
  }

  // Understanding of what is not understood yet, then the material the agent plans from. The run
  // is stoppable throughout: a stop ends the understanding's model calls and media work (when the
  // stop flag is the media backend's), keeps what it recorded, and ends the run before the agent.
  Result<void> prepare_material() {
    // Held until the function returns, so it covers the understanding as well as the catalog work.
    const std::shared_ptr<void> waiting = stop_.wait();
    // Edited and resumed scripts were checked against material that is already understood, so they
    // skip this step, as does a brief that asks for it.
    const bool understand = !resumed_ && !edited_ && !brief_.skip_understanding;
    std::optional<ToolError> understanding_failure;
    if (understand)
      understanding_failure =
          ZO_TRY(understanding_step(store_, project_id_, provider_name_, model_name_, understanding_, log_));
    // Asked before going on, because understanding_step may report a stop as an ordinary partial
    // failure, which would otherwise let the run continue.
    if (auto stopped = stop_.stopped()) return std::unexpected(std::move(*stopped));
    // Loaded again because understanding may have changed the stored assets since complete_brief
    // read them.
    project_ = ZO_TRY(store_.load(project_id_));
    auto materials = catalog_step(store_, project_id_, files_, media_, clip_speed_, log_);
    // The stop is tested before the result is looked at, so a catalog error caused by stopping is
    // reported as the stop.
    if (auto stopped = stop_.stopped()) return std::unexpected(std::move(*stopped));
    // An empty catalog names the understanding failure as its cause, if there was one.
    if (!materials) return std::unexpected(with_understanding_failure(std::move(materials).error(), understanding_failure));
    materials_ = std::move(*materials);
    return {};
  }

  // Styles, prompt, skill and schemas.
  Result<agent::AgentOptions> agent_options() {
    styles_ = agent::load_styles(root_);
    // Style problems are logged as a warning and do not end the run; the agent gets the styles
    // that did load.
    if (!styles_.problems.empty()) {
      json::Value problems = json::Value::array();
      for (const auto& p : styles_.problems) problems.push(json::Value(p));
      json::Value fields = json::object_of({{"problems", std::move(problems)}});
      ZO_TRY(log_.warning("creative_styles_ignored", 0.66, std::move(fields)));
    }
    agent::AgentOptions options;
    const agent::VersionedPrompt system = ZO_TRY(agent::load_system_prompt(root_, second_generation_));
    // Kept for later: both the saved plan and the effect report record which prompt version was
    // used.
    system_version_ = system.version;
    options.system = system.text;
    options.max_turns = kFirstGenerationTurns;
    // The skill is loaded for the second generation only, and its "turns" limit replaces the
    // default of 36. The limit is capped before the narrowing cast: 5,000,000,000 becomes
    // 4,294,967,295 instead of wrapping round to 705,032,704.
    if (second_generation_) {
      options.skill = ZO_TRY(agent::load_planning_skill(root_));
      options.max_turns = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          ZO_TRY(options.skill->limit("turns")), std::numeric_limits<std::uint32_t>::max()));
    }
    options.script_schema =
        agent::script_schema_for(ZO_TRY(agent::tool_schema(root_, "CreativeScript")), second_generation_);
    // The fill schema takes clip speed into account only when the run allows it and is second
    // generation, while the speed settings below load for either generation.
    options.fill_schema = ZO_TRY(agent::fill_tool_schema(root_, clip_speed_ && second_generation_));
    if (clip_speed_) options.speed = ZO_TRY(zo_basics::speed_config(root_));
    options.provider = provider_name_;
    options.model = model_name_;
    options.max_refusals = kRefusalLimit;
    options.second_generation = second_generation_;
    options.stop = stop_.flag;
    return options;
  }

  agent::AgentInput agent_input() {
    agent::AgentInput input;
    input.brief = brief_;
    input.history = history_;
    // Fills are handed over even when some beats lack one, so the agent can keep these shots and
    // work on the rest.
    if (preset_fill_) input.kept_fills = *preset_fill_;
    // Left out when a script is already fixed: the agent then fills that script and does not
    // revise the earlier plan.
    if (previous_ && !preset_script_) input.previous_plan = agent::PreviousPlan{previous_->script, previous_->fill};
    input.fixed_script = preset_script_;
    // Moved out of the run, so a second call would give an input without the draft.
    input.draft = std::move(draft_);
    input.resumed = resumed_;
    return input;
  }

  // The agent at work with its tools; its transcript is kept whatever it answers.
  Result<agent::AgentOutcome> run_agent(const agent::AgentOptions& options, const agent::AgentInput& input) {
    // Uses the catalog and captures from prepare_material, which include this run's understanding,
    // and not the earlier catalog_.
    const auto overview = zo_search::overview::build_overview(
        materials_.catalog, zo_search::overview::capture_times(materials_.captures));
    // The skill pointer refers into options, so options must stay alive while the tools are in
    // use.
    const PlanningContext context{materials_.catalog, project_, files_, root_, materials_.captures, *brief_.planner,
                                  options.skill ? &*options.skill : nullptr};
    auto reporter = std::make_shared<models::ProgressReporter>(*provider_, log_, "planning", stop_);
    // The context, overview and reporter are locals of this function and the tools are built from
    // them, so the tools must not be used after it returns.
    const agent::ToolContext tools = planning_tools(context, overview, styles_.styles, search_, *reporter);

    // Taken just before the agent starts; save_outcome measures the elapsed time from here.
    started_ = std::chrono::steady_clock::now();
    ZO_TRY(log_.step_active("planning", std::string(kAgentLabel), std::nullopt));
    const auto run =
        hooks_.run_agent ? hooks_.run_agent : PlanHooks::RunAgent(&agent::run_creative_agent_with_progress);
    // The transcript and progress are filled through references to members, so they are available
    // even when the agent returns an error.
    Result<agent::AgentOutcome> outcome = run(reporter, options, input, tools, transcript_, progress_);
    // A stop turns a finished answer into the stop error, so nothing is saved as a plan. An
    // outcome that already failed keeps its own error.
    if (auto stopped = stop_.stopped(); outcome && stopped) outcome = std::unexpected(std::move(*stopped));
    ZO_TRY(log_.step_unit_done("planning", outcome.has_value()));

    // Written before the outcome is returned, for failures too. If the file cannot be written,
    // that error takes the place of the outcome.
    ZO_TRY(plans::write_plan_bytes(folder_ / "agent-transcript.jsonl", value_lines(transcript_)));
    return outcome;
  }

  // An agent that gave up leaves its progress for the next run with the same brief.
  Result<cr::PlanRecord> save_failure(const ToolError& error) {
    // Only these two codes mean the agent worked and fell short. Other errors, such as a failed
    // model call, return unchanged and save no progress.
    if (error.code != "agent_incomplete" && error.code != "agent_invalid_plan") return std::unexpected(error);
    // The visual runs the agent worked from, after this run's understanding.
    auto saved = resume::save_partial(files_, project_id_, run_id_, brief_, resume::visual_runs(materials_.catalog),
                                      error.code, progress_);
    json::Value fields = json::object_of({
        {"beats", progress_.script ? json::Value(static_cast<std::uint64_t>(progress_.script->beats.size()))
                                   : json::Value()},
        {"saved", json::Value(saved && *saved)},
        {"shots", json::Value(static_cast<std::uint64_t>(progress_.fills.size()))}
    });
    (void)log_.event("creative_progress_saved", 0.9, std::move(fields));
    // Without newly saved progress the original error is returned and the consumed files stay, so
    // the next run can still pick up the earlier progress.
    if (!saved || !*saved) return std::unexpected(error);
    // Older progress is removed only now that newer progress for the same brief has been written.
    for (const auto& path : consumed_) resume::remove_partial(path);
    resume::Saved kept;
    kept.script = progress_.script;
    kept.fills = progress_.fills;
    kept.draft = progress_.draft;
    // Still an error for the caller, extended by what was kept so that it can tell of the saved
    // script, shots or draft.
    return std::unexpected(resume::saved_failure(error, kept));
  }

  // A finished plan with its effect report, or the agent's questions.
  Result<cr::PlanRecord> save_outcome(agent::AgentOutcome outcome) {
    save_.system_prompt_version = system_version_;
    save_.brief = brief_;
    if (auto* finished = std::get_if<agent::Finished>(&outcome)) {
      cr::ScriptFill fill{std::move(finished->fill)};
      // Must come before the outcome is set, because that step moves the fill away. The report
      // draws on the transcript and timing that run_agent left behind.
      const auto report = effect_report::effect_report(fill, materials_.catalog,
                                                       effect_report::frame_times(project_, files_, fill),
                                                       transcript_, system_version_, zo_basics::elapsed_ms(started_));
      effect_report::record_effect_report(folder_, report, log_);
      save_.outcome =
          PlannedScript{std::move(finished->script), std::move(fill), std::move(finished->guide_versions)};
    } else {
      // Questions go through the same save_plan call as a finished plan, so the caller gets a plan
      // record either way.
      save_.outcome = PlanQuestions{std::move(std::get<agent::Questions>(outcome).questions)};
    }
    return save_plan(store_, project_id_, files_, log_, std::move(save_));
  }

 private:
  // A previous plan's open comments become feedback unless the user edited the script.
  void take_open_comments(bool edited) {
    // Open comments are collected for edited scripts as well: prepare_saving lists their ids for
    // the new plan although they do not become feedback.
    if (previous_)
      for (const auto& c : previous_->comments)
        if (c.status == zo_contracts::repair::CommentStatus::open) open_comments_.push_back(c);
    if (edited || open_comments_.empty()) return;
    const std::string text = zo_plan_repair::comments_as_feedback(previous_->script, open_comments_);
    // Comment text goes after the user's own feedback on a new line. Feedback that is missing or
    // only white space is replaced, so the text does not begin with an empty line.
    brief_.feedback = trimmed(brief_.feedback).empty() ? text : *brief_.feedback + "\n" + text;
  }

  // Given.
  const zo_editor::project::Editor& store_;
  const zo_media::FfmpegBackend& media_;
  std::shared_ptr<zo_search::SearchBackend> search_;
  const PlanUnderstanding& understanding_;
  std::string_view project_id_;
  const zo_observability::RunLog& log_;
  const PlanHooks& hooks_;
  const ModelStop& stop_;
  const fs::path root_;
  const std::string run_id_;
  const DataRoot files_;

  // Found by the stages.
  std::string history_;
  std::optional<Previous> previous_;
  cr::CreativeBrief brief_;
  bool second_generation_ = false;
  zo_contracts::Project project_;
  // Set only when the brief itself asked for a different clip speed than the project has stored.
  bool store_clip_speed_ = false;
  bool clip_speed_ = false;
  std::vector<zo_contracts::repair::ShotComment> open_comments_;
  // The catalog from before understanding. Checks of edited, resumed and kept fills use it; the
  // agent works from the one in materials_.
  cr::PlanCatalog catalog_;
  bool edited_ = false;
  std::optional<cr::CreativeScript> preset_script_;
  std::optional<std::vector<cr::BeatFill>> preset_fill_;
  // Filled in for edited scripts only; for other runs it stays empty and is passed to saving that
  // way.
  std::optional<std::vector<std::string>> unfilled_beats_;
  std::vector<fs::path> consumed_;
  std::optional<agent::ScriptDraft> draft_;
  bool resumed_ = false;
  fs::path folder_;
  SaveInput save_;
  std::shared_ptr<zo_provider::ProviderProcess> provider_;
  std::string provider_name_;
  std::string model_name_;
  PlanningMaterials materials_;
  agent::LoadedStyles styles_;
  std::string system_version_;
  std::chrono::steady_clock::time_point started_;
  std::vector<json::Value> transcript_;
  agent::AgentProgress progress_;
};

}  // namespace

// Runs the stages in a fixed order, since each relies on members set by earlier ones. Any stage's
// error ends the run at once, except that an agent failure first passes through save_failure to
// keep its progress.
Result<cr::PlanRecord> plan_with(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
                                 std::shared_ptr<zo_search::SearchBackend> search,
                                 const PlanUnderstanding& understanding, std::string_view project_id,
                                 const cr::CreativeBrief& brief, std::optional<cr::CreativeScript> edited_script,
                                 const zo_observability::RunLog& log, const PlanHooks& hooks,
                                 const ModelStop& stop) {
  // Checked before any step is declared or file opened, so an invalid brief leaves no trace of a
  // started run.
  ZO_TRY(zo_creative_tools::CreativeBriefExt::validate(brief));
  ZO_TRY(log.declare_step("planning", "助手规划方案", 1));
  ZO_TRY(log.declare_step("saving", "保存方案", 1));
  PlanningRun run(store, media, std::move(search), understanding, project_id, log, hooks, stop,
                  ZO_TRY(DataRoot::open(store.root())));
  ZO_TRY(run.read_past(brief));
  ZO_TRY(run.complete_brief(brief, edited_script.has_value()));
  // Stays ahead of record_start_of_run, which makes the first writes; the other way round, a
  // refused script would already be logged and the project setting changed.
  ZO_TRY(run.refuse_edited_script(std::move(edited_script)));
  ZO_TRY(run.record_start_of_run());
  ZO_TRY(run.take_saved_progress());
  ZO_TRY(run.prepare_saving());
  // Decided before the provider starts, so a run that only reuses shots needs no configured model.
  if (run.nothing_to_fill()) return run.save_kept_fills();
  ZO_TRY(run.start_provider());
  ZO_TRY(run.prepare_material());
  // Comes after start_provider and prepare_material because the options carry the provider and
  // model names and are of use only once there is material. They stay alive here through
  // run_agent.
  const agent::AgentOptions options = ZO_TRY(run.agent_options());
  const agent::AgentInput input = run.agent_input();
  Result<agent::AgentOutcome> outcome = run.run_agent(options, input);
  if (!outcome) return run.save_failure(outcome.error());
  return run.save_outcome(std::move(*outcome));
}

}  // namespace zo_workflows::creative
