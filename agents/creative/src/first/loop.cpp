/*
 * Runs the conversation between the model and the tools until there is an outcome. Loop::run sends
 * the messages, then passes each requested call to handle_call, which checks that the tool was
 * offered, lets dispatch route it and records the answer. Tools leave their results in the Loop
 * (questions, completed_fill, refusals), and run reads these once all calls of the turn are done.
 * It ends with questions for the user, a finished plan or an error: a failed model call, too many
 * refused turns, no turns left or repeated replies without a call.
 */
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "zo_agent_runtime/messages.hpp"
#include "zo_basics/clock.hpp"
#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_creative_agent/first/loop_state.hpp"
#include "zo_creative_agent/first/tool_list.hpp"
#include "zo_creative_agent/overview_tools.hpp"
#include "zo_creative_agent/questions.hpp"
#include "zo_creative_agent/refusal_notes.hpp"
#include "zo_creative_agent/scene_groups.hpp"
#include "zo_creative_agent/search_tools.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_agent/window_tools.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
using zo_contracts::Result;
using zo_contracts::ToolError;
namespace runtime = zo_agent_runtime::model;

namespace {

constexpr std::string_view kHurry =
    "只剩最后两轮：请不要再查询，现在就提交（还没提交脚本就调用 submit_script，否则用 submit_fill "
    "一次提交所有剩下的段）。";

using Clock = std::chrono::steady_clock;

std::string compact(const json::Value& v) { return json::write_value(v).value_or(std::string("null")); }

// A value that is not an object gives a default Value, so lookups can be nested and one type check
// at the end covers the steps before it.
json::Value member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return json::Value();
  return v[key];
}

// Into the transcript first, then into the conversation.
void append_both(std::vector<json::Value>& transcript, std::vector<json::Value>& messages, json::Value message) {
  // Copied here and moved below; in the other order the transcript would get a moved-from value.
  transcript.push_back(message);
  messages.push_back(std::move(message));
}

std::string refusal_summary(const Loop& loop, std::string_view head) {
  if (loop.refusals.empty()) return std::string(head);
  return fmt::format("{}。最后几次被退回的原因：\n- {}", head, zo_creative_tools::join(loop.refusals, "\n- "));
}

constexpr std::string_view kCatalogNote =
    "每份素材给出拍摄时间、位置、画面里读到的地名文字、人物，以及各窗口的标题（窗口标题写的是该窗口的主要事件）；"
    "窗口已判断出景别（shot_size）、运镜（camera）时一并列出。整体情况先看 get_overview，细节用 get_window。";

// The answer of "list_catalog": per asset its facts and windows, the judged ones only where known.
struct CatalogWindowEntry {
  std::string id;
  zo_contracts::analysis::TimeRange range;
  std::string title;
  std::optional<zo_contracts::visual::ShotSize> shot_size;
  std::optional<zo_contracts::visual::CameraMove> camera;
};
ZO_RECORD(CatalogWindowEntry, ZO_F(id), ZO_F(range), ZO_F(title), ZO_F(shot_size).skip(), ZO_F(camera).skip())
ZO_RECORD_DEFINE(CatalogWindowEntry)

struct CatalogPeople {
  std::vector<std::string> groups;
  zo_contracts::visual::PeoplePresence presence = zo_contracts::visual::PeoplePresence::unknown;
};
ZO_RECORD(CatalogPeople, ZO_F(groups), ZO_F(presence))
ZO_RECORD_DEFINE(CatalogPeople)

struct CatalogAssetEntry {
  std::string asset_id;
  std::string name;
  zo_contracts::MediaKind kind = zo_contracts::MediaKind::video;
  std::int64_t duration_us = 0;
  std::vector<CatalogWindowEntry> windows;
  std::optional<cr::AspectChoice> orientation;
  std::optional<double> fps;
  std::optional<std::string> at;
  std::optional<std::pair<std::optional<double>, std::optional<double>>> gps;  // a non-finite part as null
  std::vector<std::string> place_text;
  std::optional<CatalogPeople> people;  // when the presence is known or groups were found
};
ZO_RECORD(CatalogAssetEntry, ZO_F(asset_id), ZO_F(name), ZO_F(kind), ZO_F(duration_us), ZO_F(windows),
          ZO_F(orientation).skip(), ZO_F(fps).skip(), ZO_F(at).skip(), ZO_F(gps).skip(), ZO_F(place_text).skip(),
          ZO_F(people).skip())
