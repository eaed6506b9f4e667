// The model layer of a plan review: cut calls in groups on contact sheets, then the plan call.

#include <algorithm>
#include <expected>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_provider/provider_process.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/progress.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_model/findings.hpp"
#include "zo_workflows/review_model/model_review.hpp"
#include "zo_workflows/review_model/prompt_data.hpp"
#include "zo_workflows/review_model/sheet.hpp"

namespace zo_workflows::review_model {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// A prompt file has to start with a line such as "<!-- version: 3 -->".
constexpr std::string_view kVersionOpen = "<!-- version:";
constexpr std::string_view kVersionClose = "-->";

// Builds the JSON schema of an answer: an object with a findings array. The places are the fields
// that say where a finding belongs; cut_required makes "cut" mandatory, so places must then
// contain it.
json::Value answer_schema(std::span<const std::string_view> kinds,
                          std::span<const std::pair<std::string_view, std::string_view>> places, bool cut_required) {
  const auto typed = [](std::string_view type) { return json::object_of({{"type", type}}); };
  json::Value names = json::Value::array();
  for (std::string_view k : kinds) names.push(k);
  json::Value properties = json::object_of({{"detail", typed("string")},
                                            {"kind", json::object_of({{"enum", std::move(names)}, {"type", "string"}})},
                                            {"suggestion", typed("string")}});
  // Places are declared but not required, so the model may leave out those that do not apply; the
  // parser checks afterwards that a finding has one.
  for (const auto& [key, type] : places) properties.set(std::string(key), typed(type));
  json::Value required = json::Value::array();
  for (std::string_view key : {"kind", "detail", "suggestion"}) required.push(key);
  if (cut_required) required.push("cut");
  json::Value item =
      json::object_of({{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}});
  json::Value findings = json::object_of({{"items", std::move(item)}, {"type", "array"}});
  return json::object_of({{"properties", json::object_of({{"findings", std::move(findings)}})},
                          {"required", json::Array{"findings"}},
                          {"type", "object"}});
}

// A value that cannot be written becomes an empty text, not an error.
std::string compact(const json::Value& v) { return json::write_value(v).value_or(std::string()); }

// An unsigned count from the first of the keys present.
std::uint64_t usage_count(const json::Value& usage, std::string_view key, std::string_view fallback) {
  for (std::string_view k : {key, fallback}) {
    const json::Value* v = usage.find(k);
    // The first key present decides, even with an unsuitable value: {"input": 12, "input_tokens":
    // 30} gives 12, while a text under "input" gives 0 without a look at the other key.
    if (v) return v->kind() == json::Value::Kind::u64 ? v->as_u64() : 0;
  }
  return 0;
}

// One review call to the provider: the document as compact text, the contact sheets as images.
struct ReviewCall {
  json::Value images;
  std::string model;
  std::string op;
  std::string provider;
  json::Value schema;
  std::string system;
  std::string text;
};
ZO_RECORD(ReviewCall, ZO_F(images), ZO_F(model), ZO_F(op), ZO_F(provider), ZO_F(schema), ZO_F(system), ZO_F(text))
ZO_RECORD_DEFINE(ReviewCall)

// What one review call needs and gathers.
struct Session {
  // Only a reference, so the StartedModel that owns the worker must outlive the session.
  zo_provider::ProviderProcess& provider;
  std::string provider_name;
  std::string model_name;
  std::uint32_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  // The reply's answer, once the call came back with a valid one.
  Result<json::Value> call(const std::string& system, const json::Value& document, json::Value images,
                           json::Value schema) {
    // The values follow the field order of ReviewCall. Five of its fields are strings, so two of
    // them swapped would still compile.
    const ReviewCall request{std::move(images), model_name, "review", provider_name, std::move(schema), system,
                                compact(document)};
    const json::Value reply = ZO_TRY(provider.call(json::value_of(request)));
    // Counts replies, not attempts: a call that fails in the provider returns on the line above.
    // sum_up uses this count to decide whether the model layer ran.
    ++calls;
    // Tokens are added before the answer is checked, because an invalid answer has used them too.
    if (const json::Value* usage = reply.find("usage"); usage && usage->is_object()) {
      input_tokens += usage_count(*usage, "input", "input_tokens");
      output_tokens += usage_count(*usage, "output", "output_tokens");
    }
    const json::Value* valid = reply.find("schema_valid");
    const json::Value* output = reply.find("output");
    // The answer is taken only if the reply marks it as valid against the schema and it is not
    // null; a missing or non-boolean mark counts as invalid.
    if (!valid || !valid->is_bool() || !valid->as_bool() || !output || output->is_null())
      return std::unexpected(ToolError("model_output_invalid", "模型没有按要求返回审片结果"));
    return *output;
  }
};

// The frame references of a cut, before then after; frames that cannot be referenced are left out.
std::vector<std::string> frame_references(const DataRoot& data, const review_frames::CutFrames& cut) {
  std::vector<std::string> out;
  for (const auto* side : {&cut.before, &cut.after})
    for (const fs::path& frame : *side)
      if (auto reference = data.artifact_reference(frame)) out.push_back(std::move(*reference));
  return out;
}

// A failure as the review's note says it: a resource that is missing or cannot be used is named with
// its file.
std::string failure_text(const ToolError& error) {
  // For other failures the details stay out of the note and only the message is shown.
  if (!error.details || !zo_creative_agent::is_resource_failure(error)) return error.message;
  return fmt::format("{}（{}）", error.message, *error.details);
}

// Called first in model_review, so a repeated review replaces its own findings, and the old ones
// go even if no worker can be started.
void remove_model_issues(cr::PlanReview& review) {
  std::erase_if(review.issues, [](const cr::ReviewIssue& i) { return i.source == cr::ReviewSource::model; });
}

// The provider worker and the model it is set to.
struct StartedModel {
  std::shared_ptr<zo_provider::ProviderProcess> provider;
  std::string provider_name;
  std::string model_name;
};

// The started worker, or the summary of a review given up before any call.
std::expected<StartedModel, cr::ModelReviewInfo> start_model(const fs::path& root,
                                                             const zo_observability::RunLog* log) {
  // Giving up is an outcome to be recorded in the review and not an error of the workflow, hence
  // the error type ModelReviewInfo.
  const auto given_up = [](cr::ModelReviewStatus status, std::string note) {
    cr::ModelReviewInfo info;
    info.status = status;
    info.note = std::move(note);
    return std::unexpected(std::move(info));
  };
  auto started = zo_provider::ProviderProcess::start(root);
  if (!started) return given_up(cr::ModelReviewStatus::failed, failure_text(started.error()));
  std::shared_ptr<zo_provider::ProviderProcess> provider = std::move(*started);
  // Installed before the worker is asked for its configured model.
  if (log) install_quota_sink(*provider, log->quota_recorder());
  auto configured = models::configured_model(*provider);
  if (!configured) {
    // No provider chosen is a normal state and counts as skipped; other errors here count as
    // failed.
    if (configured.error().code == "configuration")
      return given_up(cr::ModelReviewStatus::skipped, "没有选择模型提供方，没有做模型审片");
    return given_up(cr::ModelReviewStatus::failed, failure_text(configured.error()));
  }
  return StartedModel{std::move(provider), std::move(configured->first), std::move(configured->second)};
}

// The pointers refer into cuts, which must outlive them and not be resized meanwhile.
std::vector<const review_frames::CutFrames*> judged_cuts(const std::vector<review_frames::CutFrames>& cuts) {
  std::vector<const review_frames::CutFrames*> judged;
  for (const review_frames::CutFrames& cut : cuts)
    if (cut.judged) judged.push_back(&cut);
  return judged;
}

// The "model" step of the run log, when there is one: one unit per call.
struct ModelStep {
  // May be null; both methods then succeed without doing anything, so callers need not test for a
  // log.
  const zo_observability::RunLog* log;

