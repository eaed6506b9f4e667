/*
 * Pins down how the subscription quota and its start/end span are read from JSON and written back.
 * Tables pair an input text with the compact text expected back, or with the exact error and its
 * position, and go to check_forms. The last test takes a span through a generic value and writes a
 * quota in the pretty layout.
 */
#include <gtest/gtest.h>

#include "zo_test/forms.hpp"

#include "zo_contracts/quota.hpp"
#include "zo_contracts/tool_error.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

TEST(SubscriptionQuota, JsonForms) {
  // Object keys may be left out, but the array form needs both elements, so {} reads while [0.5]
  // fails. A refused value is reported at its last character: in {"five_hour":"a"} the string
  // fills columns 14 to 16, hence column 16.
  const FormCase cases[] = {
      {"{}", R"({"five_hour":null,"seven_day":null})"},
      {R"({"five_hour":12})", R"({"five_hour":12.0,"seven_day":null})"},
      {R"({"five_hour":0.25,"seven_day":null,"other":[1,{"x":2}]})", R"({"five_hour":0.25,"seven_day":null})"},
      {"[null,0.5]", R"({"five_hour":null,"seven_day":0.5})"},
      {"[0.5]", "invalid length 1, expected struct SubscriptionQuota with 2 elements at line 1 column 5"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {R"({"five_hour":"a"})", "invalid type: string \"a\", expected f64 at line 1 column 16"},
      {R"({"five_hour":true})", "invalid type: boolean `true`, expected f64 at line 1 column 17"},
      {R"({"five_hour":1,"five_hour":2})", "duplicate field `five_hour` at line 1 column 26"},
      {"7", "invalid type: integer `7`, expected struct SubscriptionQuota at line 1 column 1"},
  };
  check_forms<SubscriptionQuota>(cases, zo_test::Readings::text_round_trip);
}

TEST(SubscriptionQuotaSpan, JsonForms) {
  // Both ends are required even though each may be an empty object; a lone [{}] fails on the
  // length of the outer array.
  const FormCase cases[] = {
      {R"({"start":{},"end":{}})",
       R"({"start":{"five_hour":null,"seven_day":null},"end":{"five_hour":null,"seven_day":null}})"},
      {R"([[1,2],{"seven_day":3}])",
       R"({"start":{"five_hour":1.0,"seven_day":2.0},"end":{"five_hour":null,"seven_day":3.0}})"},
      {R"({"start":{}})", "missing field `end` at line 1 column 12"},
      {R"({"end":{}})", "missing field `start` at line 1 column 10"},
      {R"([{}])", "invalid length 1, expected struct SubscriptionQuotaSpan with 2 elements at line 1 column 4"},
      {R"({"start":{},"start":{}})", "duplicate field `start` at line 1 column 19"},
      {R"(null)", "invalid type: null, expected struct SubscriptionQuotaSpan at line 1 column 4"},
  };
  check_forms<SubscriptionQuotaSpan>(cases, zo_test::Readings::text_round_trip);
}

TEST(SubscriptionQuota, GenericValueAndPretty) {
  // These fractions are exact in binary, so the equality below needs no tolerance.
  SubscriptionQuotaSpan s{{0.5, std::nullopt}, {0.75, 0.125}};
  auto v = to_json_value(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*from_json_value<SubscriptionQuotaSpan>(*v), s);
  EXPECT_EQ(*to_json_pretty(s.start), "{\n  \"five_hour\": 0.5,\n  \"seven_day\": null\n}");
}

}  // namespace
