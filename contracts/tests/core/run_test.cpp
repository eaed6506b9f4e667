/*
 * Fixes the JSON contract of run records and their steps: which fields may be absent, which are
 * left out when written, and how bad input is reported. Shared text fragments hold the required
 * part of a record, and each case adds its own ending, so a row shows only what it varies. The
 * tables go through check_forms; later tests build records in code, send them through a generic
 * value and pretty text, and compare the results with the original.
 */
#include <gtest/gtest.h>

#include "zo_test/forms.hpp"

#include "zo_contracts/run.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

// The nine required fields without the enclosing braces, so that a case can wrap them and append
// further keys. Some rows also cut this text at a key name, so renaming or reordering keys here
// changes those rows too.
const std::string kHead =
    R"("id":"r1","task_id":"p1","operation":"import","status":"running","stage":"starting","progress":0,)"
    R"("started_ms":5,"updated_ms":6,"elapsed_ms":1)";
// The same fields as they are written back. Only progress differs: it is a floating-point field,
// so 0 comes out as 0.0.
const std::string kHeadOut =
    R"("id":"r1","task_id":"p1","operation":"import","status":"running","stage":"starting","progress":0.0,)"
    R"("started_ms":5,"updated_ms":6,"elapsed_ms":1)";
// The first eleven elements of the array form, ending with null for result and error. The bracket
// is left open for the case to close or continue.
const std::string kArr11 = R"(["r1","p1","import","running","starting",0,5,6,1,null,null)";