ZO_RECORD_DEFINE(CatalogAssetEntry)

struct CatalogMissingEntry {
  std::string asset_id, name, reason;
};
ZO_RECORD(CatalogMissingEntry, ZO_F(asset_id), ZO_F(name), ZO_F(reason))
ZO_RECORD_DEFINE(CatalogMissingEntry)

struct CatalogAnswer {
  std::vector<CatalogAssetEntry> assets;
  std::vector<CatalogMissingEntry> missing;
  std::string note{kCatalogNote};
};
ZO_RECORD(CatalogAnswer, ZO_F(assets), ZO_F(missing), ZO_F(note))
ZO_RECORD_DEFINE(CatalogAnswer)

json::Value list_catalog(const cr::PlanCatalog& catalog) {
  CatalogAnswer out;
  for (const auto& a : catalog.assets) {
    // This reference holds only until the next emplace_back on out.assets, so each entry is filled
    // completely before the next one is added. The window entries below follow the same rule.
    CatalogAssetEntry& o = out.assets.emplace_back();
    o.asset_id = a.asset_id;
    o.name = a.name;
    o.kind = a.kind;
    o.duration_us = a.duration_us;
    for (const auto& w : a.windows) {
      CatalogWindowEntry& wo = o.windows.emplace_back();
      wo.id = w.id;
      wo.range = w.range;
      wo.title = w.title;
      // An unknown judgement stays unset instead of being reported as a value.
      if (w.scene.shot_size != zo_contracts::visual::ShotSize::unknown) wo.shot_size = w.scene.shot_size;
      if (w.scene.camera != zo_contracts::visual::CameraMove::unknown) wo.camera = w.scene.camera;
    }
    o.orientation = a.orientation;
    o.fps = a.fps;
    o.at = a.at;
    if (a.gps) o.gps = std::pair(std::optional(a.gps->first), std::optional(a.gps->second));
    o.place_text = a.place_text;
    if (a.presence != zo_contracts::visual::PeoplePresence::unknown || !a.person_groups.empty())
      o.people = CatalogPeople{a.person_groups, a.presence};
  }
  for (const auto& m : catalog.missing) out.missing.push_back({m.asset_id, m.name, m.reason});
  return json::value_of(out);
}

constexpr std::string_view kHowToUseStyles =
    "按用户的需求选一个最贴合的风格，在 submit_script 的 style 里写出 id、选它的理由和 params（原样照抄；"
    "确有必要微调时改数字，并在 adjustment 里写明原因）。镜头位的数量由 params 决定：目标时长除以 "
    "shot_target_us 约等于这一段的镜头位数。";

json::Value list_styles(Loop& loop) {
  loop.styles_listed = true;
  return styles_answer(loop.tools.styles, kHowToUseStyles);
}

Result<json::Value> get_story_guide(Loop& loop, const json::Value& arguments) {
  const json::Value kind_arg = member(arguments, "kind");
  // Stays empty when the argument is absent, is not a string or names no known kind; all three get
  // the same error.
  std::optional<cr::StoryKind> kind;
  if (kind_arg.is_string()) kind = zo_creative_tools::StoryKindExt::parse(kind_arg.as_string());
  if (!kind) return std::unexpected(ToolError("invalid_kind", "kind 只能是 travel、daily 或 event"));
  // guides_read may already hold the guide that the run started with. It is passed on here and is
  // read again for the guide versions of a finished plan.
  return read_story_guide(loop.tools.guide_source, *kind, loop.guides_read);
}

