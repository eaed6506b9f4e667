/*
 * Checks the JSON forms of two small plan types, mainly which keys may be missing and what is
 * refused. Both types reject unknown keys, and both accept an array in field order in place of an
 * object. The tables pair an input with its written text or its exact error message.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/requirements.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts::creative;
using zo_test::check_forms;

// Keys appear in the order in which they are written, and that order is also the one array input
// must follow. Renaming, adding or moving a field changes this text.
const char* const kReqKeys =
    "one of `id`, `text`, `edit_plan`, `affected_beats`, `merged_from`, `source_run_id`, `active`";

TEST(PlanRequirement, Forms) {
  // Only id, text and edit_plan are required; the other four come from defaults. Note that active
  // defaults to true, so a requirement that is switched off has to say so.
  const std::string minimal =
      R"({"id":"r1","text":"t","edit_plan":"e","affected_beats":[],"merged_from":[],"source_run_id":"","active":true})";
  // Empty strings count as present, so a row with three empty texts passes, while null for active
  // is an error and does not fall back to true. For a repeated id the outcomes are an error or the
  // last value, "r2". An eighth array element is refused with wording that differs between the
  // outcomes.
  check_forms<PlanRequirement>({
      {R"({"id":"r1","text":"t","edit_plan":"e"})", minimal},
      {R"(["r1","t","e"])", minimal},
      {R"({"id":"r1","text":"t","edit_plan":"e","active":false,"affected_beats":["all"]})",
       R"({"id":"r1","text":"t","edit_plan":"e","affected_beats":["all"],"merged_from":[],"source_run_id":"","active":false})"},
      {R"({"id":"","text":"","edit_plan":""})",
       R"({"id":"","text":"","edit_plan":"","affected_beats":[],"merged_from":[],"source_run_id":"","active":true})"},
      {R"({"id":"r1","text":"t","edit_plan":"e","active":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"r1","text":"t","edit_plan":"e","note":"x"})",
       std::string("unknown field `note`, expected ") + kReqKeys + ""},
      {R"({"id":"r1","text":"t"})", "missing field `edit_plan`"},
      {R"({"id":1,"text":"t","edit_plan":"e"})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"r1","text":"t","edit_plan":"e","affected_beats":"b1"})",
       "invalid type: string \"b1\", expected a sequence"},
      {R"({"id":"r1","text":"t","edit_plan":"e","merged_from":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"r1","id":"r2","text":"t","edit_plan":"e"})", "duplicate field `id`",
       R"({"id":"r2","text":"t","edit_plan":"e","affected_beats":[],"merged_from":[],"source_run_id":"","active":true})"},
      {R"({"id":"r1","text":"t","edit_plan":"e","active":true,"active":false})",
       "duplicate field `active`",
       R"({"id":"r1","text":"t","edit_plan":"e","affected_beats":[],"merged_from":[],"source_run_id":"","active":false})"},
      {R"(["r1","t"])", "invalid length 2, expected struct PlanRequirement with 7 elements"},
      {R"(["r1","t","e",[],[],"",true,1])", "trailing characters",
       "invalid length 8, expected fewer elements in array",
       "invalid length 8, expected 7 elements in sequence"},
      {R"("r1")", "invalid type: string \"r1\", expected struct PlanRequirement"},
  });
}

// Neither field has a default, so an array of one element fails with length 1. With just two known
// keys, the message joins them with "or" and drops the "one of" used for longer lists.
TEST(PlanDirection, Forms) {
  check_forms<PlanDirection>({
      {R"({"name":"n","summary":"s"})", R"({"name":"n","summary":"s"})"},
      {R"(["n","s"])", R"({"name":"n","summary":"s"})"},
      {R"({"name":"n"})", "missing field `summary`"},
      {R"(["n"])", "invalid length 1, expected struct PlanDirection with 2 elements"},
      {R"({"name":"n","summary":"s","x":1})",
       "unknown field `x`, expected `name` or `summary`"},
      {R"(3)", "invalid type: integer `3`, expected struct PlanDirection"},
  });
}

}  // namespace
