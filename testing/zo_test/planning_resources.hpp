#pragma once
// Test support for whole planning runs: a small but real resources folder (the planning skill
// "creative-planning" v2 as files, the creative system prompts, the contract file with the script
// and fill definitions, one style), the plan a scripted chat model submits for a few beats, and
// that model's answers as a fake provider worker scenario.
//
// Typical use, with `root` the data root (or the process-wide resources folder):
//   write_planning_resources(root);
//   const auto beats = zo_test::planning::two_beats();
//   write_planning_worker(root, planning_scenario(planning_turns(beats)));
// The search handed to the run must answer each beat's need with its window (BeatSearch does).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_search/service.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/files.hpp"

namespace zo_test::planning {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;

// The fragments of the skill by file stem: "loop.md" holds loop.*, and so on.
inline const std::map<std::string, std::map<std::string, std::string>>& planning_fragments() {
  static const std::map<std::string, std::map<std::string, std::string>> kFragments{
      {"loop",
       {{"idle_nudge", "请调用 {next}"},
        {"idle_give_up", "模型一直不调用工具"},
        {"bad_arguments", "参数不是合法的 JSON"},
        {"hurry", "回合快用完了，请尽快提交"},
        {"not_offered", "现在不能用 {name}"},
        {"not_offered_before_script", "先提交脚本，才能用 {name}"},
        {"not_offered_after_script", "脚本已经通过，不能再用 {name}"},
        {"gave_up_refused", "提交被拒绝的次数太多"},
        {"gave_up_turns", "回合用完了"},
        {"refusals", "{what}\n- {reasons}"}}},
      {"opening",
       {{"intent", "想做：{intent}。"},
        {"target", "目标 {seconds} 秒。"},
        {"kind", "类型：{label}（{key}）。"},
        {"aspect", "画幅：{label}。"},
        {"aspect_landscape", "横屏"},
        {"aspect_portrait", "竖屏"},
        {"audio_mode", "声音：{label}。"},
        {"audio_music_only", "只用音乐"},
        {"audio_live_with_bgm", "现场声加音乐"},
        {"audio_narration", "旁白"},
        {"external_allowed", "可以用外部素材。"},
        {"external_refused", "不用外部素材。"},
        {"clarifications", "补充说明："},
        {"clarification", "{question}：{answer}。"},
        {"feedback", "修改意见：{feedback}。"},
        {"history", "项目记录：{history}"},
        {"draft", "上次被拒绝的脚本：{script}，问题：{problems}。"},
        {"material", "素材 {available} 份，缺 {missing} 份。"},
        {"missing_item", "缺 {name}：{reason}。"},
        {"preset_guide", "指南：{guide}"},
        {"start", "开始吧。"},
        {"fixed_edited", "用户"},
        {"fixed_resumed", "上次"},
        {"fixed_script", "{who}定好的脚本：{script}，要填：{beats}。"},
        {"fixed_cut_plan", "镜头 {shot_min}–{shot_max} 秒：{beats}。"},
        {"fixed_cut_plan_beat", "{id} {seconds} 秒"},
        {"fixed_candidates", "\n候选镜头：{candidates}"},
        {"previous_script", "上一版脚本：{script}"},
        {"previous_picks", "上一版的镜头："},
        {"previous_pick", "{beat} {pick}"},
        {"previous_pick_none", "{beat} 没有镜头"}}},
      {"requirements",
       {{"earlier", "之前的要求："}, {"earlier_item", "{id} {text}"}, {"integrate", "请把要求都落实到脚本里。"}}},
      {"speed", {{"on", "可以变速 {fill_min}–{fill_max}，慢放 {slow_min}–{slow_max}（{fps} 帧以上）。"}}},
      {"tools",
       {{"get_overview@v2", "素材总览"},
        {"list_scene_groups", "场景组"},
        {"get_story_guide", "故事指南"},
        {"list_styles@v2", "剪辑风格"},
        {"ask_user", "问用户"},
        {"submit_script@v2", "提交脚本"},
        {"revise_beats@v2", "改写段落"},
        {"search_media", "搜索素材"},
        {"get_window", "看一个窗口"},
        {"submit_fill@v2", "提交镜头"}}},
  };
  return kFragments;
}

// The turn limit the planning skill gives a run ("turns"), its widest budget ("turns_max") and
// the refused script turns it tolerates ("script_refusals").
inline constexpr std::uint64_t kPlanningTurns = 20;
inline constexpr std::uint64_t kPlanningTurnsMax = 40;
inline constexpr std::uint64_t kScriptRefusals = 3;
// The version lines of the skill's prompt (the second generation's system prompt) and of the
// first generation's system prompt.
inline constexpr std::string_view kSkillPromptVersion = "plan-test-1";
inline constexpr std::string_view kSystemPromptVersion = "sys-test-1";

// Writes the planning resources under `folder`: skills/creative-planning/v2 (SKILL.md, one
// fragment file per stem, kinds/{travel,daily,event}.md), skills/styles/calm.md,
// prompts/creative/system.md with prompts/creative/kinds/*.md, and contracts/schema.json.
inline void write_planning_resources(const fs::path& folder) {
  const fs::path skill = folder / "skills" / "creative-planning" / "v2";
  std::string fragment_files;
  for (const auto& [stem, fragments] : planning_fragments()) {
    std::string text;
    for (const auto& [title, body] : fragments) text += "### " + title + "\n```text\n" + body + "\n```\n";
    write_text(skill / (stem + ".md"), text);
    fragment_files += (fragment_files.empty() ? "" : ", ") + stem + ".md";
  }
  std::string kind_files;
  for (const char* kind : {"travel", "daily", "event"}) {
    const std::string guide = std::string("<!-- version: guide-") + kind + " -->\n按时间顺序讲清一天的变化。\n";
    write_text(skill / "kinds" / (std::string(kind) + ".md"), guide);
    write_text(folder / "prompts" / "creative" / "kinds" / (std::string(kind) + ".md"), guide);
    kind_files += (kind_files.empty() ? "kinds/" : ", kinds/") + std::string(kind) + ".md";
  }
  write_text(skill / "SKILL.md",
             "---\nid: creative-planning\nversion: v2\ntier: core\nagent: planner\nphases:\n"
             "  - name: script\n"
             "    tools: [get_overview@v2, list_scene_groups, get_story_guide, list_styles@v2, ask_user, "
             "submit_script@v2, search_media, get_window]\n"
             "  - name: fill\n"
             "    tools: [get_overview@v2, list_scene_groups, get_story_guide, revise_beats@v2, search_media, "
             "get_window, submit_fill@v2, ask_user]\n"
             "limits: {turns: " + std::to_string(kPlanningTurns) + ", turns_max: " + std::to_string(kPlanningTurnsMax) +
                 ", script_refusals: " + std::to_string(kScriptRefusals) + "}\n"
             "fragments: [" + fragment_files + "]\nfiles: [" + kind_files + "]\n---\n"
             "<!-- version: " + std::string(kSkillPromptVersion) + " -->\n你是剪辑助手：先写脚本，再为每一段挑镜头。\n");
  write_text(folder / "skills" / "styles" / "calm.md",
             "---\nid: calm\nname: 舒缓\nwhen: 慢节奏的旅行\nshot_min_s: 1\nshot_max_s: 3\nshot_target_s: 2\n"
             "day_coverage_min: 0\npeople_share_min: 0\nasset_uses_max: 4\n---\n<!-- version: calm-1 -->\n镜头放慢。\n");
  write_text(folder / "prompts" / "creative" / "system.md",
             "<!-- version: " + std::string(kSystemPromptVersion) + " -->\n你是剪辑助手。\n");
  write_text(folder / "contracts" / "schema.json", R"({"definitions": {
  "CreativeScript": {"type": "object", "required": ["title", "beats"], "properties": {
    "title": {"type": "string"}, "cut_plan": {"$ref": "#/definitions/CutPlan"}, "story": {"type": "object"},
    "beats": {"type": "array", "items": {"$ref": "#/definitions/ScriptBeat"}}}},
  "ScriptBeat": {"type": "object", "required": ["id", "visual_needs", "target_duration_us", "feasibility"],
    "properties": {"id": {"type": "string"}, "visual_needs": {"type": "array", "items": {"type": "string"}},
                   "target_duration_us": {"type": "integer"}, "connects_to_previous": {"type": "object"},
                   "feasibility": {"type": "array", "items": {"type": "object"}}}},
  "CutPlan": {"type": "object", "required": ["duration_basis", "shot_min_us", "shot_max_us"],
    "properties": {"duration_basis": {"type": "string"}, "shot_min_us": {"type": "integer"},
                   "shot_max_us": {"type": "integer"}}},
  "ScriptFill": {"type": "object", "required": ["beats"], "properties": {
    "beats": {"type": "array", "items": {"$ref": "#/definitions/BeatFill"}}}},
  "BeatFill": {"type": "object", "required": ["beat_id"], "properties": {
    "beat_id": {"type": "string"}, "slot": {"type": "integer"}, "agent_recommended": {"type": "string"},
    "candidates": {"type": "array", "items": {"$ref": "#/definitions/BeatCandidate"}}}},
  "BeatCandidate": {"type": "object", "required": ["id", "asset_id", "window_id"], "properties": {
    "id": {"type": "string"}, "asset_id": {"type": "string"}, "window_id": {"type": "string"},
    "speed": {"type": "number"}, "manual": {"type": "boolean"}}}
}})");
}

