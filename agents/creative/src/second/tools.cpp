/*
 * Wraps the planner's operations as tools of one shape: a name, a parameter schema and a call on
 * the Planner that is passed in. What these calls keep for later, such as the questions or a
 * completed fill, is stored on that Planner. Some tools give nullopt instead of a schema when the
 * input rules them out, for instance submit_script when the script is fixed. The registry built at
 * the end holds one instance of each tool, under a key that can differ from the tool's name.
 */
#include "zo_creative_agent/second/tools.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_agent/overview_tools.hpp"
#include "zo_creative_agent/questions.hpp"
#include "zo_creative_agent/scene_groups.hpp"
#include "zo_creative_agent/schemas.hpp"
#include "zo_creative_agent/search_tools.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_agent/window_tools.hpp"

namespace zo_creative_agent::second {

using zo_contracts::Result;

namespace {

using schema::array_of;
using schema::typed;

// With a script already given in the input there is no style to pick, nothing to ask and no script
// to submit, so the three tools for those steps give no schema.
bool has_fixed_script(const Planner& agent) { return agent.input.fixed_script.has_value(); }

// A submission's result; a complete fill that comes with it becomes the run's completed fill.
Result<json::Value> take_submitted(Planner& agent, Result<Submitted> submitted) {
  // A refused submission leaves before completed_fill is assigned, so a fill stored by an earlier
  // call is not overwritten here.
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  if (submitted->complete) agent.completed_fill = std::move(*submitted->complete);
  // The move is spelled out because a member of a local object is not moved implicitly on return;
  // without it the JSON would be copied.
  return std::move(submitted->result);
}

}  // namespace

namespace tools {

std::string_view GetOverview::name() const { return "get_overview"; }
std::optional<json::Value> GetOverview::parameters(const Planner&) const {
  return schema::parameters::get_overview();
}
Result<json::Value> GetOverview::call(Planner& agent, json::Value arguments) const {
  json::Value out = ZO_TRY(get_overview(agent.tools, arguments));
  // The totals are computed from the catalog alone, so the arguments shape the rest of the answer
  // but not this part.
  out.set("totals", second::overview(agent.tools.catalog));
  return out;
}

std::string_view ListSceneGroups::name() const { return "list_scene_groups"; }
std::optional<json::Value> ListSceneGroups::parameters(const Planner&) const {
  return schema::parameters::list_scene_groups();
}
Result<json::Value> ListSceneGroups::call(Planner& agent, json::Value arguments) const {
  // The cue step is read at the moment of the call, so the answer follows the planner's current
  // state.
  return zo_creative_agent::list_scene_groups(agent.tools.catalog, arguments, agent.cue_step());
}

std::string_view GetStoryGuide::name() const { return "get_story_guide"; }
std::optional<json::Value> GetStoryGuide::parameters(const Planner&) const {
  return schema::parameters::get_story_guide();
}
Result<json::Value> GetStoryGuide::call(Planner& agent, json::Value arguments) const {
  return agent.get_story_guide(arguments);
}

std::string_view ListStyles::name() const { return "list_styles"; }
std::optional<json::Value> ListStyles::parameters(const Planner& agent) const {
  if (has_fixed_script(agent)) return std::nullopt;
  // An empty property set means a tool that takes no arguments, which is different from the
  // nullopt above.
  return schema::object_of(json::Value::object());
}
Result<json::Value> ListStyles::call(Planner& agent, json::Value) const { return agent.list_styles(); }

std::string_view AskUser::name() const { return "ask_user"; }
std::optional<json::Value> AskUser::parameters(const Planner& agent) const {
  // One clarification in the brief is enough to withhold the schema, even when no script is fixed.
  if (has_fixed_script(agent) || !agent.input.brief.clarifications.empty()) return std::nullopt;
  return schema::parameters::ask_user();
}
Result<json::Value> AskUser::call(Planner& agent, json::Value arguments) const {
  // The questions are replaced only if the arguments parse; on an error the earlier value stays.
  // The reply merely confirms, so the planner's field is where to read them.
  agent.questions = ZO_TRY(ask_user_questions(arguments));
  return json::object_of({{"accepted", true}});
}

std::string_view SubmitScript::name() const { return "submit_script"; }
std::optional<json::Value> SubmitScript::parameters(const Planner& agent) const {
  if (has_fixed_script(agent)) return std::nullopt;
  // Like the fill schema, this one comes from the planner's options and can therefore differ
  // between planners.
  return agent.options.script_schema;
}
Result<json::Value> SubmitScript::call(Planner& agent, json::Value arguments) const {
  return take_submitted(agent, agent.submit_script(arguments));
}

std::string_view ReviseBeats::name() const { return "revise_beats"; }
std::optional<json::Value> ReviseBeats::parameters(const Planner&) const {
  json::Value needs = array_of(typed("string"));
  // The minimum has to be set before the array is moved into the beat properties below.
  needs.set("minItems", json::Value(1));
  const json::Value beat_properties = json::object_of({{"id", typed("string")},
                                                      {"order_basis", typed("string")},
                                                      {"purpose", typed("string")},
                                                      {"reason", typed("string")},
                                                      {"visual_needs", std::move(needs)}});
  // order_basis is the one property left out of the required list, so a beat may omit it.
  json::Value beats = array_of(schema::object_of(beat_properties, {"id", "purpose", "visual_needs", "reason"}));
  beats.set("minItems", json::Value(1));
  return schema::object_of(json::object_of({{"beats", std::move(beats)}}), {"beats"});
}
Result<json::Value> ReviseBeats::call(Planner& agent, json::Value arguments) const {
  // The result is handed back as it is; unlike the two submit tools, this one does not go through
  // take_submitted.
  return agent.revise_beats(arguments);
}

std::string_view SearchMedia::name() const { return "search_media"; }
std::optional<json::Value> SearchMedia::parameters(const Planner&) const {
  return schema::parameters::search_media();
}
Result<json::Value> SearchMedia::call(Planner& agent, json::Value arguments) const {
  return search_media(agent.tools, arguments);
}

std::string_view GetWindow::name() const { return "get_window"; }
std::optional<json::Value> GetWindow::parameters(const Planner&) const {
  return schema::parameters::get_window();
}
Result<json::Value> GetWindow::call(Planner& agent, json::Value arguments) const {
  return get_window(agent.tools, arguments);
}

std::string_view SubmitFill::name() const { return "submit_fill"; }
std::optional<json::Value> SubmitFill::parameters(const Planner& agent) const { return agent.options.fill_schema; }
Result<json::Value> SubmitFill::call(Planner& agent, json::Value arguments) const {
  return take_submitted(agent, agent.submit_fill(arguments));
}

}  // namespace tools

// Registration stops at the first key that fails, and its error is returned instead of a partly
// filled registry. Keys with @v2 belong to tools whose name() has no suffix: submit_fill is
// registered as submit_fill@v2.
Result<PlannerRegistry> tool_registry() {
  PlannerRegistry registry;
  auto add = [&registry](std::string key, std::unique_ptr<PlannerTool> tool) {
    return zo_agent_runtime::tool::register_(registry, std::move(key), std::move(tool));
  };
  ZO_TRY(add("get_overview@v2", std::make_unique<tools::GetOverview>()));
  ZO_TRY(add("list_scene_groups", std::make_unique<tools::ListSceneGroups>()));
  ZO_TRY(add("get_story_guide", std::make_unique<tools::GetStoryGuide>()));
  ZO_TRY(add("list_styles@v2", std::make_unique<tools::ListStyles>()));
  ZO_TRY(add("ask_user", std::make_unique<tools::AskUser>()));
  ZO_TRY(add("submit_script@v2", std::make_unique<tools::SubmitScript>()));
  ZO_TRY(add("revise_beats@v2", std::make_unique<tools::ReviseBeats>()));
  ZO_TRY(add("search_media", std::make_unique<tools::SearchMedia>()));
  ZO_TRY(add("get_window", std::make_unique<tools::GetWindow>()));
  ZO_TRY(add("submit_fill@v2", std::make_unique<tools::SubmitFill>()));
  return registry;
}

}  // namespace zo_creative_agent::second
