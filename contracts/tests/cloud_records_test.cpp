#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_contracts/cloud.hpp"
#include "zo_contracts/cloud/records.hpp"
#include "zo_contracts/tool_error.hpp"

namespace {
namespace json = zo_contracts::json;
using namespace zo_contracts::cloud;

// The record read from `text` and written back compactly, or the reader's message.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = zo_contracts::from_json<T>(text);
  if (!r) return "error: " + r.error().details.value_or("");
  return *zo_contracts::to_json(*r);
}

struct Row {
  std::string text;
  std::string expected;  // compact JSON of the record, or "error: " and the start of the message
};

void check(const std::vector<Row>& rows, std::string (*read)(std::string_view)) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string got = read(row.text);
    if (row.expected.starts_with("error: ")) EXPECT_TRUE(got.starts_with(row.expected)) << got;
    else EXPECT_EQ(got, row.expected);
  }
}

TEST(CloudRecords, CloudUserAndModelCheck) {
  check({{R"({"user_id":"u1"})", R"({"user_id":"u1","name":""})"},
         {R"({"user_id":"u1","name":"Ann","plan":"pro"})", R"({"user_id":"u1","name":"Ann"})"},
         {R"(["u1"])", R"({"user_id":"u1","name":""})"},
         {R"({"name":"Ann"})", "error: missing field `user_id`"},
         {R"([])", "error: invalid length 0, expected struct CloudUser with 2 elements"},
         {R"({"user_id":"a","user_id":"b"})", "error: duplicate field `user_id`"},
         {R"("u1")", "error: invalid type: string \"u1\", expected struct CloudUser"}},
        &round_trip<CloudUser>);
  check({{R"({"provider":"p","model":"m","elapsed_ms":12,"input_tokens":3,"output_tokens":4,"x":null})",
          R"({"provider":"p","model":"m","elapsed_ms":12,"input_tokens":3,"output_tokens":4})"},
         {R"(["p","m",1,2,3])", R"({"provider":"p","model":"m","elapsed_ms":1,"input_tokens":2,"output_tokens":3})"},
         {R"({"provider":"p","model":"m","elapsed_ms":12.5,"input_tokens":3,"output_tokens":4})",
          "error: invalid type: floating point `12.5`, expected u64"},
         {R"({"provider":"p","model":"m","elapsed_ms":-1,"input_tokens":3,"output_tokens":4})",
          "error: invalid value: integer `-1`, expected u64"},
         {R"(["p","m",1,2])", "error: invalid length 4, expected struct ModelCheck with 5 elements"},
         {R"(7)", "error: invalid type: integer `7`, expected struct ModelCheck"}},
        &round_trip<ModelCheck>);
}

TEST(CloudRecords, SyncResponse) {
  check({{"{}", R"({"need":[],"sync_id":null,"write":{},"delete":[]})"},
         {"[]", R"({"need":[],"sync_id":null,"write":{},"delete":[]})"},
         {R"({"need":["a.json"],"sync_id":"s1","write":{"b":"x","a":"y"},"delete":["c"],"other":1})",
          R"({"need":["a.json"],"sync_id":"s1","write":{"a":"y","b":"x"},"delete":["c"]})"},
         {R"([["a"],null,{},["d"]])", R"({"need":["a"],"sync_id":null,"write":{},"delete":["d"]})"},
         {R"({"need":"a"})", "error: invalid type: string \"a\", expected a sequence"},
         {R"({"delete":[],"delete":[]})", "error: duplicate field `delete`"},
         {R"(null)", "error: invalid type: null, expected struct SyncResponse"}},
        &round_trip<SyncResponse>);
}