// Gives no step unless there is music and the plan follows its cues, so scene groups are listed
// without a step in those cases.
std::optional<std::int64_t> cue_step(const cr::CreativeBrief& brief) {
  if (!brief.bgm || !brief.bgm->plan_on_cues) return std::nullopt;
  return zo_bgm::cue_step_us(*brief.bgm);
}

Result<json::Value> dispatch(Loop& loop, std::string_view name, const json::Value& arguments) {
  if (name == "list_catalog") return list_catalog(loop.tools.catalog);
  if (name == "search_media") return search_media(loop.tools, arguments);
  if (name == "get_window") {
    auto r = get_window(loop.tools, arguments);
    // Only a successful look counts. The ids come from the answer, not from the arguments, and
    // submit_fill later refuses candidates whose window is not in this set.
    if (r) {
      const json::Value asset = member(*r, "asset_id");
      const json::Value window = member(member(*r, "window"), "id");
      if (asset.is_string() && window.is_string()) loop.looked_at.emplace(asset.as_string(), window.as_string());
    }
    return r;
  }
  if (name == "get_overview") return get_overview(loop.tools, arguments);
  if (name == "list_scene_groups")
    return zo_creative_agent::list_scene_groups(loop.tools.catalog, arguments, cue_step(loop.input.brief));
  if (name == "get_story_guide") return get_story_guide(loop, arguments);
  if (name == "list_styles") return list_styles(loop);
  if (name == "ask_user") {
    auto questions = ask_user_questions(arguments);
    if (!questions) return std::unexpected(std::move(questions.error()));
    // Only stored here. The turn's other calls still run, and Loop::run hands the questions out
    // afterwards.
    loop.questions = std::move(*questions);
    return json::object_of({{"accepted", true}});
  }
  if (name == "submit_script") return submit_script(loop, arguments);
  if (name == "submit_fill") return submit_fill(loop, arguments);
  return std::unexpected(ToolError("unknown_tool", fmt::format("没有这个工具：{}", name)));
}

// Compares with the list sent to the model this turn. A tool that dispatch knows but that was not
// offered is refused as unknown.
bool offered(const json::Value& tools, std::string_view name) {
  if (!tools.is_array()) return false;
  for (const auto& t : tools.as_array()) {
    const json::Value n = member(t, "name");
    if (n.is_string() && n.as_string() == name) return true;
  }
  return false;
}

// Separates submissions from lookups: a failed lookup is answered with its error but does not
// count towards the refusal limit.
bool is_submission(std::string_view name) {
  return name == "submit_script" || name == "submit_fill" || name == "revise_beats";
}

void handle_call(Loop& loop, const json::Value& tools, const json::Value& call, std::vector<json::Value>& transcript,
                 std::vector<json::Value>& messages) {
  const auto start = Clock::now();
  const json::Value name_value = member(call, "name");
  const std::string name = name_value.is_string() ? name_value.as_string() : std::string();
  const json::Value arguments = member(call, "arguments");

  Result<json::Value> result = [&]() -> Result<json::Value> {
    // Bad arguments are answered before the tool name is looked at, and nothing is dispatched for
    // them.
    if (member(call, "arguments_error").is_string())
      return std::unexpected(ToolError("invalid_arguments", "工具参数不是有效的 JSON"));
    if (!offered(tools, name)) return std::unexpected(ToolError("unknown_tool", fmt::format("没有这个工具：{}", name)));
    return dispatch(loop, name, arguments);
  }();
  // Noted for failed lookups too, because the entry function combines this record with the final
  // error if the run fails.
  if (!result) loop.tools.resource_failure->note(name, result.error());

  if (is_submission(name)) {
    if (!result) {
      note_refusal(loop.refusals, name, result.error().message);
      // A flag and not a counter, so several refused submissions in one turn count as one refusal.
      loop.turn_refused = true;
    }
    if (name == "submit_script") {
      // Holds the latest refused script with its reason until a script is accepted; the entry
      // function returns it as the draft.
      if (result) loop.refused_script.reset();
      else loop.refused_script = RefusedScript{arguments, result.error().message};
    }
  }

  // Each call gets an answer under its own id, even when it failed, since chat models expect a
  // result for every tool call they made. The last argument marks the answer as an error.
  json::Value message = runtime::tool_message(runtime::call_id(call), name,
                                              result ? compact(*result) : result.error().message, !result.has_value());
  // The duration goes into the transcript entry only; the model sees the message without it.
  json::Value entry = message;
  entry.set("ms", json::Value(zo_basics::elapsed_ms(start)));
  transcript.push_back(std::move(entry));
  messages.push_back(std::move(message));
}

}  // namespace

