// The first-generation tool list: which tools a run offers, in which order, with which schemas.

#include "zo_creative_agent/first/tool_list.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zo_contracts/json/record.hpp"

namespace zo_creative_agent {
namespace {

namespace json = zo_contracts::json;
using zo_contracts::creative::CreativeBrief;
using zo_contracts::creative::CreativeScript;

// Joins the names in list order, so a missing, extra or moved tool shows up in a single string
// comparison.
std::string names(const json::Value& tools) {
  std::vector<std::string> out;
  for (const json::Value& t : tools.as_array()) out.push_back(t["name"].as_string());
  return fmt::format("{}", fmt::join(out, " "));
}

// The result points into `tools`, so it is valid only while that value lives unchanged. It is
// nullptr when no tool has the name.
const json::Value* tool(const json::Value& tools, std::string_view name) {
  for (const json::Value& t : tools.as_array())
    if (t["name"].as_string() == name) return &t;
  return nullptr;
}

// The two schemas differ only in their titles, which is enough to show if the script and fill
// schemas were swapped between the submit tools.
AgentOptions options() {
  AgentOptions o;
  o.script_schema = json::parse_value(R"({"type":"object","title":"script"})").value();
  o.fill_schema = json::parse_value(R"({"type":"object","title":"fill"})").value();
  return o;
}

// A first run gets all ten tools. One answered clarification takes away ask_user, leaving nine. A
// fixed script takes away list_styles, ask_user and submit_script, leaving seven.
TEST(ToolListTest, WhichToolsARunOffers) {
  CreativeBrief answered;
  answered.clarifications.push_back({"几分钟？", "两分钟"});
  struct Case {
    const char* name;
    CreativeBrief brief;
    std::optional<CreativeScript> fixed;
    std::string expected;
  };
  // The fill-only row passes a default CreativeScript: the presence of the script decides, not its
  // content. Its brief has no answers, so ask_user is missing there because of the script alone.
  const Case cases[] = {
      {"first run", CreativeBrief{}, std::nullopt,
       "list_catalog search_media get_window get_overview list_scene_groups get_story_guide list_styles ask_user "
       "submit_script submit_fill"},
      {"answers given", answered, std::nullopt,
       "list_catalog search_media get_window get_overview list_scene_groups get_story_guide list_styles submit_script "
       "submit_fill"},
      {"fill only", CreativeBrief{}, CreativeScript{},
       "list_catalog search_media get_window get_overview list_scene_groups get_story_guide submit_fill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tools = v1_tool_specs(options(), c.brief, c.fixed);
    EXPECT_EQ(names(tools), c.expected);
    for (const json::Value& t : tools.as_array()) {
      // A tool object has exactly its name, description and parameters. The assertion ends the
      // test at the first tool of another shape and prints that tool.
      ASSERT_EQ(t.as_object().size(), 3u) << json::write_value(t).value();
      EXPECT_FALSE(t["description"].as_string().empty());
    }
  }
}

TEST(ToolListTest, ToolObjects) {
  // An empty brief without a fixed script offers the full list, so each row below can find its
  // tool.
  json::Value tools = v1_tool_specs(options(), CreativeBrief{}, std::nullopt);
  struct Case {
    const char* name;
    std::string expected;
  };
  // The texts are compared whole, so any change to a description or schema must be repeated here.
  // Keys are written in ascending order whatever order they were given in: options() writes type
  // before title, and the submit tools are expected with title first. Parameters missing from
  // "required" are optional, such as kind in search_media and date in get_overview.
  const Case cases[] = {
      {"list_catalog",
       R"({"description":"列出全部已理解的素材，及每个素材的场景窗口（标识、区间、标题）。","name":"list_catalog","parameters":{"properties":{},"type":"object"}})"},
      {"search_media",
       R"({"description":"按画面描述搜索已理解的素材，返回候选窗口。","name":"search_media","parameters":{"properties":{"kind":{"enum":["video","image"],"type":"string"},"query":{"type":"string"}},"required":["query"],"type":"object"}})"},
      {"get_window",
       R"({"description":"查看某个窗口的详细描述、带编号的观察，以及与它重叠的画质问题。","name":"get_window","parameters":{"properties":{"asset_id":{"type":"string"},"window_id":{"type":"string"}},"required":["asset_id","window_id"],"type":"object"}})"},
      {"get_overview",
       R"({"description":"素材的行程概览：按拍摄日期和时段分组，每组给出天气、时间段、环境、人物的时长分布，读到的文字（路牌等），发生的事和高光窗口（含窗口位置）。先看整体；带 date（如 2026-10-28）可看这一天的完整内容和素材清单。","name":"get_overview","parameters":{"properties":{"date":{"type":"string"}},"type":"object"}})"},
      {"list_scene_groups",
       R"({"description":"场景组：同一地点、拍摄时间相连（间隔不超过 45 分钟）的素材归成一组，如一次日出、绕着一座桥拍的一组、一趟船。写脚本时按组来排故事：同一组的镜头要连着排；一组的内容必须按拍摄先后展示才合理时（由你判断，没有固定类型），在脚本里把它的 order 写成 time 并写 time_reason，其余默认 free。不带参数给每天的组数和最大的几组；带 date（如 2026-08-21）列出这一天的全部组，每组有组号、起止时间、地点（景点名或区域名）、素材和窗口数、总长和几个标题。组号可写进脚本每一段的 groups。","name":"list_scene_groups","parameters":{"properties":{"date":{"type":"string"},"min_assets":{"minimum":1,"type":"integer"}},"type":"object"}})"},
      {"get_story_guide",
       R"({"description":"读取一类场景的关注要点和本工程的辅助信息（拍摄时间、地点、人物分组覆盖、音量高点等）。","name":"get_story_guide","parameters":{"properties":{"kind":{"enum":["travel","daily","event"],"type":"string"}},"required":["kind"],"type":"object"}})"},
      {"list_styles",
       R"({"description":"列出可选的剪辑风格（镜头长短、覆盖和有人比例的要求，及选片倾向）。提交脚本前调用，按用户需求选一个。","name":"list_styles","parameters":{"properties":{},"type":"object"}})"},
      {"ask_user",
       R"({"description":"只在关键选择无法判断时向用户提问；调用后本次规划结束，等待用户回答。","name":"ask_user","parameters":{"properties":{"questions":{"items":{"type":"string"},"maxItems":3,"minItems":1,"type":"array"}},"required":["questions"],"type":"object"}})"},
      {"submit_script",
       R"({"description":"提交脚本（故事结构，不是镜头清单）。","name":"submit_script","parameters":{"title":"script","type":"object"}})"},
      {"submit_fill",
       R"({"description":"提交若干段的候选镜头、推荐项与缺口。","name":"submit_fill","parameters":{"title":"fill","type":"object"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value* t = tool(tools, c.name);
    // Guards the dereference below. It ends the whole test, so the rows after a missing tool are
    // not compared.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(json::write_value(*t).value(), c.expected);
  }
}

}  // namespace
}  // namespace zo_creative_agent