TEST(CloudRecords, PollResponseAndToolRequest) {
  check({{R"({"events":[],"offset":0})", R"({"run":null,"events":[],"offset":0,"request":null,"done":null})"},
         {R"({"events":[],"offset":0,"done":{"Ok":null}})",
          R"({"run":null,"events":[],"offset":0,"request":null,"done":{"Ok":null}})"},
         {R"({"events":[1,"x",{"k":[]}],"offset":3,"done":{"Err":{"code":"c","message":"m","details":null}}})",
          R"({"run":null,"events":[1,"x",{"k":[]}],"offset":3,"request":null,"done":{"Err":{"code":"c","message":"m","details":null}}})"},
         {R"({"events":[],"offset":1,"request":{"id":"q1","tool":"search","input":{"q":"sea"},"more":true}})",
          R"({"run":null,"events":[],"offset":1,"request":{"id":"q1","tool":"search","input":{"q":"sea"}},"done":null})"},
         {R"({"events":[],"offset":1,"request":["q1","search",[1]]})",
          R"({"run":null,"events":[],"offset":1,"request":{"id":"q1","tool":"search","input":[1]},"done":null})"},
         {R"({"events":[],"offset":1,"request":["q1","search"]})",
          "error: invalid length 2, expected struct ToolRequest with 3 elements"},
         {R"({"offset":0})", "error: missing field `events`"},
         {R"({"events":[],"offset":-2})", "error: invalid value: integer `-2`, expected u64"},
         {R"([null,[]])", "error: invalid length 2, expected struct PollResponse with 5 elements"},
         {R"({"events":[],"offset":0,"done":"Ok"})", "error: invalid type: string \"Ok\", expected enum Result"},
         {R"({"events":[],"offset":0,"done":{}})", "error: invalid value"},
         {R"({"events":[],"offset":0,"done":{"Ok":1,"Err":{"code":"c","message":"m","details":null}}})",
          "error: invalid value"},
         {R"({"events":[],"offset":0,"done":{"Maybe":1}})", "error: unknown variant `Maybe`"},
         {R"({"events":[],"offset":0,"done":{"Err":{"code":"c"}}})", "error: missing field `message`"}},
        &round_trip<PollResponse>);
  check({{R"(["q1","search",null])", R"({"id":"q1","tool":"search","input":null})"},
         {R"(["q1","search"])", "error: invalid length 2, expected struct ToolRequest with 3 elements"},
         {R"({"id":"q1","tool":"search"})", "error: missing field `input`"}},
        &round_trip<ToolRequest>);
}

TEST(CloudRecords, PollResponseKeepsExactFloatsOfTheRun) {
  // 0.1 travels exact: {"$f64":"3fb999999999999a"}.
  auto value = json::parse_value(
      R"({"run":{"id":"r1","task_id":"t1","operation":"plan","status":"running","stage":"s",)"
      R"("progress":{"$f64":"3fb999999999999a"},"started_ms":1,"updated_ms":2,"elapsed_ms":1,)"
      R"("result":null,"error":null},"events":[{"p":{"$f64":"3fe0000000000000"}}],"offset":1})");
  ASSERT_TRUE(value);
  auto poll = zo_contracts::from_json_value<PollResponse>(from_exact(*value));
  ASSERT_TRUE(poll) << poll.error().to_string();
  ASSERT_TRUE(poll->run);
  EXPECT_EQ(poll->run->progress, 0.1);
  EXPECT_EQ(poll->events.at(0)["p"], json::Value(0.5));
  EXPECT_FALSE(poll->done);

  auto done = zo_contracts::from_json<PollResponse>(R"({"events":[],"offset":0,"done":{"Ok":{"plan":"p1"}}})");
  ASSERT_TRUE(done && done->done);
  ASSERT_TRUE(done->done->result);
  EXPECT_EQ((*done->done->result)["plan"], json::Value("p1"));
  auto failed = zo_contracts::from_json<PollResponse>(
      R"({"events":[],"offset":0,"done":{"Err":{"code":"c","message":"m","details":"d"}}})");
  ASSERT_TRUE(failed && failed->done);
  ASSERT_FALSE(failed->done->result);
  EXPECT_EQ(failed->done->result.error().details, "d");
}

}  // namespace