  Result<void> begin(std::size_t units) const {
    if (!log) return {};
    ZO_TRY(log->declare_step("model", "模型审片", static_cast<std::uint32_t>(units)));
    return log->step_active("model", std::nullopt, std::nullopt);
  }
  Result<void> unit_done(bool ok) const {
    if (log) ZO_TRY(log->step_unit_done("model", ok));
    return {};
  }
};

// The findings of one call, placed, and how many it dropped.
struct CallFindings {
  std::vector<PlacedFinding> placed;
  std::size_t dropped = 0;
};

// What the calls found until the first failure, which ends them.
struct Gathered {
  std::vector<PlacedFinding> found;
  std::size_t dropped = 0;
  std::optional<ToolError> failure;

  // Whether the call answered.
  bool take(Result<CallFindings> call) {
    // A failure is kept here instead of being returned, and what earlier calls found stays in
    // place. The caller must stop after it.
    if (!call) {
      failure = std::move(call).error();
      return false;
    }
    dropped += call->dropped;
    std::move(call->placed.begin(), call->placed.end(), std::back_inserter(found));
    return true;
  }
};

// One call on a group of cuts, one contact sheet each; a finding carries its cut's frames.
Result<CallFindings> review_cut_group(Session& session, const Prompt& prompt, const PromptContext& context,
                                      const DataRoot& data, std::span<const review_frames::CutFrames* const> group,
                                      const fs::path& frames_folder) {
  // Makes one sheet per cut, sends them with the document in one request, and attaches to each
  // finding the frames of its cut. An error from any step, a failed sheet included, ends the call
  // and reaches Gathered as the failure.
  json::Value images = json::Value::array();
  std::vector<std::uint64_t> numbers;
  for (const review_frames::CutFrames* cut : group) {
    const fs::path sheet = sheet_path(frames_folder, cut->cut);
    ZO_TRY(make_sheet(cut->before, cut->after, sheet));
    const std::string reference = ZO_TRY(data.artifact_reference(sheet));
    // The label carries the cut's number, which is what the model has to give back in "cut".
    images.push(json::object_of({{"label", fmt::format("cut {}", cut->cut)}, {"reference", reference}}));
    // The parser accepts these numbers only, so a finding on a cut outside this group is dropped.
    numbers.push_back(cut->cut);
  }
  const json::Value output =
      ZO_TRY(session.call(prompt.body, cut_document(context, group), std::move(images), cut_schema()));
  const Findings findings = ZO_TRY(parse_cut_findings(output, numbers));
  CallFindings out{{}, findings.dropped};
  for (const Finding& f : findings.kept) {
    // Parsed findings name a cut of this group, so the search succeeds; the empty list below just
    // keeps the end iterator from being dereferenced.
    const auto cut = std::find_if(group.begin(), group.end(), [&](const review_frames::CutFrames* c) {
      return static_cast<std::int64_t>(c->cut) == f.cut;
    });
    out.placed.push_back({f, cut == group.end() ? std::vector<std::string>{} : frame_references(data, **cut)});
  }
  return out;
}

// The call on the plan as a whole: its beats, shots and active requirements.
Result<CallFindings> review_whole_plan(Session& session, const Prompt& prompt, const PromptContext& context,
                                       std::optional<std::int64_t> target_duration_us) {
  std::vector<std::string> beat_ids;
  for (const cr::ScriptBeat& beat : context.script.beats) beat_ids.push_back(beat.id);
  std::vector<std::string> requirement_ids;
  // An inactive requirement is not a valid target: a finding that names one loses that reference,
  // and is dropped if it has no other place.
  for (const cr::PlanRequirement& r : context.script.requirements)
    if (r.active) requirement_ids.push_back(r.id);
  const json::Value output = ZO_TRY(session.call(prompt.body, semantic_document(context, target_duration_us),
                                                 json::Value::array(), semantic_schema()));
  const Findings findings =
      ZO_TRY(parse_semantic_findings(output, beat_ids, context.clips.size(), requirement_ids));
  CallFindings out{{}, findings.dropped};
  for (const Finding& f : findings.kept) out.placed.push_back({f, {}});
  return out;
}

// The contact sheets are removed once the calls are done.
Result<void> remove_sheets(const fs::path& frames_folder) {
  std::error_code ec;
  std::vector<fs::path> sheets;
  // Names are collected first and deleted afterwards, so the folder does not change under the
  // iterator. Frames, named "cut-…", do not match the prefix and stay.
  for (fs::directory_iterator it(frames_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("sheet-")) sheets.push_back(it->path());
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  // Best effort: a sheet that cannot be deleted is not reported, while an error in listing the
  // folder is.
  for (const fs::path& sheet : sheets) fs::remove(sheet, ec);
  return {};
}

// The summary of the calls made, and the "model" layer once one was made.
void sum_up(cr::PlanReview& review, cr::ModelReviewInfo info, const Session& session, const Gathered& gathered) {
  const std::optional<ToolError>& failure = gathered.failure;
  info.calls = session.calls;
  info.input_tokens = session.input_tokens;
  info.output_tokens = session.output_tokens;
  // Done means that no call failed, even if findings were dropped. A used-up quota is told from
  // other failures by its error code.
  if (!failure) info.status = cr::ModelReviewStatus::done;
  else if (failure->code == "subscription-limit") info.status = cr::ModelReviewStatus::out_of_quota;
  else info.status = cr::ModelReviewStatus::failed;
  std::vector<std::string> notes;
  // The count is of replies, so if the second request fails in the provider, the note speaks of
  // one.
  if (failure) notes.push_back(fmt::format("做了 {} 次请求，没有完成：{}", session.calls, failure_text(*failure)));
  if (gathered.dropped > 0)
    notes.push_back(fmt::format("丢弃了 {} 条没有指向存在的切点、镜头、段或需求的意见", gathered.dropped));
  if (!notes.empty()) info.note = fmt::format("{}", fmt::join(notes, "；"));

  const bool has_model =
      std::find(review.layers.begin(), review.layers.end(), cr::ReviewLayer::model) != review.layers.end();
  // One reply is enough for the layer to count as run. If the first group answers and the second
  // fails, the review lists the layer and still has the status of a failure.
  if (session.calls > 0 && !has_model) review.layers.push_back(cr::ReviewLayer::model);
  review.model_review = std::move(info);
}

}  // namespace

// The kinds must match kCutKinds in findings.cpp, name for name. "cut" is required because a cut
// finding has no other place.
json::Value cut_schema() {
  static constexpr std::string_view kinds[] = {"action_cut",     "view_jump",     "flash_frame", "color_mismatch",
                                               "subject_break",  "axis_flip",     "other"};
  static constexpr std::pair<std::string_view, std::string_view> places[] = {{"cut", "integer"}};
  return answer_schema(kinds, places, true);
}

// The kinds must match kSemanticKinds. None of the three places is required by the schema;
// parse_semantic_findings drops a finding without a usable one.
json::Value semantic_schema() {
  static constexpr std::string_view kinds[] = {"requirement_unmet", "beat_intent", "narrative_flow", "repetition",
                                               "other"};
  static constexpr std::pair<std::string_view, std::string_view> places[] = {
      {"shot", "integer"}, {"beat_id", "string"}, {"requirement_id", "string"}};
  return answer_schema(kinds, places, false);
}

// Splits a prompt file into version and body: "<!-- version: 3 -->" followed by a line "Text"
// gives version "3" and body "Text". A file that cannot be read and a first line of another form
// are separate errors.
Result<Prompt> load_prompt(const fs::path& root, std::string_view name) {
  const fs::path path = zo_contracts::layout::resources_or(root) / "prompts" / "review" / fs::path(std::string(name));
  auto text = zo_agent_runtime::skill::read_text_file(path);
  if (!text)
    return std::unexpected(ToolError("prompt_missing", fmt::format("缺少提示词 prompts/review/{}", name))
                               .with_details(fmt::format("{}: {}", path.string(), text.error())));
  const std::string_view all = *text;
  // Without a line break the whole file is the first line, and the body stays empty.
  const std::size_t feed = all.find('\n');
  const std::string_view first = zo_contracts::text::trim_white_space(all.substr(0, feed));
  // 16 is the 13 characters of the opening plus the 3 of the closing, so the length computed below
  // cannot wrap around.
  if (first.size() < 16 || !first.starts_with(kVersionOpen) || !first.ends_with(kVersionClose))
    return std::unexpected(ToolError("prompt_invalid", fmt::format("提示词 {} 缺少版本行", name)).with_details(path.string()));
  Prompt out;
  out.version = std::string(zo_contracts::text::trim_white_space(
      first.substr(kVersionOpen.size(), first.size() - kVersionOpen.size() - kVersionClose.size())));
  if (feed != std::string_view::npos) out.body = std::string(zo_contracts::text::trim_white_space(all.substr(feed + 1)));
  return out;
}

// A worker that cannot be started or a call that fails is recorded in review.model_review, and the
// function still succeeds. Errors from the prompts, the run log or the removal of the sheets are
// returned.
Result<void> model_review(const fs::path& root, const zo_contracts::Project& project, const DataRoot& data,
                          const cr::CreativeScript& script, const cr::ScriptFill& fill,
                          std::optional<std::int64_t> target_duration_us,
                          const std::vector<review_frames::CutFrames>& cuts, const fs::path& frames_folder,
                          cr::PlanReview& review, const zo_observability::RunLog* log) {
  remove_model_issues(review);
  auto started = start_model(root, log);
  if (!started) {
    review.model_review = std::move(started).error();
    return {};
  }
  cr::ModelReviewInfo info;
  info.provider = started->provider_name;
  info.model = started->model_name;

  // Both prompts are loaded before the first request, so a missing plan prompt shows up before the
  // cut calls have used tokens.
  const Prompt cuts_prompt = ZO_TRY(load_prompt(root, "cuts.md"));
  const Prompt semantic_prompt = ZO_TRY(load_prompt(root, "semantic.md"));
  info.prompt_version = cuts_prompt.version + "+" + semantic_prompt.version;

  const cr::PlanCatalog catalog = zo_search::catalog::build_catalog(project, data);
  const PromptContext context{catalog, script, fill, project.timeline.clips};
  const std::vector<const review_frames::CutFrames*> judged = judged_cuts(cuts);
  // Rounds up: at 4 cuts per call, 9 judged cuts would make 3 groups, the last with one cut. No
  // judged cuts make no groups.
  const std::size_t groups = (judged.size() + kCutsPerCall - 1) / kCutsPerCall;
  const ModelStep step{log};
  // The extra unit is the call on the whole plan.
  ZO_TRY(step.begin(groups + 1));

  Session session{*started->provider, started->provider_name, started->model_name};
  Gathered gathered;
  // The first failure ends the calls. Its unit is reported as failed, and the units after it are
  // not reported.
  for (std::size_t g = 0; g < groups && !gathered.failure; ++g) {
    // The min shortens the last group; subspan must not reach past the end.
    const std::span<const review_frames::CutFrames* const> group =
        std::span(judged).subspan(g * kCutsPerCall, std::min(kCutsPerCall, judged.size() - g * kCutsPerCall));
    ZO_TRY(step.unit_done(gathered.take(review_cut_group(session, cuts_prompt, context, data, group, frames_folder))));
  }
  // Skipped after a failed group; without judged cuts it is the only call.
  if (!gathered.failure)
    ZO_TRY(step.unit_done(gathered.take(review_whole_plan(session, semantic_prompt, context, target_duration_us))));

  // Runs after a failure too, so findings from the calls that answered are kept.
  add_findings(review, project.timeline.clips, gathered.found);
  // Must wait for the last call, since the requests name the sheets by reference.
  ZO_TRY(remove_sheets(frames_folder));
  sum_up(review, std::move(info), session, gathered);
  return {};
}

}  // namespace zo_workflows::review_model
