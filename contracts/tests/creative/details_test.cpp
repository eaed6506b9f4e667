/*
 * Reads plan details from JSON, writes them back and compares the text, then checks when a review
 * counts as stale. The first test goes through a generic value by way of `read`, while the second
 * goes through buffered content, since the two treat a repeated key differently. The staleness
 * test needs no JSON: it builds plan records in memory with `plan` and passes them to
 * `review_stale` along with a review, a run id and the current fingerprint.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/details.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;

// Shared by the rows as the required `record` member. The keys written back for it are not
// compared, so it just has to be a record that reads without error.
const std::string kRecord =
    R"({"run_id":"r1","brief":{},"status":"draft","visual_runs":{},"prompt_version":"p"})";

std::string read(std::string_view text) { return zo_test::via_value<PlanDetails>(text); }

// Absent `script`, `fill`, `legacy`, `review` and `song` come back as null, but `review_stale` and
// `comments` must be present and non-null. An unknown key such as `extra` is ignored. `legacy`
// takes any JSON, and its object keys come back sorted, so `b`,`a` turns into `a`,`b`. The array
// form is stricter than the object form: all 8 elements are needed, even a trailing null `song`.
TEST(PlanDetails, ReadFromAValue) {
  // Cuts off the written record so that rows needn't repeat it. Valid on successful output alone:
  // without a `script` key, `find` gives npos and `substr` throws.
  auto tail = [](const std::string& written) { return written.substr(written.find(R"(,"script")")); };
  struct Row {
    std::string input;
    std::string want;  // the written text from "script" on, or the error
  } rows[] = {
      {R"({"record":)" + kRecord + R"(,"review_stale":false,"comments":[]})",
       R"(,"script":null,"fill":null,"legacy":null,"review":null,"review_stale":false,"comments":[],"song":null})"},
      {R"({"record":)" + kRecord + R"(,"fill":null,"review":null,"legacy":null,"song":null,"extra":1,"review_stale":true,"comments":[]})",
       R"(,"script":null,"fill":null,"legacy":null,"review":null,"review_stale":true,"comments":[],"song":null})"},
      {R"({"record":)" + kRecord + R"(,"legacy":{"b":[1,"x",{"c":null}],"a":2.5},"review_stale":false,"comments":[]})",
       R"(,"script":null,"fill":null,"legacy":{"a":2.5,"b":[1,"x",{"c":null}]},"review":null,"review_stale":false,"comments":[],"song":null})"},
      {R"({"record":)" + kRecord + R"(,"legacy":7,"review_stale":false,"comments":[]})",
       R"(,"script":null,"fill":null,"legacy":7,"review":null,"review_stale":false,"comments":[],"song":null})"},
      {R"({"record":)" + kRecord +
           R"(,"review_stale":false,"comments":[{"id":"c2","beat_id":"b1","text":"x"},{"id":"c1","beat_id":"b2","slot":1,"text":"y","status":"applied","applied_in":"r2","written_on":"r0"}]})",
       R"(,"script":null,"fill":null,"legacy":null,"review":null,"review_stale":false,"comments":[)"
       R"({"id":"c2","beat_id":"b1","slot":null,"text":"x","created_at_ms":0,"status":"open","applied_in":null},)"
       R"({"id":"c1","beat_id":"b2","slot":1,"text":"y","created_at_ms":0,"status":"applied","applied_in":"r2","written_on":"r0"}],"song":null})"},
      {R"({"record":)" + kRecord + R"(,"comments":[]})", "missing field `review_stale`"},
      {R"({"record":)" + kRecord + R"(,"review_stale":false,"comments":null})", "invalid type: null, expected a sequence"},
      {R"({"record":)" + kRecord + R"(,"review_stale":null,"comments":[]})", "invalid type: null, expected a boolean"},
      {R"({"record":)" + kRecord + R"(,"review_stale":false,"comments":[],"fill":{}})", "missing field `beats`"},
      {R"({"review_stale":false,"comments":[]})", "missing field `record`"},
      {"[" + kRecord + R"(,null,null,null,null,false,[],null])",
       R"(,"script":null,"fill":null,"legacy":null,"review":null,"review_stale":false,"comments":[],"song":null})"},
      {"[" + kRecord + R"(,null,null,null,null,false,[]])", "invalid length 7, expected struct PlanDetails with 8 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct PlanDetails"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    const std::string got = read(r.input);
    // `read` returns either written JSON or an error text in the same string. The `{"record"`
    // prefix tells them apart, and an error is compared whole.
    EXPECT_EQ(got.starts_with(R"({"record")") ? tail(got) : got, r.want);
  }
}

TEST(PlanDetails, DuplicateKeyInContent) {
  // Parsing succeeds because buffered content keeps both `review_stale` entries. The duplicate is
  // reported one step later, when the record is read from it.
  auto c = json::parse_content(R"({"record":)" + kRecord + R"(,"review_stale":false,"review_stale":true,"comments":[]})");
  ASSERT_TRUE(c);
  auto d = json::from_value<PlanDetails>(*c, json::Src::content);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "duplicate field `review_stale`");
}

PlanRecord plan(std::string id, PlanStatus status, std::optional<std::uint32_t> applied) {
  PlanRecord p;
  p.run_id = std::move(id);
  p.status = status;
  p.applied_timeline_version = applied;
  return p;
}

// B is the active plan: it has the highest applied version, 2, among the confirmed ones. D has
// version 3 but is a draft, and must not displace B, or the first row would turn false. Staleness
// also needs a review whose stored fingerprint differs from the current one, so `aa` against `bb`
// is stale for B but not for A or C.
TEST(PlanDetails, ReviewStale) {
  PlanReview with_fp;
  with_fp.timeline_fingerprint = "00000000000000aa";
  PlanReview without_fp;
  const std::vector<PlanRecord> plans = {plan("A", PlanStatus::confirmed, 1), plan("B", PlanStatus::confirmed, 2),
                                         plan("C", PlanStatus::confirmed, std::nullopt),
                                         plan("D", PlanStatus::draft, 3)};
  struct Row {
    const char* label;
    const PlanReview* review;
    const char* run;
    const char* current;
    bool want;
  } rows[] = {
      {"the active plan with a changed timeline", &with_fp, "B", "00000000000000bb", true},
      {"the active plan, same timeline", &with_fp, "B", "00000000000000aa", false},
      {"an earlier confirmed plan", &with_fp, "A", "00000000000000bb", false},
      {"confirmed without an applied version", &with_fp, "C", "00000000000000bb", false},
      {"no fingerprint is never stale", &without_fp, "B", "00000000000000bb", false},
      {"no review", nullptr, "B", "00000000000000bb", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(review_stale(r.review, r.run, plans, r.current), r.want);
  }
}

}  // namespace
