/*
 * Pins down the JSON form of VisualOptions: its defaults, how partial input is merged over them,
 * and which values are refused. The Reading table sends text through read(), which parses it to a
 * generic value, builds the options and writes them back, so a row compares either a full written
 * text or an error. The expected texts are made by with(), which replaces one value in the default
 * text. Further tests fix the two key orders and the refusal of numbers that are not finite.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/options.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;

// The order in which to_json writes the members; with() edits this text, so the Reading rows
// depend on it as well.
const std::string kDefaultText =
    R"({"provider":"","model":"","interval_us":5000000,"window_us":30000000,"max_dimension":720,)"
    R"("window_strategy":"scenes","min_window_us":2000000,"movement_from_us":10000000,)"
    R"("movement_travel_pct":50.0,"min_interval_us":2000000,"max_interval_us":8000000})";
// Same content with keys in byte order, as a generic value writes them: `model` comes before
// `movement_from_us` because `d` sorts before `v`.
const std::string kDefaultSorted =
    R"({"interval_us":5000000,"max_dimension":720,"max_interval_us":8000000,"min_interval_us":2000000,)"
    R"("min_window_us":2000000,"model":"","movement_from_us":10000000,"movement_travel_pct":50.0,)"
    R"("provider":"","window_strategy":"scenes","window_us":30000000})";

// Options are read from parsed values only: text goes through a generic value first.
std::string read(const std::string& text) {
  // A row whose text does not parse gets its own prefix, so a typo in the table cannot pass for an
  // error of the options reader.
  auto v = json::parse_value(text);
  if (!v) return "bad test input: " + v.error().text();
  auto o = VisualOptions::from_value(*v);
  if (!o) return o.error().code + ": " + o.error().details.value_or("");
  return *to_json(*o);
}

// Replaces the value of one key in a flat object. The 3 covers two quotes and the colon:
// `"interval_us":` starts at 26, so its value starts at 26 + 11 + 3 = 40 and ends before the comma
// at 47. The opening quote keeps the search from matching inside `min_interval_us`. The key must
// be present, and the old value must hold no comma or closing brace. Passing the result back as
// `s` changes several keys.
std::string with(const std::string& key, const std::string& value, std::string s = kDefaultText) {
  auto p = s.find("\"" + key + "\":") + key.size() + 3;
  auto end = s.find_first_of(",}", p);
  return s.substr(0, p) + value + s.substr(end);
}

TEST(VisualOptions, Reading) {
  struct Row {
    std::string input;
    std::string expected;
  };
  // Reading checks types and integer widths, not sense: an interval of -1 or a dimension of 0 is
  // kept. An integer is taken for the f64 field and written as 40.0, but 720.0 is refused for a
  // u32. Of two `model` keys the later wins, as parsing to a value has already merged them. The
  // long array has 12 elements for 11 members, one too many.
  const Row rows[] = {
      {"{}", kDefaultText},
      {"[]", kDefaultText},
      {R"({"model":"qwen-vl","window_strategy":"fixed"})",
       with("model", R"("qwen-vl")", with("window_strategy", R"("fixed")"))},
      {R"(["p","m"])", with("model", R"("m")", with("provider", R"("p")"))},
      {R"({"other_tool":{"fps":2},"interval_us":1})", with("interval_us", "1")},
      {R"({"window_strategy":{"fixed":null}})", with("window_strategy", R"("fixed")")},
      {R"({"max_dimension":0})", with("max_dimension", "0")},
      {R"({"interval_us":-1})", with("interval_us", "-1")},
      {R"({"interval_us":0})", with("interval_us", "0")},
      {R"({"movement_travel_pct":40})", with("movement_travel_pct", "40.0")},
      {R"({"model":"a","model":"b"})", with("model", R"("b")")},
      {R"({"interval_us":-9223372036854775808})", with("interval_us", "-9223372036854775808")},
      {R"({"provider":null})", "invalid_json: invalid type: null, expected a string"},
      {R"({"window_strategy":"Fixed"})", "invalid_json: unknown variant `Fixed`, expected `scenes` or `fixed`"},
      {R"({"window_strategy":"unknown"})", "invalid_json: unknown variant `unknown`, expected `scenes` or `fixed`"},
      {R"({"window_strategy":{"fixed":1}})", "invalid_json: invalid type: integer `1`, expected unit"},
      {R"({"window_strategy":{}})", "invalid_json: invalid value: map, expected map with a single key"},
      {R"({"max_dimension":-1})", "invalid_json: invalid value: integer `-1`, expected u32"},
      {R"({"max_dimension":4294967296})", "invalid_json: invalid value: integer `4294967296`, expected u32"},
      {R"({"max_dimension":720.0})", "invalid_json: invalid type: floating point `720.0`, expected u32"},
      {R"({"interval_us":5e6})", "invalid_json: invalid type: floating point `5000000.0`, expected i64"},
      {R"({"interval_us":9223372036854775808})",
       "invalid_json: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"movement_travel_pct":"40"})", "invalid_json: invalid type: string \"40\", expected f64"},
      {R"(["","",1,1,1,"scenes",1,1,1.0,1,1,1])", "invalid_json: invalid length 12, expected fewer elements in array"},
      {R"("scenes")", "invalid_json: invalid type: string \"scenes\", expected struct VisualOptions"},
      {R"(null)", "invalid_json: invalid type: null, expected struct VisualOptions"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(read(r.input), r.expected);
  }
}

TEST(VisualOptions, GoldenTexts) {
  const VisualOptions d;
  EXPECT_EQ(*to_json(d), kDefaultText);
  // The direct write above keeps member order; this route sorts the keys, and both texts must read
  // back to the same options.
  auto v = to_json_value(d);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*json::write_value(*v), kDefaultSorted);
  EXPECT_EQ(VisualOptions::from_value(*v), d);
  EXPECT_EQ(VisualOptions::from_value(*json::parse_value(kDefaultText)), d);
  EXPECT_EQ(VisualOptions::from_value(*json::parse_value(kDefaultSorted)), d);
}

// A travel that is not finite has no JSON number; the write fails instead of producing a null
// that the reader would refuse.
TEST(VisualOptions, NonFiniteTravelIsNotWritten) {
  VisualOptions o;
  o.movement_travel_pct = std::numeric_limits<double>::quiet_NaN();
  auto text = to_json(o);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, "invalid_json");
  o.movement_travel_pct = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(to_json_value(o).has_value());
}

}  // namespace
