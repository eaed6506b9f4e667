/*
 * Checks how claims and their person group references are read from JSON, which inputs are refused
 * with which message, and how the result is written back. Table rows pair an input with its
 * normalised text or with the exact error, and check_forms runs them for the type under test. A
 * separate test takes one filled claim through text and through a value tree and expects an equal
 * claim back.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/claim.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::check_forms;
using zo_test::FormCase;

const std::string kClaimKeys = "one of `text`, `kind`, `evidence_ids`, `person_group_refs`";

TEST(VisualClaim, Forms) {
  const std::string kinds = "`observation` or `inference`";
  // A kind may come as a string or as a one-key map holding null, and is written as a string.
  // Leaving out person_group_refs gives an empty list, yet null is refused; the other three fields
  // are required. An array needs at least three elements, although the message for a short one
  // names all four. Columns count from 1: in ["t","inference"] the closing bracket is character
  // 17, where the length error is reported.
  const FormCase cases[] = {
      {R"({"text":"海边","kind":"observation","evidence_ids":[]})",
       R"({"text":"海边","kind":"observation","evidence_ids":[],"person_group_refs":[]})"},
      {R"({"person_group_refs":[["g1","r1"]],"evidence_ids":["x"],"kind":{"inference":null},"text":""})",
       R"({"text":"","kind":"inference","evidence_ids":["x"],"person_group_refs":[{"group_id":"g1","run_id":"r1"}]})"},
      {R"(["t","inference",["frame-000000"]])",
       R"({"text":"t","kind":"inference","evidence_ids":["frame-000000"],"person_group_refs":[]})"},
      {R"(["t","inference",[],[]])", R"({"text":"t","kind":"inference","evidence_ids":[],"person_group_refs":[]})"},
      {R"(["t","inference"])", "invalid length 2, expected struct VisualClaim with 4 elements at line 1 column 17"},
      {R"(["t","inference",[],[],1])", "trailing characters at line 1 column 24",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
      {R"({"text":"t","evidence_ids":[]})", "missing field `kind` at line 1 column 30"},
      {R"({"evidence_ids":[]})", "missing field `text` at line 1 column 19"},
      {R"({"text":"t","kind":"observation"})", "missing field `evidence_ids` at line 1 column 33"},
      {R"({"text":"t","kind":"unknown","evidence_ids":[]})",
       "unknown variant `unknown`, expected " + kinds + " at line 1 column 28"},
      {R"({"text":"t","kind":"Observation","evidence_ids":[]})",
       "unknown variant `Observation`, expected " + kinds + " at line 1 column 32"},
      {R"({"text":"t","kind":null,"evidence_ids":[]})", "expected value at line 1 column 20",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {R"({"text":"t","kind":{"inference":1},"evidence_ids":[]})",
       "invalid type: integer `1`, expected unit at line 1 column 33"},
      {R"({"text":"t","kind":"inference","evidence_ids":[],"confidence":null})",
       "unknown field `confidence`, expected " + kClaimKeys + " at line 1 column 61"},
      {R"({"text":"t","kind":"inference","evidence_ids":[],"person_group_refs":null})",
       "invalid type: null, expected a sequence at line 1 column 73"},
      {R"({"text":"t","text":"t","kind":"inference","evidence_ids":[]})", "duplicate field `text` at line 1 column 18",
       R"({"text":"t","kind":"inference","evidence_ids":[],"person_group_refs":[]})"},
      {R"({"text":"t","kind":"inference","evidence_ids":[],"person_group_refs":[{"group_id":"g","run_id":"r","x":1}]})",
       "unknown field `x`, expected `group_id` or `run_id` at line 1 column 102"},
      {R"("t")", "invalid type: string \"t\", expected struct VisualClaim at line 1 column 3"},
  };
  // Rows with more than two strings list results that differ between ways of reading; the messages
  // among those extra strings carry no line and column.
  for (const auto& c : cases) check_forms<VisualClaim>(c);
}

TEST(VisualPersonGroupRef, Forms) {
  // Objects and two-element arrays are both written back as an object with group_id first. When
  // both fields are missing, as in {}, the error names group_id, the first one declared.
  const FormCase cases[] = {
      {R"(["g","r"])", R"({"group_id":"g","run_id":"r"})"},
      {R"({"run_id":"r","group_id":"g"})", R"({"group_id":"g","run_id":"r"})"},
      {R"({"group_id":"g"})", "missing field `run_id` at line 1 column 16"},
      {R"({})", "missing field `group_id` at line 1 column 2"},
      {R"(["g"])", "invalid length 1, expected struct VisualPersonGroupRef with 2 elements at line 1 column 5"},
      {R"(["g","r","x"])", "trailing characters at line 1 column 10",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"({"group_id":1,"run_id":"r"})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"(7)", "invalid type: integer `7`, expected struct VisualPersonGroupRef at line 1 column 1"},
  };
  for (const auto& c : cases) check_forms<VisualPersonGroupRef>(c);
}

TEST(VisualClaim, RoundTripInEveryForm) {
  // Evidence ids are read as plain strings with no set pattern, so nothing passes just as
  // frame-000003 does.
  const VisualClaim c{"两人在桥上", VisualClaimKind::inference, {"frame-000003", "nothing"}, {{"g", "r"}}};
  for (int indent : {-1, 2}) {
    auto text = json::write(c, indent);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(json::parse<VisualClaim>(*text), c);
  }
  auto v = to_json_value(c);
  ASSERT_TRUE(v.has_value());
  // Keys come out sorted here, evidence_ids first and text last, and reading back does not depend
  // on their order.
  EXPECT_EQ(*json::write_value(*v), R"({"evidence_ids":["frame-000003","nothing"],"kind":"inference",)"
                                    R"("person_group_refs":[{"group_id":"g","run_id":"r"}],"text":"两人在桥上"})");
  EXPECT_EQ(from_json_value<VisualClaim>(*v), c);
}

}  // namespace
