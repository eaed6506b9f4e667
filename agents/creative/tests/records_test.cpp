// The refused-script record's JSON form.

#include "zo_creative_agent/records.hpp"

#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace zo_creative_agent {
namespace {

// Reads a draft and writes it back, so one string shows what reading kept and how writing orders
// it.
TEST(ScriptDraftTest, JsonForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the draft written back, or the error's details
  };
  // Writing puts script before problems, sorts the keys inside the script and drops unknown fields
  // such as extra. A null script counts as present, unlike a missing one. In the last case column
  // 38 is the end of the second "problems" key, so the duplicate is reported before its value is
  // read.
  const Case cases[] = {
      {"object", R"({"problems":"缺少段落","script":{"beats":[1,{"b":null}],"a":1.5},"extra":true})",
       R"({"script":{"a":1.5,"beats":[1,{"b":null}]},"problems":"缺少段落"})"},
      {"any value as script", R"({"script":"just text","problems":""})", R"({"script":"just text","problems":""})"},
      {"null script", R"({"script":null,"problems":"p"})", R"({"script":null,"problems":"p"})"},
      {"array form", R"([[1,2],"p"])", R"({"script":[1,2],"problems":"p"})"},
      {"no problems", R"({"script":{}})", "missing field `problems` at line 1 column 13"},
      {"no script", R"({"problems":"p"})", "missing field `script` at line 1 column 16"},
      {"twice", R"({"script":{},"problems":"a","problems":"b"})", "duplicate field `problems` at line 1 column 38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = zo_contracts::from_json<ScriptDraft>(c.text);
    std::string got = draft ? zo_contracts::to_json(*draft).value() : draft.error().details.value_or("");
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace zo_creative_agent
