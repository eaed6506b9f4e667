// The local window model: the readiness verdict of a "status" answer, settled once per model, and
// one "visual" request per window through a provider worker of its own.

#include <gtest/gtest.h>

#include "visual_fixture.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_understanding_agent/visual_model.hpp"

namespace zo_understanding_agent_visual_test {
namespace {

using zo_understanding_agent::visual::check_status;
using zo_understanding_agent::visual::LocalWindowModel;

TEST(WindowModel, StatusVerdict) {
  // Rows that use this text differ only in what follows it. The wanted model stands second in the
  // list, so looking at the first entry alone would fail the "ok" rows.
  const std::string configured = R"("settings": {"provider": "$P", "model": "m"}, "models": [{"id": "x"}, {"id": "m"}])";
  struct Row {
    std::string provider, status, expected;
  };
  // The failing rows each hold a near miss. Settings that name another model, or none, fail even
  // though "m" is listed, and a model list that is an object counts as lacking the model. The
  // string "true" is no API key, and the sign-in fields of other providers do not make up for it.
  // The reverse holds as well: an API key helps neither "claude-code" nor "openai-codex". Provider
  // names are compared exactly, so "claude-code " with a trailing space is asked for a key.
  for (const Row& r : std::vector<Row>{
           {"p", configured + R"(, "has_api_key": true)", "ok"},
           {"p", R"("settings": {"provider": "p", "model": "x"}, "models": [{"id": "m"}], "has_api_key": true)",
            "configuration 请先配置所选视觉模型"},
           {"p", R"("settings": {"provider": "p"}, "models": [{"id": "m"}], "has_api_key": true)",
            "configuration 请先配置所选视觉模型"},
           {"p", R"("settings": {"provider": "p", "model": "m"}, "models": [{"id": "x"}], "has_api_key": true)",
            "configuration 所选模型不支持图像输入或已不可用"},
           {"p", R"("settings": {"provider": "p", "model": "m"}, "models": {"id": "m"}, "has_api_key": true)",
            "configuration 所选模型不支持图像输入或已不可用"},
           {"p", configured + R"(, "has_api_key": "true", "authenticated": true, "claude_code": {"installed": true, "logged_in": true})",
            "auth 请先配置模型 API key"},
           {"claude-code", configured + R"(, "claude_code": {"installed": false, "logged_in": true}, "has_api_key": true)",
            "claude-code-missing 未找到本机 claude 程序，请先安装 Claude Code"},
           {"claude-code", configured + R"(, "claude_code": {"installed": true, "logged_in": null})",
            "claude-code-login-required 请先在终端运行 claude auth login 登录 Claude 订阅"},
           {"claude-code", configured + R"(, "claude_code": {"installed": true, "logged_in": true})", "ok"},
           {"claude-code ", configured + R"(, "claude_code": {"installed": true, "logged_in": true})",
            "auth 请先配置模型 API key"},
           {"openai-codex", configured + R"(, "authenticated": false, "has_api_key": true)", "auth 请先登录 ChatGPT"},
           {"openai-codex", configured + R"(, "authenticated": true)", "ok"},
       }) {
    SCOPED_TRACE(r.provider + " " + r.status);
    // Rows hold only the members of the answer; the braces make it an object.
    std::string text = "{" + r.status + "}";
    // Searches from the start after each replacement, which ends because no provider in the table
    // contains "$P".
    for (std::size_t at; (at = text.find("$P")) != std::string::npos;) text.replace(at, 2, r.provider);
    auto verdict = check_status(*json::parse_value(text), r.provider, "m");
    EXPECT_EQ(verdict ? "ok" : error_text(verdict.error()), r.expected);
  }
}

// The provider is fixed to the one the scenarios report as configured; only the model varies
// between calls.
zo_contracts::visual::VisualOptions options(const std::string& model = "m") {
  zo_contracts::visual::VisualOptions o;
  o.provider = "p";
  o.model = model;
  return o;
}

// One member of a scenario, without the outer braces, so that a test can join further members to
// it.
constexpr const char* kReady =
    R"("status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"},
       "models": [{"id": "m"}], "has_api_key": true}}]})";

TEST(WindowModel, FailedCheckIsKeptForEveryCall) {
  // The worker reports another model as configured, so the check must fail. There is no "visual"
  // entry, since describe() has to stop before sending one.
  zo_test::WorkerRoot worker(
      R"({"status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "other"}}}]}})");
  LocalWindowModel model("sys", worker.path(), options());
  const std::string expected = "configuration 请先配置所选视觉模型";
  // Called without ready() first, to show that describe() runs the check itself. ready() then has
  // to give the same error from what was kept.
  auto first = model.describe(options(), {});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(error_text(first.error()), expected);
  auto again = model.ready();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_text(again.error()), expected);
  auto lines = worker.request_lines();
  // The request log is the proof: a repeated check would have added a second line.
  ASSERT_EQ(lines.size(), 1u) << "one check, no second worker";
  EXPECT_EQ((*json::parse_value(lines[0]))["op"], json::Value("status"));
}

TEST(WindowModel, WindowSentWithContextAndPrompt) {
  zo_test::WorkerRoot worker(std::string("{") + kReady + R"(, "visual": {"steps": [{"send":
      {"id": "$id", "event": "visual_result", "reply": {"title": "t", "extra": [1]}}}]}})");
  // The line break and the non-ASCII text show that the prompt survives the trip through a
  // one-line JSON request.
  LocalWindowModel model("系统\n提示", worker.path(), options());
  ASSERT_TRUE(model.ready().has_value());
  zo_contracts::visual::VisualContext context;
  context.asset_id = "a1";
  context.window_id = "window-000000";
  // The model differs from the "m" given at construction. The request must carry the options of
  // this call, and the check already settled is not repeated for "n".
  auto reply = model.describe(options("n"), context);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  // The whole event comes back unchanged, with the "extra" member that no type here knows.
  EXPECT_EQ((*reply)["reply"], *json::parse_value(R"({"title": "t", "extra": [1]})"));
  EXPECT_EQ((*reply)["event"], json::Value("visual_result"));

  auto lines = worker.request_lines();
  // The first line is the status check made by ready(), the second the window.
  ASSERT_EQ(lines.size(), 2u);
  json::Value sent = *json::parse_value(lines[1]);
  // These two are left out because the test does not set their values. Everything else is compared
  // as a whole, so an unexpected extra field fails too.
  for (const char* key : {"id", "protocol"}) sent.erase(key);
  json::Value expected = *json::parse_value(R"({"op": "visual", "provider": "p", "model": "n", "system": "系统\n提示"})");
  expected.set("context", *zo_contracts::to_json_value(context));
  EXPECT_EQ(sent, expected);
}

TEST(WindowModel, RefusingModelStartsNoWorker) {
  // No worker folder is set up here or passed in, so the error given is all that describe() can
  // answer with. It comes back unchanged.
  auto model = LocalWindowModel::refusing(zo_contracts::ToolError("model_not_allowed", "本地分析不调用模型"));
  auto r = model->describe(options(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "model_not_allowed 本地分析不调用模型");
  EXPECT_FALSE(model->ready().has_value());
}

}  // namespace
}  // namespace zo_understanding_agent_visual_test