Result<AgentOutcome> Loop::run(const AgentOptions& options, zo_agent_runtime::model::ChatModel& model,
                               std::vector<json::Value>& transcript, std::vector<json::Value>& messages) {
  while (turn < options.max_turns) {
    model.doing(script ? "助手挑选镜头" : "助手构思脚本");
    const json::Value tools = v1_tool_specs(options, input.brief, input.fixed_script);
    // With max_turns at 8 this is sent when turn is 6, leaving the replies of turns 6 and 7. Runs
    // of fewer than 6 turns get no such message.
    if (options.max_turns >= 6 && turn + 2 == options.max_turns)
      append_both(transcript, messages, runtime::user_message(std::string(kHurry)));

    const auto start = Clock::now();
    auto reply = model.chat(runtime::chat_request(options.provider, options.model, options.system,
                                                  json::Array(messages.begin(), messages.end()), tools.as_array()));
    // A failed model call ends the run at once with the model's own error; there is no retry here.
    if (!reply) return std::unexpected(std::move(reply.error()));

    transcript.push_back(json::object_of({{"model_ms", zo_basics::elapsed_ms(start)},
                                          {"role", "assistant"},
                                          {"text", member(*reply, "text")},
                                          {"tool_calls", member(*reply, "tool_calls")},
                                          {"turn", turn},
                                          {"usage", member(*reply, "usage")}}));
    // Has to be in the conversation before the calls are handled, because the tool answers that
    // follow refer to the call ids in this message.
    messages.push_back(runtime::assistant_message(runtime::reply_member(*reply, "message")));
    ++turn;

    const json::Value calls = member(*reply, "tool_calls");
    if (!calls.is_array() || calls.as_array().empty()) {
      // A reply without calls is forgiven once per run. The reminder does not give the turn back,
      // as turn has already been raised, and the second such reply ends the run.
      if (!nudge_available) return std::unexpected(ToolError("agent_incomplete", "助手没有提交方案"));
      nudge_available = false;
      append_both(transcript, messages,
                  runtime::user_message(
                      fmt::format("请调用 {} 继续，不要只回复文字。", script ? "submit_fill" : "submit_script")));
      continue;
    }

    // These three describe a single turn. Without the reset of turn_refused, one refusal would be
    // counted again in every later turn.
    questions.reset();
    completed_fill.reset();
    turn_refused = false;
    for (const auto& call : calls.as_array()) handle_call(*this, tools, call, transcript, messages);

    // Questions come first: if the same turn also completed the fill, the user is still asked.
    if (questions) return AgentOutcome(Questions{*questions});
    // Copies the script and fill, so the Loop still holds the script when the entry function
    // reports progress.
    if (script && completed_fill)
      return AgentOutcome(Finished{*script, *completed_fill, guide_versions(guides_read, script->story_kind)});
    if (turn_refused) ++refusal_count;
    // The limit itself is still allowed: with max_refusals at 3, the fourth refused turn ends the
    // run. A turn that had a refusal but also completed the fill has already returned above.
    if (refusal_count > options.max_refusals)
      return std::unexpected(ToolError("agent_invalid_plan", refusal_summary(*this, "助手多次提交了无效方案")));
  }
  return std::unexpected(ToolError("agent_incomplete", refusal_summary(*this, "助手在限定轮数内没有提交方案")));
}

}  // namespace zo_creative_agent
