/*
 * Tables of JSON texts for a shot comment, a list of such comments and the repair record are
 * handed to check_forms, each text paired with the form or the error expected of it. The comment
 * rows are built from two shared pieces, a minimal object that takes extra members and the full
 * form that object is written as. Some faulty texts carry three expected errors instead of one, as
 * the wording differs for the same fault.
 */
#include <gtest/gtest.h>

#include "zo_contracts/repair/comment.hpp"
#include "zo_test/forms.hpp"

namespace {

using namespace zo_contracts::repair;

using zo_test::check_forms;

// The written form when only the three required members are given: the defaults are filled in, and
// `written_on` is left out rather than written as null.
const std::string kOpen =
    R"({"id":"k1","beat_id":"b1","slot":null,"text":"太暗了","created_at_ms":0,"status":"open","applied_in":null})";

// The members go straight before the closing brace, so they must be empty or begin with a comma:
// `,"slot":-1` gives an object that ends in `"text":"太暗了","slot":-1}`.
std::string comment_with(std::string_view members) {
  return std::string(R"({"id":"k1","beat_id":"b1","text":"太暗了")") + std::string(members) + "}";
}

TEST(ShotComment, Forms) {
  // With a value, `written_on` is written last, which is also its place as the eighth element of
  // the array form.
  const std::string applied_copy =
      R"({"id":"k1","beat_id":"b1","slot":2,"text":"太暗了","created_at_ms":7,"status":"applied","applied_in":"r2",)"
      R"("written_on":"r1"})";
  // An array may stop after `text`, the fourth element, and the rest take their defaults; three
  // elements are too few and nine too many. Null is accepted for `slot`, `applied_in` and
  // `written_on`, but not for `status` or `created_at_ms`. The slot 4294967296 is 2^32, one past
  // the largest u32.
  check_forms<ShotComment>({
      {comment_with(""), kOpen},
      {R"(["k1","b1",null,"太暗了"])", kOpen},
      {comment_with(R"(,"slot":2,"created_at_ms":7,"status":"applied","applied_in":"r2","written_on":"r1")"), applied_copy},
      {R"(["k1","b1",2,"太暗了",7,"applied","r2","r1"])", applied_copy},
      {comment_with(R"(,"slot":null,"applied_in":null,"written_on":null,"note":"x")"), kOpen},
      {comment_with(R"(,"status":{"applied":null})"),
       R"({"id":"k1","beat_id":"b1","slot":null,"text":"太暗了","created_at_ms":0,"status":"applied","applied_in":null})"},
      {R"(["k1","b1",null])", "invalid length 3, expected struct ShotComment with 8 elements"},
      {R"(["k1","b1",null,"t",0,"open",null,null,1])", "trailing characters",
       "invalid length 9, expected fewer elements in array", "invalid length 9, expected 8 elements in sequence"},
      {comment_with(R"(,"status":"closed")"), "unknown variant `closed`, expected `open` or `applied`"},
      {comment_with(R"(,"status":null)"), "expected value", "invalid type: null, expected string or map",
       "invalid type: null, expected string or map"},
      {comment_with(R"(,"status":3)"), "expected value", "invalid type: integer `3`, expected string or map",
       "invalid type: integer `3`, expected string or map"},
      {comment_with(R"(,"slot":-1)"), "invalid value: integer `-1`, expected u32"},
      {comment_with(R"(,"slot":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {comment_with(R"(,"created_at_ms":-5)"), "invalid value: integer `-5`, expected u64"},
      {comment_with(R"(,"created_at_ms":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {comment_with(R"(,"created_at_ms":null)"), "invalid type: null, expected u64"},
      {R"({"id":"k1","beat_id":"b1"})", "missing field `text`"},
      {R"("k1")", "invalid type: string \"k1\", expected struct ShotComment"},
  });
}

TEST(PlanCommentsAndRepairInfo, Forms) {
  check_forms<PlanComments>({
      {"{}", R"({"comments":[]})"},
      {"[]", R"({"comments":[]})"},
      {R"({"comments":[)" + comment_with("") + "]}", R"({"comments":[)" + kOpen + "]}"},
      {R"("x")", "invalid type: string \"x\", expected struct PlanComments"},
  });
  // `comment_ids` has no default, so `["r1"]` fails while `["r1",["k1"]]` reads with an empty
  // summary. The summary may be absent but not null.
  check_forms<RepairInfo>({
      {R"({"source_run":"r1","comment_ids":["k1"]})", R"({"source_run":"r1","comment_ids":["k1"],"summary":""})"},
      {R"({"source_run":"r1","comment_ids":[],"summary":"调亮了","x":1})",
       R"({"source_run":"r1","comment_ids":[],"summary":"调亮了"})"},
      {R"(["r1",["k1"]])", R"({"source_run":"r1","comment_ids":["k1"],"summary":""})"},
      {R"({"source_run":"r1"})", "missing field `comment_ids`"},
      {R"(["r1"])", "invalid length 1, expected struct RepairInfo with 3 elements"},
      {R"(["r1",[],"s",1])", "trailing characters", "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"source_run":"r1","comment_ids":[],"summary":null})", "invalid type: null, expected a string"},
      {"7", "invalid type: integer `7`, expected struct RepairInfo"},
  });
}

}  // namespace