// One beat of the scripted plan and the one shot that fills it: the beat lasts as long as the shot.
struct Beat {
  std::string id;
  std::string need;  // its one visual need: the text the planner searches
  std::string asset_id;
  std::string window_id;
  std::int64_t in_us = 0;
  std::int64_t out_us = 0;
};

// b1 "海边全景" on a1/w1 [0, 2 s) and b2 "日落" on a1/w2 [5 s, 7 s): a video "a1" of 10 s whose
// windows are w1 [0, 5 s) and w2 [5 s, 10 s).
inline std::vector<Beat> two_beats() {
  return {{"b1", "海边全景", "a1", "w1", 0, 2'000'000}, {"b2", "日落", "a1", "w2", 5'000'000, 7'000'000}};
}

// The script the model submits for these beats: travel, landscape, music only, the style "calm"
// as listed, no sources (the planner takes them from its search); a cut plan of 1–3 s shots whose
// basis is "target" when the brief has a target length, else "free".
inline cr::CreativeScript script_for(const std::vector<Beat>& beats, bool brief_has_target = false) {
  cr::CreativeScript s;
  s.title = "海边一日";
  s.theme = "放松";
  s.intent_assessment = "记录一天的海边";
  s.recommendation = "按时间顺序剪";
  cr::ScriptStyle style;
  style.id = "calm";
  style.reason = "海边适合慢节奏";
  style.params = {1'000'000, 3'000'000, 2'000'000, 0, 0, 4, std::nullopt, std::nullopt, std::nullopt};
  s.style = std::move(style);
  cr::CutPlan plan;
  plan.duration_basis = brief_has_target ? cr::DurationBasis::target : cr::DurationBasis::free;
  plan.shot_min_us = 1'000'000;
  plan.shot_max_us = 3'000'000;
  plan.reason = "轻快";
  for (const Beat& b : beats) {
    cr::ScriptBeat beat;
    beat.id = b.id;
    beat.role = "段落";
    beat.purpose = "交代" + b.need;
    beat.visual_needs = {b.need};
    beat.target_duration_us = b.out_us - b.in_us;
    beat.order_basis = "时间顺序";
    s.beats.push_back(std::move(beat));
    plan.beats.push_back({b.id, std::nullopt, std::nullopt});
  }
  s.cut_plan = std::move(plan);
  return s;
}

