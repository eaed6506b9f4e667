// The planning run: complete the brief, take up a previous plan, an edited script or saved
// progress, prepare the material, drive the creative agent and save what it made.

#include "zo_workflows/creative/planning.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zo_context/project_history.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/entry.hpp"
#include "zo_creative_agent/prompts.hpp"
#include "zo_creative_agent/schemas.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_basics/speed_config.hpp"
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
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/progress.hpp"
#include "zo_workflows/project_update.hpp"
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

// Turn limit for planner v1; a v2 run takes its limit from the planning skill instead.
constexpr std::uint32_t kFirstGenerationTurns = 36;
constexpr std::uint32_t kRefusalLimit = 6;
constexpr std::string_view kAgentLabel = "读取素材目录";
// Shown for the planning step when the agent is not started because each beat already has its
// fill.
constexpr std::string_view kReuseLabel = "脚本只调整了顺序或删除了段落，沿用已有素材";

// Absent and blank text both become an empty string, so callers need one empty() test for the two
// cases.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(zo_contracts::text::trim_white_space(*text)) : std::string();
}

// An unset value and one that cannot be turned into JSON both come out as null.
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
  // Holds resolved comments as well as open ones; plan_with picks out the open ones.
  std::vector<zo_contracts::repair::ShotComment> comments;
};

// An empty optional is not an error: it means that the brief names no previous plan, or that the
// plan lacks a script or a fill. An error means that the plan or the project could not be loaded.
Result<std::optional<Previous>> previous_plan(const zo_editor::project::Editor& store, std::string_view project_id,
                                              const cr::CreativeBrief& brief) {
  if (!brief.previous_plan) return std::optional<Previous>();
  cr::PlanDetails details = ZO_TRY(plans::load_plan(store, project_id, *brief.previous_plan));
  const zo_contracts::Project project = ZO_TRY(store.load(project_id));
  // Must come before the two optionals are dereferenced below.
  if (!details.script || !details.fill) return std::optional<Previous>();
  Previous p{std::move(details.record), std::move(*details.script), {}, std::move(details.comments)};
  // Reads the run id from p, because the record has been moved out of details by now.
  p.fill = plans::fill_following_timeline(project, p.record.run_id, details.fill->beats);
  return std::optional<Previous>(std::move(p));
}

// The clip-speed choice of the run, without storing anything.
bool choose_clip_speed(const cr::CreativeBrief& brief, const std::optional<Previous>& previous,
                       const zo_contracts::Project& project) {
  // The brief wins over the previous plan, and that over the project. A previous plan that left
  // the choice unset counts as false, so with the project at true the result is still false.
  if (brief.clip_speed) return *brief.clip_speed;
  if (previous) return previous->record.brief.clip_speed.value_or(false);
  return project.clip_speed;
}

// Unset fields are written as null, so the keys stay the same for each brief. Clarifications are
// reduced to their number.
json::Value brief_data(const cr::CreativeBrief& brief) {
  json::Value data = json::Value::object();
  data.set("aspect", value_or_null(brief.aspect));
  data.set("audio_mode", value_or_null(brief.audio_mode));
  data.set("clarifications", json::Value(static_cast<std::uint64_t>(brief.clarifications.size())));
  data.set("story_kind", value_or_null(brief.story_kind));
  data.set("target_duration_us", brief.target_duration_us ? json::Value(*brief.target_duration_us) : json::Value());
  return data;
}

// Records one entry for an edited script. Otherwise it records the brief, and a second entry if
// there is feedback; by then plan_with has added the open comments to that feedback.
void record_start(const fs::path& root, std::string_view project_id, std::string_view run_id,
                  const cr::CreativeBrief& brief, const std::optional<cr::CreativeScript>& edited,
                  const std::optional<Previous>& previous) {
  const std::optional<std::string> run(std::in_place, run_id);
  const json::Value previous_id = previous ? json::Value(previous->record.run_id) : json::Value();
  if (edited) {
    json::Value data = json::Value::object();
    data.set("beats", json::Value(static_cast<std::uint64_t>(edited->beats.size())));
    data.set("previous_plan", previous_id);
    record_interaction(root, project_id, InteractionKind::script_edited, run,
                       fmt::format("修改脚本《{}》，共 {} 段", edited->title, edited->beats.size()), std::move(data));
    return;
  }
  record_interaction(root, project_id, InteractionKind::brief_submitted, run, trimmed(brief.intent), brief_data(brief));
  const std::string feedback = trimmed(brief.feedback);
  if (feedback.empty()) return;
  json::Value data = json::Value::object();
  // Takes the id from the brief, so it is recorded even when the previous plan could not be taken
  // up for want of a script or a fill.
  data.set("previous_plan", brief.previous_plan ? json::Value(*brief.previous_plan) : json::Value());
  record_interaction(root, project_id, InteractionKind::feedback_given, run, feedback, std::move(data));
}

