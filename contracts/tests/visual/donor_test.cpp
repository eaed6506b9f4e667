/*
 * Checks how a Donor and the windows inside it are read from JSON. Text is first parsed into a
 * value tree and the fields are then taken from that tree, so the expected errors carry no line
 * and column. Tables pair an input with the word read or with the exact error details, and further
 * tests look at defaults and field values.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/donor.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;

// The text must be valid JSON, since only the step from value to Donor is under test; a parse
// failure is reported together with the text.
Result<Donor> read(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return Donor::from_value(*v);
}

// Folds both outcomes into one string that a table can compare: read for success, otherwise the
// error details, or an empty string when the error has none.
std::string error_of(const std::string& text) {
  auto d = read(text);
  return d ? std::string("read") : d.error().details.value_or("");
}

const std::string kWindow = R"({"range":{"start_us":0,"end_us":5},"frames":[["frame-000000",40]]})";
// Ends in a comma and has no opening brace, so a row adds the brace and must go on with another
// key.
const std::string kHead = R"("task":"p","asset_id":"a","run_id":"r",)";

// The parameters key must be present, but null is a proper value for it. Empty options give the
// defaults.
TEST(Donor, ReadsTheMinimalObject) {
  auto d = read("{" + kHead + R"("options":{},"parameters":null,"versions":{},"windows":{}})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->task, "p");
  EXPECT_EQ(d->options, VisualOptions{});
  EXPECT_TRUE(d->parameters.is_null());
  EXPECT_TRUE(d->versions.empty());
  EXPECT_TRUE(d->windows.empty());
}

TEST(Donor, Reading) {
  const std::string tail = R"("parameters":null,"versions":{},"windows":{})";
  struct Row {
    std::string input;
    std::string error;  // "read" when it reads
  };
  // The first missing field in declaration order is the one named: without versions and windows,
  // the error is about versions. Unknown keys are skipped, and null does not stand for an empty
  // string, map or options object. An error inside a window comes through unchanged, without the
  // window id. The array form needs exactly seven elements.
  const Row rows[] = {
      {"{" + kHead + R"("options":{},"versions":{},"windows":{}})", "missing field `parameters`"},
      {"{}", "missing field `task`"},
      {"{" + kHead + R"("options":{},"parameters":1})", "missing field `versions`"},
      {"{" + kHead + R"("options":{},"x":"s","y":{"a":[1]},"z":[],)" + tail + "}", "read"},
      {R"({"task":null,"asset_id":"a","run_id":"r","options":{},)" + tail + "}",
       "invalid type: null, expected a string"},
      {R"({"task":1,"asset_id":"a","run_id":"r","options":{},)" + tail + "}",
       "invalid type: integer `1`, expected a string"},
      {"{" + kHead + R"("options":{},"parameters":null,"versions":{"tool":"0.2.0"},"windows":{}})", "read"},
      {"{" + kHead + R"("options":{},"parameters":null,"versions":{"tool":2},"windows":{}})",
       "invalid type: integer `2`, expected a string"},
      {"{" + kHead + R"("options":{},"parameters":null,"versions":["0.2.0"],"windows":{}})",
       "invalid type: sequence, expected a map"},
      {"{" + kHead + R"("options":{},"parameters":null,"versions":null,"windows":{}})",
       "invalid type: null, expected a map"},
      {"{" + kHead + R"("options":{},"parameters":null,"versions":{},"windows":[]})",
       "invalid type: sequence, expected a map"},
      {"{" + kHead + R"("options":{},"parameters":null,"versions":{},"windows":{"window-000000":{"range":[0,5]}}})",
       "missing field `frames`"},
      {"{" + kHead + R"("options":null,)" + tail + "}", "invalid type: null, expected struct VisualOptions"},
      {"{" + kHead + R"("options":{"window_strategy":"both"},)" + tail + "}",
       "unknown variant `both`, expected `scenes` or `fixed`"},
      {R"(["p","a","r",{},null,{},{}])", "read"},
      {R"(["p","a","r",{},null,{}])", "invalid length 6, expected struct Donor with 7 elements"},
      {R"(["p","a","r",{},null,{},{},1])", "invalid length 8, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Donor with 7 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct Donor"},
      {R"(true)", "invalid type: boolean `true`, expected struct Donor"},
      {R"(null)", "invalid type: null, expected struct Donor"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(error_of(r.input), r.error);
  }
}

TEST(Donor, FieldValues) {
  auto d = read("{" + kHead + R"("options":{"window_strategy":"fixed"},"parameters":{"b":1,"a":-2.5},)"
                              R"("versions":{"tool":"0.2.0"},"windows":{"window-000000":)" +
                kWindow + "}}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->options.window_strategy, WindowStrategy::fixed);
  // Options given in part keep the defaults for the rest.
  EXPECT_EQ(d->options.window_us, 30'000'000);
  const auto& params = d->parameters.as_object();
  ASSERT_EQ(params.size(), 2u);
  // The key b was written first, but the parsed object is sorted, so index 0 is a. The number kind
  // follows the text: -2.5 is f64 and 1 is u64.
  EXPECT_EQ(params[0].first, "a");
  EXPECT_EQ(params[0].second.kind(), json::Value::Kind::f64);
  EXPECT_EQ(params[1].second.kind(), json::Value::Kind::u64);
  EXPECT_EQ(d->versions.at("tool"), "0.2.0");
  const DonorWindow& w = d->windows.at("window-000000");
  // The outer parentheses keep the comma inside the braces from splitting the macro arguments.
  EXPECT_EQ(w.range, (analysis::TimeRange{0, 5}));
  ASSERT_EQ(w.frames.size(), 1u);
  EXPECT_EQ(w.frames[0], (std::pair<std::string, std::int64_t>{"frame-000000", 40}));
  // kWindow has no reply, and that is no error, unlike a missing range or missing frames.
  EXPECT_FALSE(w.reply.has_value());
}

TEST(DonorWindow, Reading) {
  struct Row {
    std::string input;
    std::string error;
  };
  // Frames are pairs of id and time, so an object, one element or three elements are refused, as
  // is a time of 1.5. The array form of a window has just range and frames; a third element is an
  // error, so reply cannot be given by position.
  const Row rows[] = {
      {kWindow, "read"},
      {R"([[0,5],[]])", "read"},
      {R"({"frames":[],"x":1,"range":[0,5]})", "read"},
      {R"({})", "missing field `range`"},
      {R"({"range":[0,5]})", "missing field `frames`"},
      {R"({"range":[0,5],"frames":null})", "invalid type: null, expected a sequence"},
      {R"({"range":null,"frames":[]})", "invalid type: null, expected struct TimeRange"},
      {R"({"range":[0,5],"frames":{}})", "invalid type: map, expected a sequence"},
      {R"({"range":[0,5],"frames":[{"id":"f","t":1}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"range":[0,5],"frames":[["f"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"range":[0,5],"frames":[["f",1,2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"range":[0,5],"frames":[["f",1.5]]})", "invalid type: floating point `1.5`, expected i64"},
      {R"([[0,5]])", "invalid length 1, expected struct DonorWindow with 2 elements"},
      {R"([[0,5],[],1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto w = DonorWindow::from_value(*json::parse_value(r.input));
    EXPECT_EQ(w ? std::string("read") : w.error().details.value_or(""), r.error);
  }
}

}  // namespace