// The object form needs the nine fields of kHead. The array form also needs places for result and
// error, and may then stop before steps, quota and warnings. Ten elements are therefore refused,
// and the error names the full fourteen although eleven would do. A fifteenth element is reported
// as trailing characters.
TEST(RunRecord, JsonForms) {
  // Errors appear as soon as they are met: {"started_ms":-1} reports the bad number, not the
  // absent id. Once the object ends, the first absent field in declared order is named, so
  // {"id":"r"} reports task_id. The row with {"interrupted":null} takes kHead from "stage" onward
  // and adds the other fields at the end, which also shows that key order does not matter. The
  // largest started_ms, 18446744073709551615, is the u64 maximum and must survive without passing
  // through a floating-point number.
  const FormCase cases[] = {
      // Without steps: an empty list, written back; without quota: no key.
      {"{" + kHead + "}", "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[]})"},
      {"{" + kHead + R"(,"result":null,"error":null})", "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[]})"},
      // Any JSON value as result; object keys come out sorted.
      {"{" + kHead + R"(,"result":{"z":1,"a":[true,"s",1.5,-2]}})",
       "{" + kHeadOut + R"(,"result":{"a":[true,"s",1.5,-2],"z":1},"error":null,"steps":[]})"},
      {"{" + kHead + R"(,"result":"text"})", "{" + kHeadOut + R"(,"result":"text","error":null,"steps":[]})"},
      {"{" + kHead + R"(,"result":false})", "{" + kHeadOut + R"(,"result":false,"error":null,"steps":[]})"},
      {"{" + kHead + R"(,"result":[]})", "{" + kHeadOut + R"(,"result":[],"error":null,"steps":[]})"},
      {"{" + kHead + R"(,"error":{"code":"cancelled","message":"已停止"}})",
       "{" + kHeadOut + R"(,"result":null,"error":{"code":"cancelled","message":"已停止","details":null},"steps":[]})"},
      // The quota span follows the steps.
      {"{" + kHead + R"(,"subscription_quota":{"start":{"five_hour":1},"end":{}}})",
       "{" + kHeadOut +
           R"(,"result":null,"error":null,"steps":[],"subscription_quota":{"start":{"five_hour":1.0,"seven_day":null},"end":{"five_hour":null,"seven_day":null}}})"},
      {"{" + kHead + R"(,"subscription_quota":null})", "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[]})"},
      // The warnings come last, only when there are any.
      {"{" + kHead + R"(,"warnings":[{"stage":"sync_kept","details":{"z":1,"a":2}}]})",
       "{" + kHeadOut +
           R"(,"result":null,"error":null,"steps":[],"warnings":[{"stage":"sync_kept","details":{"a":2,"z":1}}]})"},
      {"{" + kHead + R"(,"warnings":[]})", "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[]})"},
      // Unknown keys are skipped.
      {"{" + kHead + R"(,"note":{"deep":[[[{}]]]},"extra":null})",
       "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[]})"},
      // Array form: eleven elements at least.
      {kArr11 + "]", "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[]})"},
      {kArr11 + R"(,[],{"start":[1,2],"end":[3,null]}])",
       "{" + kHeadOut +
           R"(,"result":null,"error":null,"steps":[],"subscription_quota":{"start":{"five_hour":1.0,"seven_day":2.0},"end":{"five_hour":3.0,"seven_day":null}}})"},
      {R"(["r1","p1","import","running","starting",0,5,6,1,null])",
       "invalid length 10, expected struct RunRecord with 14 elements at line 1 column 54"},
      {kArr11 + R"(,[],null,[{"stage":"s","details":null}]])",
       "{" + kHeadOut + R"(,"result":null,"error":null,"steps":[],"warnings":[{"stage":"s","details":null}]})"},
      {kArr11 + ",[],null,[],1]", "trailing characters at line 1 column 71"},
      // Status forms.
      {"{" + std::string(R"("status":{"interrupted":null},)") + kHead.substr(kHead.find("\"stage\"")) +
           R"(,"id":"r","task_id":"t","operation":"o"})",
       R"({"id":"r","task_id":"t","operation":"o","status":"interrupted","stage":"starting","progress":0.0,"started_ms":5,"updated_ms":6,"elapsed_ms":1,"result":null,"error":null,"steps":[]})"},
      {R"({"status":"Running"})",
       "unknown variant `Running`, expected one of `running`, `succeeded`, `failed`, `interrupted` at line 1 column 19"},
      // Required fields and duplicates.
      {R"({"id":"r"})", "missing field `task_id` at line 1 column 10"},
      {R"({"id":"r","id":"s"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"r","result":null,"result":null})", "duplicate field `result` at line 1 column 32"},
      // Numbers.
      {"{" + kHead.substr(0, kHead.find("\"started_ms\"")) + R"("started_ms":18446744073709551615,"updated_ms":0,"elapsed_ms":0})",
       R"({"id":"r1","task_id":"p1","operation":"import","status":"running","stage":"starting","progress":0.0,"started_ms":18446744073709551615,"updated_ms":0,"elapsed_ms":0,"result":null,"error":null,"steps":[]})"},
      {R"({"started_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"elapsed_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {R"({"progress":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 15"},
      {"[]", "invalid length 0, expected struct RunRecord with 14 elements at line 1 column 2"},
      {R"("run")", "invalid type: string \"run\", expected struct RunRecord at line 1 column 5"},
  };
  check_forms<RunRecord>(cases, zo_test::Readings::text_round_trip);
}

TEST(RunStep, JsonForms) {
  // The six required fields. They hold no floating-point number, so the same fragment serves as
  // input and as expected output.
  const std::string base = R"("key":"planning","label":"助手规划方案","state":"pending","done":0,"failed":0,"total":3)";
  // Unlike a run record, a step in array form needs all eight elements, and seven are refused even
  // though the last may be null. A fraction of 2 passes, so reading does not hold it to the range
  // 0 to 1. Counters must be written as integers: 2.0 is refused for total. State names are
  // case-sensitive, and the object form of a state takes only null as its content, so {"done":1}
  // fails on the 1.
  const FormCase cases[] = {
      // Absent detail and fraction are written as null.
      {"{" + base + "}", "{" + base + R"(,"detail":null,"fraction":null})"},
      {"{" + base + R"(,"detail":"x","fraction":2})", "{" + base + R"(,"detail":"x","fraction":2.0})"},
      {R"(["reused","沿用已有结果","done",4294967295,0,4294967295,null,null])",
       R"({"key":"reused","label":"沿用已有结果","state":"done","done":4294967295,"failed":0,"total":4294967295,"detail":null,"fraction":null})"},
      {R"(["k","l",{"active":null},1,0,2,"d",0.5])",
       R"({"key":"k","label":"l","state":"active","done":1,"failed":0,"total":2,"detail":"d","fraction":0.5})"},
      {R"(["k","l","done",1,0,2,null])", "invalid length 7, expected struct RunStep with 8 elements at line 1 column 27"},
      {R"(["k","l","done",1,0,2,null,null,null])", "trailing characters at line 1 column 33"},
      {R"({"key":"k","label":"l","state":"Done"})",
       "unknown variant `Done`, expected one of `pending`, `active`, `done` at line 1 column 37"},
      {R"({"state":{"done":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"state":null})", "expected value at line 1 column 10"},
      {R"({"done":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"failed":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"total":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 12"},
      {R"({"key":"k","label":"l","state":"done","done":1,"failed":0})", "missing field `total` at line 1 column 58"},
      {"true", "invalid type: boolean `true`, expected struct RunStep at line 1 column 4"},
  };
  check_forms<RunStep>(cases, zo_test::Readings::text_round_trip);
}

TEST(RunRecord, GenericValueRoundTrip) {
  // Fills the optional result, error, steps and quota, so that a field lost on either path shows
  // up in the comparisons below. The warnings stay empty and therefore leave no key.
  RunRecord r{.id = "r",
              .task_id = "t",
              .operation = "export_video",
              .status = RunStatus::failed,
              .stage = "failed",
              .progress = 0.5,
              .started_ms = 1,
              .updated_ms = 2,
              .elapsed_ms = 1,
              .result = json::Value(json::Object{{"a", 1}}),
              .error = ToolError("io_error", "文件读取或写入失败"),
              .steps = {RunStep{.key = "saving", .label = "保存", .state = StepState::active, .total = 1,
                                .detail = "x", .fraction = 0.25}},
              .subscription_quota = SubscriptionQuotaSpan{{1.0, 2.0}, {3.0, 4.0}}};
  auto v = to_json_value(r);
  ASSERT_TRUE(v);
  auto back = from_json_value<RunRecord>(*v);
  // Stops here with the error text if reading fails, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  // The second path goes through indented text instead of a generic value; the layout must not
  // change what is read.
  auto text = from_json<RunRecord>(*to_json_pretty(r));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, r);
  // Generic reading of an over-long array.
  auto arr = json::parse_value(R"(["k","l","done",1,0,2,null,null,null])");
  // The array is already parsed, so no text position is left to report. Nine elements for the
  // eight fields give a length error here, where direct parsing of the same text says "trailing
  // characters".
  auto bad = json::from_value<RunStep>(*arr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid length 9, expected fewer elements in array");
}

TEST(RunRecord, PrettyLayout) {
  // Status is not set, so the expected "running" is the default. The empty steps list stays on one
  // line, and neither quota nor warnings appear.
  RunRecord r{.id = "r", .task_id = "t", .operation = "import", .stage = "starting"};
  EXPECT_EQ(*to_json_pretty(r),
            "{\n  \"id\": \"r\",\n  \"task_id\": \"t\",\n  \"operation\": \"import\",\n  \"status\": \"running\",\n"
            "  \"stage\": \"starting\",\n  \"progress\": 0.0,\n  \"started_ms\": 0,\n  \"updated_ms\": 0,\n"
            "  \"elapsed_ms\": 0,\n  \"result\": null,\n  \"error\": null,\n  \"steps\": []\n}");
}

}  // namespace