// The fill the model submits: slot 0 of each beat, one candidate "c<n>" (n from 1) recommended.
inline cr::ScriptFill fill_for(const std::vector<Beat>& beats) {
  cr::ScriptFill fill;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    cr::BeatCandidate c;
    c.id = "c" + std::to_string(i + 1);
    c.asset_id = beats[i].asset_id;
    c.window_id = beats[i].window_id;
    c.source_in_us = beats[i].in_us;
    c.source_out_us = beats[i].out_us;
    c.reason = "画面合适";
    cr::BeatFill f;
    f.beat_id = beats[i].id;
    f.recommended = c.id;
    f.candidates = {std::move(c)};
    fill.beats.push_back(std::move(f));
  }
  return fill;
}

template <class T>
json::Value value_of(const T& record) {
  auto v = json::to_value(record);
  return v ? std::move(*v) : json::Value();
}

// One tool call of a model turn.
struct Call {
  std::string name;
  json::Value arguments = json::Value::object();
};
using Turn = std::vector<Call>;

// The turns of a run that goes straight through: the story guide and the styles, the script,
// then the fill (accepted, it ends the run).
inline std::vector<Turn> planning_turns(const std::vector<Beat>& beats, bool brief_has_target = false) {
  json::Value kind = json::Value::object();
  kind.set("kind", json::Value("travel"));
  return {{{"get_story_guide", kind}, {"list_styles"}},
          {{"submit_script", value_of(script_for(beats, brief_has_target))}},
          {{"submit_fill", value_of(fill_for(beats))}}};
}

