// The first-generation planner's tools: names, descriptions and argument schemas.

#include "zo_creative_agent/first/tool_list.hpp"

#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_agent/schemas.hpp"

#include <string_view>

namespace zo_creative_agent {

namespace json = zo_contracts::json;

namespace {

// Wraps one tool as a JSON object with the three keys name, description and parameters; the schema
// is moved in.
json::Value tool(std::string_view name, std::string_view description, json::Value parameters) {
  json::Value v = json::object_of({{"name", json::Value(name)},
                                   {"description", json::Value(description)},
                                   {"parameters", std::move(parameters)}});
  return v;
}

// Besides describing the tool, this text teaches the model the grouping rules it needs when
// writing a script: shots of one group stay together, and order is "time" only with a time_reason.
constexpr std::string_view kSceneGroups =
    "场景组：同一地点、拍摄时间相连（间隔不超过 45 分钟）的素材归成一组，如一次日出、绕着一座桥拍的一组、一趟船。"
    "写脚本时按组来排故事：同一组的镜头要连着排；一组的内容必须按拍摄先后展示才合理时（由你判断，没有固定类型），"
    "在脚本里把它的 order 写成 time 并写 time_reason，其余默认 free。不带参数给每天的组数和最大的几组；带 date（如 "
    "2026-08-21）列出这一天的全部组，每组有组号、起止时间、地点（景点名或区域名）、素材和窗口数、总长和几个标题。"
    "组号可写进脚本每一段的 groups。";

}  // namespace

// Builds the tool list for one run. The lookup tools and submit_fill are offered in every case;
// the others depend on the fixed script and the brief.
json::Value v1_tool_specs(const AgentOptions& options, const zo_contracts::creative::CreativeBrief& brief,
                          const std::optional<zo_contracts::creative::CreativeScript>& fixed_script) {
  json::Value tools = json::Value::array();
  // An empty property object declares a tool that takes no arguments.
  tools.push(tool("list_catalog", "列出全部已理解的素材，及每个素材的场景窗口（标识、区间、标题）。",
                  schema::object_of(json::Value::object())));
  tools.push(tool("search_media", "按画面描述搜索已理解的素材，返回候选窗口。", schema::parameters::search_media()));
  tools.push(tool("get_window", "查看某个窗口的详细描述、带编号的观察，以及与它重叠的画质问题。",
                  schema::parameters::get_window()));
  tools.push(tool("get_overview",
                  "素材的行程概览：按拍摄日期和时段分组，每组给出天气、时间段、环境、人物的时长分布，读到的文字（路牌等），"
                  "发生的事和高光窗口（含窗口位置）。先看整体；带 date（如 2026-10-28）可看这一天的完整内容和素材清单。",
                  schema::parameters::get_overview()));
  tools.push(tool("list_scene_groups", kSceneGroups, schema::parameters::list_scene_groups()));
  tools.push(tool("get_story_guide",
                  "读取一类场景的关注要点和本工程的辅助信息（拍摄时间、地点、人物分组覆盖、音量高点等）。",
                  schema::parameters::get_story_guide()));
  // With a fixed script, the tools for choosing a style, asking the user and submitting a script
  // are withheld, so the model can only look things up and fill beats.
  if (!fixed_script) {
    tools.push(tool("list_styles",
                    "列出可选的剪辑风格（镜头长短、覆盖和有人比例的要求，及选片倾向）。提交脚本前调用，按用户需求选一个。",
                    schema::object_of(json::Value::object())));
    // Once the brief holds an answer the question tool disappears, which stops a run from ending
    // in a further round of questions.
    if (brief.clarifications.empty())
      tools.push(tool("ask_user", "只在关键选择无法判断时向用户提问；调用后本次规划结束，等待用户回答。",
                      schema::parameters::ask_user()));
    // The two submit schemas come from the options, so the caller decides the shape of scripts and
    // fills.
    tools.push(tool("submit_script", "提交脚本（故事结构，不是镜头清单）。", options.script_schema));
  }
  tools.push(tool("submit_fill", "提交若干段的候选镜头、推荐项与缺口。", options.fill_schema));
  return tools;
}

}  // namespace zo_creative_agent
