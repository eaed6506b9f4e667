// The documents that travel through a chat model, as the provider receives them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_agent_runtime/messages.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_agent_runtime::model {
namespace {

// Each row compares the whole compact text, so an added, missing or renamed key fails the test.
// The expected keys are in alphabetical order whatever the argument order: chat_request takes the
// provider first, yet "messages" and "model" come before it in the text.
TEST(ModelMessages, CompactTexts) {
  struct Row {
    std::string name;
    json::Value document;
    std::string expected;
  };
  // Shared by the definition row and the request row, where it has to appear unchanged under
  // "parameters".
  const json::Value schema = json::Value(json::Object{{"type", "object"}});
  for (const Row& r : std::vector<Row>{
           {"user", user_message("看\"这里\""), R"({"role":"user","text":"看\"这里\""})"},
           {"assistant", assistant_message(json::Value(json::Object{{"content", "好"}})),
            R"({"message":{"content":"好"},"role":"assistant"})"},
           {"assistant without message", assistant_message(json::Value()), R"({"message":null,"role":"assistant"})"},
           {"tool", tool_message("c1", "search_media", "[]", false),
            R"({"call_id":"c1","is_error":false,"name":"search_media","role":"tool","text":"[]"})"},
           {"tool error", tool_message(json::Value(), "x", "不行", true),
            R"({"call_id":null,"is_error":true,"name":"x","role":"tool","text":"不行"})"},
           {"definition", tool_definition("list_catalog", "列出", schema),
            R"({"description":"列出","name":"list_catalog","parameters":{"type":"object"}})"},
           {"request",
            chat_request("openai", "m1", "sys", json::Array{user_message("hi")}, json::Array{tool_definition("t", "d", schema)}),
            R"({"messages":[{"role":"user","text":"hi"}],"model":"m1","provider":"openai","system":"sys",)"
            R"("tools":[{"description":"d","name":"t","parameters":{"type":"object"}}]})"},
           {"empty request", chat_request("", "", "", {}, {}),
            R"({"messages":[],"model":"","provider":"","system":"","tools":[]})"},
       }) {
    SCOPED_TRACE(r.name);
    // A document that cannot be written becomes "<unwritable>", which equals no expected text, so
    // the row fails with a readable difference. A missing message or call id is expected as an
    // explicit null, not as an absent key.
    EXPECT_EQ(json::write_value(r.document).value_or("<unwritable>"), r.expected);
  }
}

}  // namespace
}  // namespace zo_agent_runtime::model
