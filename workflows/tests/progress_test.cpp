// Progress reporting of model work: the reporter's chat passes through, its notes become the
// detail of its step; the quota sink sends a provider's readings to the run installed last.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/progress.hpp"

namespace {

namespace json = zo_contracts::json;
using zo_contracts::RunRecord;
using zo_contracts::StepState;
using zo_contracts::SubscriptionQuota;
using zo_workflows::models::ProgressReporter;
using zo_test::workflows::Studio;

// Stands in for the model provider: answers every chat with `reply` and keeps the requests.
class ScriptedModel final : public zo_agent_runtime::model::ChatModel {
 public:
  explicit ScriptedModel(zo_contracts::Result<json::Value> reply) : reply_(std::move(reply)) {}
  zo_contracts::Result<json::Value> chat(json::Value request) override {
    // The request is recorded before the reply is returned, so a scripted failure still leaves its
    // request behind.
    requests.push_back(std::move(request));
    return reply_;
  }
  // Public so that tests can check how many requests reached the model and that they arrived
  // unchanged.
  std::vector<json::Value> requests;

 private:
  // Returned by copy, so one model can answer any number of chats with the same reply or error.
  zo_contracts::Result<json::Value> reply_;
};

RunRecord record_of(const Studio& s, const std::string& run_id) {
  // Opens the run files anew from the studio's root, so the tests compare what was stored and not
  // state held by the log.
  auto files = zo_observability::files::RunFiles::open(s.root);
  EXPECT_TRUE(files.has_value());
  auto record = files->read_run(run_id);
  EXPECT_TRUE(record.has_value()) << record.error().to_string();
  // An unreadable record has already failed the test; the empty one lets the caller finish with
  // ordinary mismatches.
  return record ? *record : RunRecord{};
}

// The pointer leads into the record passed in, so the caller must keep that record in a variable
// while using the step. An unknown key gives null.
const zo_contracts::RunStep* step_of(const RunRecord& r, const std::string& key) {
  for (const auto& s : r.steps)
    if (s.key == key) return &s;
  return nullptr;
}

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Text that does not parse is reported and becomes a default value, so the helper can be used
  // inside initializers.
  return v ? *v : json::Value();
}

TEST(ProgressReporter, DoingMakesTheStepActiveWithTheLastLabelAndNoFraction) {
  Studio s;
  auto log = s.run("r1");
  ASSERT_TRUE(log.declare_step("planning", "助手规划方案", 0).has_value());
  // The step starts with a detail and a fraction of 0.5, so the checks below show that a note
  // replaces the first and clears the second instead of leaving them unset from the start.
  ASSERT_TRUE(log.step_active("planning", std::string("earlier"), 0.5).has_value());
  ScriptedModel model(json::Value::object());
  ProgressReporter reporter(model, log, "planning");
  reporter.doing("读取素材");
  reporter.doing("挑选镜头");
  reporter.doing("写脚本");

  const RunRecord record = record_of(s, "r1");
  const auto* step = step_of(record, "planning");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->state, StepState::active);
  EXPECT_EQ(step->detail, std::optional<std::string>("写脚本"));
  EXPECT_EQ(step->fraction, std::nullopt);
  // Notes go only to the log; none of the three may cause a chat.
  EXPECT_TRUE(model.requests.empty());

  // A run the log cannot write to loses the note; the caller goes on.
  auto files = zo_observability::files::RunFiles::open(s.root);
  ASSERT_TRUE(files.has_value());
  // No run with this id was created, so writing the note fails. `doing` returns nothing and must
  // swallow the failure, and it must not create the run either.
  zo_observability::RunLog ghost(*files, "ghost");
  ProgressReporter lost(model, ghost, "planning");
  lost.doing("nowhere");
  EXPECT_FALSE(files->read_run("ghost").has_value());
}

TEST(ProgressReporter, ChatPassesThroughAndLeavesTheStepsAlone) {
  struct Row {
    const char* label;
    zo_contracts::Result<json::Value> reply;
  } rows[] = {
      {"a reply", parse(R"({"event":"chat_result","text":"ok"})")},
      {"a failure", std::unexpected(zo_contracts::ToolError("tool_unavailable", "模型适配进程已退出"))},
  };
  Studio s;
  auto log = s.run("r1");
  ASSERT_TRUE(log.declare_step("repairing", "按评论修复镜头", 0).has_value());
  ASSERT_TRUE(log.step_active("repairing", std::string("before"), 0.25).has_value());
  // The whole step list is kept, so a change to the state, detail or fraction of a step would show
  // after the chat.
  const auto steps_before = record_of(s, "r1").steps;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh model for each row keeps the request count at exactly 1.
    ScriptedModel model(row.reply);
    ProgressReporter reporter(model, log, "repairing");
    const json::Value request = parse(R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})");
    auto out = reporter.chat(request);
    // Compares the full result, so an error must come through as it was and not be wrapped or
    // replaced.
    EXPECT_EQ(out, row.reply);
    ASSERT_EQ(model.requests.size(), 1u);
    EXPECT_EQ(model.requests[0], request);
    EXPECT_EQ(record_of(s, "r1").steps, steps_before);
  }
}

TEST(QuotaSink, ReadingsGoToTheRecorderInstalledLast) {
  // Each operation answers with its own reading, 0.1, 0.2 or 0.3, so the value alone tells which
  // call reached which run.
  zo_test::WorkerRoot worker(R"({
    "one":{"steps":[{"send":{"id":"$id","event":"chat_result","subscription_quota":{"five_hour":0.1}}}]},
    "two":{"steps":[{"send":{"id":"$id","event":"chat_result","subscription_quota":{"five_hour":0.2}}}]},
    "three":{"steps":[{"send":{"id":"$id","event":"chat_result","subscription_quota":{"five_hour":0.3}}}]}})");
  auto provider = zo_provider::ProviderProcess::start(worker.path());
  ASSERT_TRUE(provider.has_value()) << provider.error().to_string();
  Studio s;
  auto first = s.run("first");
  auto second = s.run("second");
  // The calls run one after another on the same provider, so only the sink installed at that
  // moment decides where a reading goes.
  auto call = [&](const char* op) {
    json::Value request = json::Value::object();
    request.set("op", op);
    auto reply = (*provider)->call(std::move(request));
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  };

  zo_workflows::install_quota_sink(**provider, first.quota_recorder());
  call("one");
  // Replaces the first sink instead of adding a second one: from here on the first run must
  // receive nothing.
  zo_workflows::install_quota_sink(**provider, second.quota_recorder());
  call("two");
  call("three");

  using Span = zo_contracts::SubscriptionQuotaSpan;
  // A single reading fills both ends of the span, so 0.1 appears twice. Had the later calls still
  // come here, the second end would have moved.
  EXPECT_EQ(record_of(s, "first").subscription_quota,
            (Span{SubscriptionQuota{0.1, std::nullopt}, SubscriptionQuota{0.1, std::nullopt}}));
  // Two readings give a span from 0.2 to 0.3. The second member stays empty because the replies
  // carry only `five_hour`.
  EXPECT_EQ(record_of(s, "second").subscription_quota,
            (Span{SubscriptionQuota{0.2, std::nullopt}, SubscriptionQuota{0.3, std::nullopt}}));
}

}  // namespace