// Uses the steady clock, so a change of the system time cannot distort the result. Parts of a
// millisecond are cut off: 1999 microseconds give 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Hands the old fills on to an edited script. The list of changed beats comes from comparing the
// two scripts, and the fills are then checked against the new script and the catalog. plan_with
// looks for the beats left without a fill afterwards.
std::vector<cr::BeatFill> carry_fills(const cr::CreativeScript& edited, const cr::CreativeScript& previous,
                                      const std::vector<cr::BeatFill>& fills, const cr::PlanCatalog& catalog) {
  const std::vector<std::string> changed = zo_creative_tools::CreativeScriptExt::changed_beats(edited, previous);
  return zo_creative_tools::keep_valid_fills(fills, changed, edited, catalog);
}

// Writes one JSON value per line, each ended by a line break. A value that cannot be written
// becomes null, so the number of lines still equals the number of values.
std::string value_lines(const std::vector<json::Value>& values) {
  std::string out;
  for (const auto& v : values) {
    auto line = json::write(v);
    out += line ? *line : std::string("null");
    out += '\n';
  }
  return out;
}

// The brief is changed in place: requirements, planner, clip speed and perhaps feedback are filled
// in, and the caller sees the result. Three ways lead to a saved plan: a preset script that needs
// no new fills, a script finished by the agent, or questions from it. Work that an unfinished
// agent run leaves behind may be stored for a later run, though this one still returns an error.
Result<cr::PlanRecord> plan_with(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
                                 std::shared_ptr<zo_search::SearchBackend> search,
                                 const PlanUnderstanding& understanding, std::string_view project_id,
                                 cr::CreativeBrief& brief, std::optional<cr::CreativeScript> edited_script,
                                 const zo_observability::RunLog& log, const PlanHooks& hooks,
                                 const ModelStop& stop) {
  ZO_TRY(zo_creative_tools::CreativeBriefExt::validate(brief));
  ZO_TRY(log.declare_step("planning", "助手规划方案", 1));
  ZO_TRY(log.declare_step("saving", "保存方案", 1));
  const fs::path& root = store.root();
  const std::string& run_id = log.run_id();
  const DataRoot files = ZO_TRY(DataRoot::open(root));
  ZO_TRY(zo_memory::Interactions::open(root, project_id));
  // Read before record_start adds this run's entries, so the history given to the agent does not
  // contain them.
  const std::string history = ZO_TRY(zo_context::project_history(root, project_id));

  // Loaded before the brief is completed, because the requirements, the planner and the clip speed
  // all fall back on it.
  const std::optional<Previous> previous = ZO_TRY(previous_plan(store, project_id, brief));

  // The brief completed in memory; nothing is stored before the edited script's refusals.
  brief.requirements = zo_creative_tools::base_requirements(
      previous ? std::span<const cr::PlanRequirement>(previous->script.requirements)
               : std::span<const cr::PlanRequirement>(),
      brief.requirements);
  // The brief's own planner wins, then that of the previous plan, then v1. The planner is set from
  // here on, which the dereferences below rely on.
  if (!brief.planner) brief.planner = previous && previous->record.brief.planner ? previous->record.brief.planner
                                                                                 : cr::PlannerVersion::v1;
  const bool second_generation = *brief.planner == cr::PlannerVersion::v2;
  zo_contracts::Project project = ZO_TRY(store.load(project_id));
  // Has to be worked out before brief.clip_speed is overwritten two lines down; afterwards an
  // inherited choice would look like one made in the brief. With the brief unset, the project at
  // false and the previous plan at true, this run uses true and the project keeps false.
  const bool store_clip_speed = brief.clip_speed && project.clip_speed != *brief.clip_speed;
  const bool clip_speed = choose_clip_speed(brief, previous, project);
  brief.clip_speed = clip_speed;

  std::vector<zo_contracts::repair::ShotComment> open_comments;
  if (previous)
    for (const auto& c : previous->comments)
      if (c.status == zo_contracts::repair::CommentStatus::open) open_comments.push_back(c);
  // An edited script states the changes itself, so the comments are not turned into feedback for
  // it. Otherwise they are put on a new line after the user's feedback, or stand alone if that is
  // blank.
  if (!edited_script && !open_comments.empty()) {
    const std::string text = zo_plan_repair::comments_as_feedback(previous->script, open_comments);
    brief.feedback = trimmed(brief.feedback).empty() ? text : *brief.feedback + "\n" + text;
  }

  // An edited script is refused before anything is written: a draft to edit, a script that holds.
  cr::PlanCatalog catalog = zo_search::catalog::build_catalog(project, files);
  // Set together, either by an edited script or by resumed progress. unfilled_beats is set for an
  // edited script only.
  std::optional<cr::CreativeScript> preset_script;
  std::optional<std::vector<cr::BeatFill>> preset_fill;
  std::optional<std::vector<std::string>> unfilled_beats;
  if (edited_script) {
    // Also refuses an edit when no previous plan could be taken up, so previous can be
    // dereferenced below.
    if (!previous || previous->record.status != cr::PlanStatus::draft)
      return std::unexpected(ToolError("plan_not_draft", "只能修改待确认方案的脚本"));
    ZO_TRY(zo_creative_tools::CreativeScriptExt::validate(*edited_script, catalog, brief));
    preset_fill = carry_fills(*edited_script, previous->script, previous->fill, catalog);
    unfilled_beats = zo_creative_tools::CreativeScriptExt::beats_without_fill(*edited_script, *preset_fill);
    preset_script = edited_script;
  }

  // The first write to the project, placed after the refusals so that a rejected script leaves the
  // setting as it was.
  if (store_clip_speed)
    ZO_TRY(update_project(store, project_id, [&](zo_contracts::Project& p) -> Result<void> {
      p.clip_speed = clip_speed;
      return {};
    }));
  record_start(root, project_id, run_id, brief, edited_script, previous);

  // Saved progress of an earlier run with the same brief.
  const std::string key = resume::brief_key(brief);
  // Describes the material before this run's understanding. It is used for matching saved
  // progress; progress saved later is tied to the runs of the newer catalog.
  const auto visual_runs = resume::visual_runs(catalog);
  std::vector<fs::path> consumed;
  std::optional<agent::ScriptDraft> draft;
  bool resumed = false;
  // Full progress, with a script and its fills, is tried first; a partial draft is looked for only
  // if there is none. Both go on the consumed list.
  if (resume::may_resume(brief, edited_script.has_value())) {
    if (auto taken = resume::load_resumed(files, project_id, key, visual_runs, catalog, brief)) {
      // The event fields are read from taken before its script, fills and path are moved away
      // below.
      json::Value fields = json::Value::object();
      fields.set("beats", json::Value(static_cast<std::uint64_t>(taken->script.beats.size())));
      fields.set("beats_to_fill", json::Value(static_cast<std::uint64_t>(
                                      zo_creative_tools::CreativeScriptExt::beats_without_fill(taken->script,
                                                                                               taken->fills)
                                          .size())));
      fields.set("from_run", json::Value(taken->path.parent_path().filename().string()));
      fields.set("shots_kept", json::Value(static_cast<std::uint64_t>(taken->fills.size())));
      ZO_TRY(log.event("creative_resumed", 0.01, std::move(fields)));
      preset_script = std::move(taken->script);
      preset_fill = std::move(taken->fills);
      consumed.push_back(std::move(taken->path));
      resumed = true;
    } else if (auto partial = resume::load_partial(files, project_id, key, visual_runs)) {
      // A draft does not set resumed or the preset script, so understanding can still run and the
      // agent writes the script itself.
      draft = std::move(partial->draft);
      consumed.push_back(std::move(partial->path));
    }
  }

  // Only the comments read here move on with the new plan; later ones stay open on the earlier one.
  std::vector<std::string> comments_read;
  for (const auto& c : open_comments) comments_read.push_back(c.id);
  const fs::path folder = ZO_TRY(plans::plan_folder(files, project_id, run_id));
  // The empty PlanQuestions only holds the place of the outcome; each path that reaches save_plan
  // sets the real one first.
  SaveInput save{brief, folder, edited_script.has_value(), resumed,
                 previous ? std::optional<cr::PlanRecord>(previous->record) : std::nullopt,
                 consumed, unfilled_beats, std::nullopt, PlanQuestions{}, plans::carry_comments,
                 std::move(comments_read)};

  // Nothing new to fill: the preset script keeps its fills.
  if (preset_script && preset_fill &&
      zo_creative_tools::CreativeScriptExt::beats_without_fill(*preset_script, *preset_fill).empty()) {
    // This path covers edited and resumed scripts alike and returns before a provider is started,
    // so it needs no model.
    ZO_TRY(log.step_active("planning", std::string(kReuseLabel), std::nullopt));
    // No new fills are passed in, so the merge works from the preset ones alone. The result is
    // validated again against the script and the catalog before it is saved.
    cr::ScriptFill merged{zo_creative_tools::merge_fills(*preset_script, *preset_fill, {})};
    ZO_TRY(zo_creative_tools::validate_fill(merged, *preset_script, catalog));
    ZO_TRY(log.step_unit_done("planning", true));
    save.brief = brief;
    save.outcome = PlannedScript{std::move(*preset_script), std::move(merged), {}};
    return save_plan(store, project_id, files, log, std::move(save));
  }

  // The run's own model provider, ended with the run.
  auto start = hooks.start_provider ? hooks.start_provider : PlanHooks::StartProvider(&zo_provider::ProviderProcess::start);
  std::shared_ptr<zo_provider::ProviderProcess> provider = ZO_TRY(start(root));
  // The stop flag is connected before the first request to the provider, so that asking for the
  // configured model can be stopped too.
  if (stop.flag) provider->stop_with(stop.flag);
  install_quota_sink(*provider, log.quota_recorder());
  // The lambda limits how long waiting lives: it is held during the model query and released as
  // soon as that returns.
  auto [provider_name, model_name] = ZO_TRY([&] {
    const std::shared_ptr<void> waiting = stop.wait();
    return models::configured_model(*provider);
  }());

  // Resumed progress and an edited script rest on material that was already understood, so the
  // step is left out for them, as it is when the brief asks for that.
  const bool understand = !resumed && !edited_script && !brief.skip_understanding;
  if (understand) ZO_TRY(understanding_step(store, project_id, provider_name, model_name, understanding, log));
  // The earlier copy dates from before the clip-speed update and the understanding step. The
  // planning context and the frame times work from this one.
  project = ZO_TRY(store.load(project_id));
  // From here on materials.catalog takes the place of the catalog built at the start.
  PlanningMaterials materials = ZO_TRY(catalog_step(store, project_id, files, media, clip_speed, log));

  // Styles, prompt, skill and schemas.
  agent::LoadedStyles styles = agent::load_styles(root);
  // Styles with problems do not end the run; the problems are logged and planning goes on with the
  // styles that were loaded.
  if (!styles.problems.empty()) {
    json::Value problems = json::Value::array();
    for (const auto& p : styles.problems) problems.push(json::Value(p));
    json::Value fields = json::Value::object();
    fields.set("problems", std::move(problems));
    ZO_TRY(log.event("creative_styles_ignored", 0.66, std::move(fields)));
  }
  agent::AgentOptions options;
  const agent::VersionedPrompt system = ZO_TRY(agent::load_system_prompt(root, second_generation));
  options.system = system.text;
  options.max_turns = kFirstGenerationTurns;
  if (second_generation) {
    options.skill = ZO_TRY(agent::load_planning_skill(root));
    // Capped before the cast, which would otherwise wrap: 5000000000 becomes 4294967295 instead of
    // 705032704.
    options.max_turns = static_cast<std::uint32_t>(std::min<std::uint64_t>(ZO_TRY(options.skill->limit("turns")),
                                                                            std::numeric_limits<std::uint32_t>::max()));
  }
  options.script_schema = agent::script_schema_for(ZO_TRY(agent::tool_schema(root, "CreativeScript")), second_generation);
  // The clip-speed form of the schema needs both the setting and planner v2; a v1 run gets the
  // plain form even with clip speed on.
  options.fill_schema = ZO_TRY(agent::fill_tool_schema(root, clip_speed && second_generation));
  if (clip_speed) options.speed = ZO_TRY(zo_basics::speed_config(root));
  options.provider = provider_name;
  options.model = model_name;
  options.max_refusals = kRefusalLimit;
  options.second_generation = second_generation;
  options.stop = stop.flag;

  agent::AgentInput input;
  input.brief = brief;
  input.history = history;
  // Gives the agent the fills that already hold, so that the beats without one are left to it.
  if (preset_fill) input.kept_fills = *preset_fill;
  // With a preset script the agent gets that script and its kept fills, so the previous plan is
  // passed only when there is none.
  if (previous && !preset_script) input.previous_plan = agent::PreviousPlan{previous->script, previous->fill};
  input.fixed_script = preset_script;
  input.draft = std::move(draft);
  input.resumed = resumed;

  const auto overview =
      zo_search::overview::build_overview(materials.catalog, zo_search::overview::capture_times(materials.captures));
  // The context points at the skill inside options and is built from local objects, so these have
  // to stay in place until the agent has finished.
  const PlanningContext context{materials.catalog, project, files, root, materials.captures, *brief.planner,
                                options.skill ? &*options.skill : nullptr};
  // The tools are given the reporter by dereferencing this pointer, so it has to be kept until the
  // agent returns.
  auto reporter = std::make_shared<models::ProgressReporter>(*provider, log, "planning", stop);
  const agent::ToolContext tools = planning_tools(context, overview, styles.styles, search, *reporter);

  // Started after understanding and preparation, so the elapsed time in the effect report covers
  // the agent's work and not those steps.
  const auto started = std::chrono::steady_clock::now();
  ZO_TRY(log.step_active("planning", std::string(kAgentLabel), std::nullopt));
  // The agent fills both of these as it goes, separately from its outcome, so they can be used
  // even when it fails.
  std::vector<json::Value> transcript;
  agent::AgentProgress progress;
  const auto run_agent =
      hooks.run_agent ? hooks.run_agent : PlanHooks::RunAgent(&agent::run_creative_agent_with_progress);
  Result<agent::AgentOutcome> outcome = run_agent(reporter, options, input, tools, transcript, progress);
  // A stop request turns a successful outcome into an error, so no plan is saved after it. An
  // outcome that already failed keeps its own error.
  if (auto stopped = stop.stopped(); outcome && stopped) outcome = std::unexpected(std::move(*stopped));
  ZO_TRY(log.step_unit_done("planning", outcome.has_value()));

  // Written before the outcome is examined, so a failed run leaves its transcript behind as well.
  if (!plans::write_plan_bytes(folder / "agent-transcript.jsonl", value_lines(transcript)))
    return std::unexpected(ToolError("io_error", "文件读取或写入失败"));

  if (!outcome) {
    const ToolError& error = outcome.error();
    // Only these two failures lead to saving progress. Any other error returns at once and leaves
    // earlier saved progress where it is.
    if (error.code != "agent_incomplete" && error.code != "agent_invalid_plan") return std::unexpected(error);
    // The visual runs the agent worked from, after this run's understanding.
    auto saved = resume::save_partial(files, project_id, run_id, brief, resume::visual_runs(materials.catalog),
                                      error.code, progress);
    json::Value fields = json::Value::object();
    // Null means that the agent had no script yet, which is different from a script with zero
    // beats.
    fields.set("beats", progress.script ? json::Value(static_cast<std::uint64_t>(progress.script->beats.size()))
                                        : json::Value());
    fields.set("saved", json::Value(saved && *saved));
    fields.set("shots", json::Value(static_cast<std::uint64_t>(progress.fills.size())));
    (void)log.event("creative_progress_saved", 0.9, std::move(fields));
    // Covers both a failed save and one that reports nothing saved. The agent's own error is
    // returned, and the progress this run started from stays on disk.
    if (!saved || !*saved) return std::unexpected(error);
    // The old progress goes only once the new one is stored; in the other order a failed save
    // would lose both.
    for (const auto& path : consumed) resume::remove_partial(path);
    resume::Saved kept;
    kept.script = progress.script;
    kept.fills = progress.fills;
    kept.draft = progress.draft;
    return std::unexpected(resume::saved_failure(error, kept));
  }

  save.system_prompt_version = system.version;
  save.brief = brief;
  if (auto* finished = std::get_if<agent::Finished>(&*outcome)) {
    cr::ScriptFill fill{std::move(finished->fill)};
    // The report has to be made before fill is moved into the outcome below. It uses the materials
    // catalog, the one the agent worked from.
    const auto report = effect_report::effect_report(
        fill, materials.catalog, effect_report::frame_times(project, files, fill), transcript, system.version,
        elapsed_ms(started));
    // A report that cannot be written only leaves a line on stderr, so the plan is still saved.
    effect_report::record_effect_report(folder, report, log);
    save.outcome = PlannedScript{std::move(finished->script), std::move(fill), std::move(finished->guide_versions)};
  } else {
    // Questions carry no fill to measure, so no effect report is made for them, but they are saved
    // through save_plan like a finished script.
    save.outcome = PlanQuestions{std::move(std::get<agent::Questions>(*outcome).questions)};
  }
  return save_plan(store, project_id, files, log, std::move(save));
}

}  // namespace zo_workflows::creative
