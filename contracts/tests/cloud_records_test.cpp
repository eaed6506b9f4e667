/*
 * Checks the records exchanged with the cloud service: users, model checks, sync and poll
 * responses, and tool requests. The form tables fix which fields have defaults, which are required
 * and how errors are worded. The last test follows a poll response from parsed JSON through
 * from_exact into the record, and shows how both outcomes of a finished run are reached.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_contracts/cloud.hpp"
#include "zo_contracts/cloud/records.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_test/forms.hpp"

namespace {
namespace json = zo_contracts::json;
using namespace zo_contracts::cloud;
using zo_test::check_forms;
using zo_test::Readings;

TEST(CloudRecords, CloudUserAndModelCheck) {
  // Only user_id is required. A missing name is written as an empty string, in the array form as
  // well, and keys the record does not know, such as plan, are dropped.
  check_forms<CloudUser>(
      {{R"({"user_id":"u1"})", R"({"user_id":"u1","name":""})"},
       {R"({"user_id":"u1","name":"Ann","plan":"pro"})", R"({"user_id":"u1","name":"Ann"})"},
       {R"(["u1"])", R"({"user_id":"u1","name":""})"},
       {R"({"name":"Ann"})", "missing field `user_id`"},
       {R"([])", "invalid length 0, expected struct CloudUser with 2 elements"},
       {R"({"user_id":"a","user_id":"b"})", "duplicate field `user_id`"},
       {R"("u1")", "invalid type: string \"u1\", expected struct CloudUser"}},
      Readings::text);
  // Two kinds of refusal are kept apart: 12.5 has the wrong type for an unsigned integer, while -1
  // is an integer whose value is out of range.
  check_forms<ModelCheck>(
      {{R"({"provider":"p","model":"m","elapsed_ms":12,"input_tokens":3,"output_tokens":4,"x":null})",
        R"({"provider":"p","model":"m","elapsed_ms":12,"input_tokens":3,"output_tokens":4})"},
       {R"(["p","m",1,2,3])", R"({"provider":"p","model":"m","elapsed_ms":1,"input_tokens":2,"output_tokens":3})"},
       {R"({"provider":"p","model":"m","elapsed_ms":12.5,"input_tokens":3,"output_tokens":4})",
        "invalid type: floating point `12.5`, expected u64"},
       {R"({"provider":"p","model":"m","elapsed_ms":-1,"input_tokens":3,"output_tokens":4})",
        "invalid value: integer `-1`, expected u64"},
       {R"(["p","m",1,2])", "invalid length 4, expected struct ModelCheck with 5 elements"},
       {R"(7)", "invalid type: integer `7`, expected struct ModelCheck"}},
      Readings::text);
}

TEST(CloudRecords, SyncResponse) {
  // Every field has a default, so an empty object and an empty array both read as an empty
  // response, though null does not. The members of write come out sorted by key, so b, a is
  // written as a, b.
  check_forms<SyncResponse>(
      {{"{}", R"({"need":[],"sync_id":null,"write":{},"delete":[]})"},
       {"[]", R"({"need":[],"sync_id":null,"write":{},"delete":[]})"},
       {R"({"need":["a.json"],"sync_id":"s1","write":{"b":"x","a":"y"},"delete":["c"],"other":1})",
        R"({"need":["a.json"],"sync_id":"s1","write":{"a":"y","b":"x"},"delete":["c"]})"},
       {R"([["a"],null,{},["d"]])", R"({"need":["a"],"sync_id":null,"write":{},"delete":["d"]})"},
       {R"({"need":"a"})", "invalid type: string \"a\", expected a sequence"},
       {R"({"delete":[],"delete":[]})", "duplicate field `delete`"},
       {R"(null)", "invalid type: null, expected struct SyncResponse"}},
      Readings::text);
}

TEST(CloudRecords, PollResponseAndToolRequest) {
  // Only events and offset are required; the other three are written as null when absent. done
  // must be an object with exactly one member, Ok or Err. An Ok holding null still means the run
  // is done, which differs from done itself being null.
  check_forms<PollResponse>(
      {{R"({"events":[],"offset":0})", R"({"run":null,"events":[],"offset":0,"request":null,"done":null})"},
       {R"({"events":[],"offset":0,"done":{"Ok":null}})",
        R"({"run":null,"events":[],"offset":0,"request":null,"done":{"Ok":null}})"},
       {R"({"events":[1,"x",{"k":[]}],"offset":3,"done":{"Err":{"code":"c","message":"m","details":null}}})",
        R"({"run":null,"events":[1,"x",{"k":[]}],"offset":3,"request":null,"done":{"Err":{"code":"c","message":"m","details":null}}})"},
       {R"({"events":[],"offset":1,"request":{"id":"q1","tool":"search","input":{"q":"sea"},"more":true}})",
        R"({"run":null,"events":[],"offset":1,"request":{"id":"q1","tool":"search","input":{"q":"sea"}},"done":null})"},
       {R"({"events":[],"offset":1,"request":["q1","search",[1]]})",
        R"({"run":null,"events":[],"offset":1,"request":{"id":"q1","tool":"search","input":[1]},"done":null})"},
       {R"({"events":[],"offset":1,"request":["q1","search"]})",
        "invalid length 2, expected struct ToolRequest with 3 elements"},
       {R"({"offset":0})", "missing field `events`"},
       {R"({"events":[],"offset":-2})", "invalid value: integer `-2`, expected u64"},
       {R"([null,[]])", "invalid length 2, expected struct PollResponse with 5 elements"},
       {R"({"events":[],"offset":0,"done":"Ok"})", "invalid type: string \"Ok\", expected enum Result"},
       {R"({"events":[],"offset":0,"done":{}})", "invalid value: an object of 0 members, expected Ok or Err"},
       {R"({"events":[],"offset":0,"done":{"Ok":1,"Err":{"code":"c","message":"m","details":null}}})",
        "invalid value: an object of 2 members, expected Ok or Err"},
       {R"({"events":[],"offset":0,"done":{"Maybe":1}})", "unknown variant `Maybe`, expected `Ok` or `Err`"},
       {R"({"events":[],"offset":0,"done":{"Err":{"code":"c"}}})", "missing field `message`"}},
      Readings::text);
  // input may be any JSON, null included, but it must be present: a null third element is accepted
  // where a two-element array is refused.
  check_forms<ToolRequest>(
      {{R"(["q1","search",null])", R"({"id":"q1","tool":"search","input":null})"},
       {R"(["q1","search"])", "invalid length 2, expected struct ToolRequest with 3 elements"},
       {R"({"id":"q1","tool":"search"})", "missing field `input`"}},
      Readings::text);
}

TEST(CloudRecords, PollResponseKeepsExactFloatsOfTheRun) {
  // 0.1 travels exact: {"$f64":"3fb999999999999a"}.
  auto value = json::parse_value(
      R"({"run":{"id":"r1","task_id":"t1","operation":"plan","status":"running","stage":"s",)"
      R"("progress":{"$f64":"3fb999999999999a"},"started_ms":1,"updated_ms":2,"elapsed_ms":1,)"
      R"("result":null,"error":null},"events":[{"p":{"$f64":"3fe0000000000000"}}],"offset":1})");
  ASSERT_TRUE(value);
  // from_exact must run on the generic value before the record is read, because progress arrives
  // as an object and the reader expects a float there. It reaches nested values too, so the float
  // inside events is restored by the same call.
  auto poll = zo_contracts::from_json_value<PollResponse>(from_exact(*value));
  ASSERT_TRUE(poll) << poll.error().to_string();
  ASSERT_TRUE(poll->run);
  // Plain equality is right here, since the sixteen hex digits are the exact bits of the double
  // nearest to 0.1.
  EXPECT_EQ(poll->run->progress, 0.1);
  EXPECT_EQ(poll->events.at(0)["p"], json::Value(0.5));
  EXPECT_FALSE(poll->done);

  auto done = zo_contracts::from_json<PollResponse>(R"({"events":[],"offset":0,"done":{"Ok":{"plan":"p1"}}})");
  // Two layers are checked before use: done is optional, and the result inside it holds either a
  // value or an error. The assertion ends the test before an empty one is dereferenced.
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
