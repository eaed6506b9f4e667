/*
 * Checks the two JSON forms in which a VisualAttempt is written. One attempt without failures and
 * one without a context go through the direct text writer and through a JSON value tree. Results
 * are compared as whole strings, so a change in key order fails as surely as a changed value.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/attempt.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;

// Both steps must succeed for the given attempt, since the results are dereferenced directly.
std::string value_text(const VisualAttempt& a) { return *json::write_value(*to_json_value(a)); }

TEST(VisualAttempt, WrittenForms) {
  const ToolError plain("model_error", "模型调用失败");
  struct Row {
    const char* label;
    VisualAttempt attempt;
    std::string text;
    std::string value;
  };
  // The text puts window_results before failures, as declared, while the value form sorts its keys
  // and puts failures first. A missing context or missing details is written as null, not left
  // out.
  const Row rows[] = {
      {"all windows succeeded",
       {"a", "artifacts/visual/a/context.json", {"w/0.json", "w/1.json"}, {}},
       R"({"asset_id":"a","context_reference":"artifacts/visual/a/context.json",)"
       R"("window_results":["w/0.json","w/1.json"],"failures":[]})",
       R"({"asset_id":"a","context_reference":"artifacts/visual/a/context.json","failures":[],)"
       R"("window_results":["w/0.json","w/1.json"]})"},
      {"every window failed, no context",
       {"b", std::nullopt, {}, {{"window-000000", plain}, {"window-000001", plain.with_details("timeout")}}},
       R"({"asset_id":"b","context_reference":null,"window_results":[],"failures":[)"
       R"({"window_id":"window-000000","error":{"code":"model_error","message":"模型调用失败","details":null}},)"
       R"({"window_id":"window-000001","error":{"code":"model_error","message":"模型调用失败","details":"timeout"}}]})",
       R"({"asset_id":"b","context_reference":null,"failures":[)"
       R"({"error":{"code":"model_error","details":null,"message":"模型调用失败"},"window_id":"window-000000"},)"
       R"({"error":{"code":"model_error","details":"timeout","message":"模型调用失败"},"window_id":"window-000001"}],)"
       R"("window_results":[]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(*to_json(r.attempt), r.text);
    EXPECT_EQ(value_text(r.attempt), r.value);
  }
  // A vector is written as the single texts joined by a bare comma.
  const std::vector<VisualAttempt> two = {rows[0].attempt, rows[1].attempt};
  EXPECT_EQ(*to_json(two), "[" + rows[0].text + "," + rows[1].text + "]");
}

}  // namespace