// The worker's answer to one chat request: a "chat_result" with the turn's tool calls (ids
// "t<turn>-<n>", both from 1) and a usage of kTurnTokensIn and kTurnTokensOut tokens.
inline constexpr std::uint64_t kTurnTokensIn = 100;
inline constexpr std::uint64_t kTurnTokensOut = 10;
inline json::Value chat_answer(std::size_t turn, const Turn& calls) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json::Value c = json::Value::object();
    c.set("id", json::Value("t" + std::to_string(turn) + "-" + std::to_string(i + 1)));
    c.set("name", json::Value(calls[i].name));
    c.set("arguments", calls[i].arguments);
    list.push(std::move(c));
  }
  json::Value message = json::Value::object();
  message.set("turn", json::Value(static_cast<std::uint64_t>(turn)));
  json::Value event = json::Value::object();
  event.set("id", json::Value("$id"));
  event.set("event", json::Value("chat_result"));
  event.set("text", json::Value(""));
  event.set("message", std::move(message));
  event.set("tool_calls", std::move(list));
  json::Value usage = json::Value::object();
  usage.set("input", json::Value(kTurnTokensIn));
  usage.set("output", json::Value(kTurnTokensOut));
  event.set("usage", std::move(usage));
  return event;
}

// The fake worker's scenario: "status" answers the configured provider and model; the n-th
// "chat" request is answered by turn n, and one more chat request ends the worker (exit 3), so a
// run that wants more turns than scripted fails at once instead of waiting.
inline std::string planning_scenario(const std::vector<Turn>& turns, std::string_view provider = "p",
                                     std::string_view model = "m") {
  auto send = [](json::Value event) {
    json::Value step = json::Value::object();
    step.set("send", std::move(event));
    json::Value steps = json::Value::array();
    steps.push(std::move(step));
    return steps;
  };
  json::Value settings = json::Value::object();
  settings.set("provider", json::Value(provider));
  settings.set("model", json::Value(model));
  json::Value status_event = json::Value::object();
  status_event.set("id", json::Value("$id"));
  status_event.set("event", json::Value("status"));
  status_event.set("settings", std::move(settings));
  json::Value status = json::Value::object();
  status.set("steps", send(std::move(status_event)));
  json::Value calls = json::Value::array();
  for (std::size_t i = 0; i < turns.size(); ++i) calls.push(send(chat_answer(i + 1, turns[i])));
  json::Value exit = json::Value::object();
  exit.set("exit", json::Value(3));
  json::Value last = json::Value::array();
  last.push(std::move(exit));
  calls.push(std::move(last));
  json::Value chat = json::Value::object();
  chat.set("calls", std::move(calls));
  json::Value scenario = json::Value::object();
  scenario.set("chat", std::move(chat));
  scenario.set("status", std::move(status));
  return json::write_value(scenario).value_or(std::string("{}"));
}

// Writes the fake provider worker and its scenario under `folder`/providers (ProviderProcess::start
// of `folder` runs it; it logs every request in providers/requests.log).
inline void write_planning_worker(const fs::path& folder, std::string_view scenario) {
  write_text(folder / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
  write_text(folder / "providers" / "scenario.json", scenario);
}

// Every chat request the worker received, in order.
inline std::vector<json::Value> chat_requests(const fs::path& folder) {
  std::vector<json::Value> out;
  const std::string log = read_text(folder / "providers" / "requests.log");
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t lf = log.find('\n', at);
    const std::string_view line = std::string_view(log).substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    at = lf == std::string::npos ? log.size() : lf + 1;
    auto v = json::parse_value(line);
    if (v && v->is_object() && (*v)["op"] == json::Value("chat")) out.push_back(std::move(*v));
  }
  return out;
}

// A search that answers each beat's need with the beat's window, and nothing else.
class BeatSearch final : public zo_search::SearchBackend {
 public:
  explicit BeatSearch(std::vector<Beat> beats) : beats_(std::move(beats)) {}
  zo_contracts::Result<zo_search::SearchResult> search(const fs::path&, const zo_contracts::Project&,
                                                       const zo_media::files::MediaFiles&, std::string_view query,
                                                       std::optional<zo_contracts::MediaKind>) override {
    zo_search::SearchResult out;
    for (const Beat& b : beats_)
      if (b.need == query) {
        zo_search::index::SearchHit hit;
        hit.window.asset_id = b.asset_id;
        hit.window.window_id = b.window_id;
        hit.score = 1;
        out.second.push_back(std::move(hit));
      }
    return out;
  }

 private:
  std::vector<Beat> beats_;
};

}  // namespace zo_test::planning
