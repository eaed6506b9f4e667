/*
 * Checks the form that carries floats as their 64 bits in hex, so that no digits are lost in JSON
 * text. exact wraps each float of a value tree and from_exact unwraps it, while other values and
 * malformed wrappers pass through unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "zo_contracts/cloud.hpp"
#include "zo_contracts/tool_error.hpp"

namespace {
namespace json = zo_contracts::json;
using zo_contracts::cloud::exact;
using zo_contracts::cloud::from_exact;

json::Value parse(std::string_view t) {
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one.
  auto v = json::parse_value(t);
  EXPECT_TRUE(v) << t;
  return v ? *v : json::Value();
}
std::string text(const json::Value& v) {
  return *json::write_value(v);
}

TEST(ExactFloats, Encode) {
  json::Value v = parse(R"({"a":1,"b":1.5,"c":[2.0,"x",null]})");
  json::Value e = exact(v);
  // The integer 1 stays as it is, but 2.0 is wrapped because it was read as a float.
  EXPECT_EQ(text(e), R"({"a":1,"b":{"$f64":"3ff8000000000000"},"c":[{"$f64":"4000000000000000"},"x",null]})");
  EXPECT_EQ(from_exact(e), v);
  EXPECT_EQ(text(exact(json::Value(-2.5))), R"({"$f64":"c004000000000000"})");
  EXPECT_EQ(text(exact(json::Value(0.0))), R"({"$f64":"0000000000000000"})");
  EXPECT_EQ(text(exact(json::Value(-0.0))), R"({"$f64":"8000000000000000"})");
}

TEST(ExactFloats, Decode) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Hex digits may be upper case, signed with a plus or padded with zeros, as long as the number
  // fits 64 bits. Infinity, NaN, bad digits or a second member leave the object as it was, with no
  // error.
  const Case cases[] = {
      {R"({"$f64":"3FF0000000000000"})", "1.0"},
      {R"({"$f64":"+3ff0000000000000"})", "1.0"},
      {R"({"$f64":"00000000000000003ff0000000000000"})", "1.0"},
      {R"({"$f64":"1"})", "5e-324"},
      {R"({"$f64":"8000000000000000"})", "-0.0"},
      {R"({"$f64":"7ff0000000000000"})", R"({"$f64":"7ff0000000000000"})"},
      {R"({"$f64":"7ff8000000000000"})", R"({"$f64":"7ff8000000000000"})"},
      {R"({"$f64":"-1"})", R"({"$f64":"-1"})"},
      {R"({"$f64":"zz"})", R"({"$f64":"zz"})"},
      {R"({"$f64":3})", R"({"$f64":3})"},
      {R"({"$f64":"10000000000000000f"})", R"({"$f64":"10000000000000000f"})"},
      {R"({"$f64":""})", R"({"$f64":""})"},
      {R"({"$f64":"+"})", R"({"$f64":"+"})"},
      {R"({"$f64":"3ff0000000000000","x":1})", R"({"$f64":"3ff0000000000000","x":1})"},
      {R"([{"k":{"$f64":"4000000000000000"}},2.5,7])", R"([{"k":2.0},2.5,7])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text(from_exact(parse(c.in))), c.out);
  }
}

TEST(ExactFloats, BitsSurviveBothWays) {
  for (std::uint64_t bits : {0x8000000000000000ull, 0x0000000000000001ull, 0x7fefffffffffffffull, 0x3fb999999999999aull}) {
    double d = std::bit_cast<double>(bits);
    json::Value back = from_exact(exact(json::Value(d)));
    ASSERT_TRUE(back.is_f64());
    // Bits are compared because -0.0 equals 0.0 as a number, which would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.as_f64()), bits);
  }
  // A malformed form is reported by the record reader where it expected a float.
  auto r = json::from_value<double>(from_exact(parse(R"({"$f64":"zz"})")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: map, expected f64");
}

}  // namespace
