/*
 * Checks the JSON reader against small records and raw values by comparing exact results,
 * including the line and column of an error. Two routes are covered: parsing text straight into a
 * type, and parsing it into a tree first and converting that, where errors carry no position.
 * Small helpers turn either route into one string, the compact JSON written back or the error, so
 * most tests are tables of text and expectation. The tests share the records from
 * json_records.hpp, so a changed field, default or order there moves expected texts here. Later
 * tests cover depth and size limits, the kind of an error and the path of the failing field.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_records.hpp"
#include "zo_contracts/json/bounds.hpp"

namespace {
using namespace zo_test;
namespace json = zo_contracts::json;

struct Case {
  std::string text;
  std::string expected;  // the compact form written back, or the full error text
};

// Reads T from text; gives the record written back compactly, or the error text.
template <class T>
std::string outcome(std::string_view text) {
  // Parsing and writing report failure separately, and a write failure gets a prefix so that it
  // cannot pass for an expected read error.
  auto r = json::parse<T>(text);
  if (!r) return r.error().text();
  auto w = json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

// Takes the two-step route: text to tree, then tree to T. The source must match the tree, so the
// same src picks the parser and is passed on to from_value. A text that fails in the first step is
// marked with `parse: `.
template <class T>
std::string outcome_value(std::string_view text, json::Src src = json::Src::generic) {
  auto v = src == json::Src::generic ? json::parse_value(text) : json::parse_content(text);
  if (!v) return "parse: " + v.error().text();
  auto r = json::from_value<T>(*v, src);
  if (!r) return r.error().text();
  // The written result is used without a check, so the cases must give records that can be
  // written.
  return *json::write(*r);
}

template <class T>
void run_text(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<T>(c.text), c.expected);
  }
}

TEST(JsonRead, Integers) {
  // The column is that of the last character read when the value was refused. In
  // `{"u32":4294967296}` the number follows seven characters and has ten digits, giving 17; a list
  // or map is refused at its opening bracket, column 8. `-0` counts as a float because an integer
  // would lose the sign, and `1e2` is a float although its value is whole. A number too large for
  // u32 but within 64 bits is still an integer, so it gets the `invalid value` message instead of
  // the type one.
  run_text<Ints>({
      {R"({"u32":4294967295})", R"({"u8":0,"u32":4294967295,"u64":0,"size":0,"i32":0,"i64":0})"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
      {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"u32":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 10"},
      {R"({"u32":null})", "invalid type: null, expected u32 at line 1 column 11"},
      {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
      {R"({"u32":[1]})", "invalid type: sequence, expected u32 at line 1 column 8"},
      {R"({"u32":{}})", "invalid type: map, expected u32 at line 1 column 8"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"size":-3})", "invalid value: integer `-3`, expected usize at line 1 column 10"},
      {R"({"u64":18446744073709551615})",
       R"({"u8":0,"u32":0,"u64":18446744073709551615,"size":0,"i32":0,"i64":0})"},
      // Beyond 64 bits the parser reads a float.
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"i64":-9223372036854775808})",
       R"({"u8":0,"u32":0,"u64":0,"size":0,"i32":0,"i64":-9223372036854775808})"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 27"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"u32":1e400})", "number out of range at line 1 column 12"},
      {R"({"u32":01})", "invalid number at line 1 column 9"},
      {R"({"u32":-})", "invalid number at line 1 column 9"},
      {R"({"u32":1.})", "invalid number at line 1 column 10"},
      {R"({"u32":+1})", "expected value at line 1 column 8"},
  });
}

TEST(JsonRead, Floats) {
  // Too large is an error, but too small is not: 1e-400 reads as 0.0. Integers are accepted for
  // floats and written back with a fraction, so 3 becomes 3.0, and here `-0` keeps its sign.
  run_text<Floats>({
      {R"({"f64":3})", R"({"f64":3.0,"f32":0.0,"maybe":null})"},
      {R"({"f64":-0})", R"({"f64":-0.0,"f32":0.0,"maybe":null})"},
      {R"({"f64":1e400})", "number out of range at line 1 column 12"},
      {R"({"f64":-1e400})", "number out of range at line 1 column 13"},
      {R"({"f64":1e-400})", R"({"f64":0.0,"f32":0.0,"maybe":null})"},
      {R"({"f64":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
      {R"({"f32":0.1,"maybe":2.5})", R"({"f64":0.0,"f32":0.1,"maybe":2.5})"},
      {R"({"f32":null})", "invalid type: null, expected f32 at line 1 column 11"},
      // Beyond the 32-bit range: refused, never read as an infinity the writer cannot take back.
      {R"({"f32":-1e39})", "number out of range at line 1 column 12"},
      {R"({"maybe":null})", R"({"f64":0.0,"f32":0.0,"maybe":null})"},
      // A long digit string still reads.
      {R"({"f64":0.1000000000000000055511151231257827021181583404541015625})",
       R"({"f64":0.1,"f32":0.0,"maybe":null})"},
  });
  // The 32-bit range is checked when converting from a tree too, where 1e39 was already accepted
  // as a 64-bit number.
  EXPECT_EQ(outcome_value<Floats>(R"({"f32":1e39})"), "number out of range");
  // 3.4028234e38 lies just below the largest 32-bit float and rounds to it; the shortest text for
  // that float is 3.4028235e+38.
  EXPECT_EQ(outcome_value<Floats>(R"({"f32":3.4028234e38})"), R"({"f64":0.0,"f32":3.4028235e+38,"maybe":null})");
}

TEST(JsonRead, Records) {
  // The expected texts omit muted, steps, counts, extra and last while they hold their defaults,
  // but show note as null. A missing field is reported at the closing brace, since a later key
  // could still have supplied it; a duplicate is reported at the end of its second key, so column
  // 14 in the fourth row. Repeats are refused for declared fields alone: unknown keys may repeat,
  // and in the counts map the last value for `b` wins.
  run_text<Doc>({
      {R"({"id":"a"})", R"({"id":"a","note":null,"width":1920,"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      {R"({"note":"n"})", "missing field `id` at line 1 column 12"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      // Keys compare after their escapes are decoded; case matters.
      {R"({"id":"a","\u0069d":"b"})", "duplicate field `id` at line 1 column 19"},
      {R"({"Id":"a","id":"b"})", R"({"id":"b","note":null,"width":1920,"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      // A duplicate is refused before its value is read, even after a first null.
      {R"({"id":"a","note":null,"note":5})", "duplicate field `note` at line 1 column 28"},
      {R"({"id":"a","x":1,"x":[{"y":2}]})", R"({"id":"a","note":null,"width":1920,"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      {R"({"id":"a","steps":[{"name":"s","state":"done"},["t"],["u",{"active":null}]]})",
       R"({"id":"a","note":null,"width":1920,"steps":[{"name":"s","state":"done"},{"name":"t","state":"pending"},{"name":"u","state":"active"}],"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      {R"({"id":"a","steps":[{"state":"done"}]})", "missing field `name` at line 1 column 35"},
      {R"({"id":"a","counts":{"b":2,"a":1,"b":3}})",
       R"({"id":"a","note":null,"width":1920,"counts":{"a":1,"b":3},"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      {R"({"id":"a","counts":[1]})", "invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"id":"a","steps":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","muted":1})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"id":"a","muted":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 24"},
      {"5", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
      {R"({"id":"a"} {})", "trailing characters at line 1 column 12"},
      {"\n\t {\"id\":\"a\"}\r\n ", R"({"id":"a","note":null,"width":1920,"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      {"{\n\"id\":\n5}", "invalid type: integer `5`, expected a string at line 3 column 1"},
  });
}

TEST(JsonRead, ArrayForm) {
  // Two values are enough: id is required, note has no default in its declaration, and the nine
  // fields after them are defaulted.
  run_text<Doc>({
      {R"(["a",null])", R"({"id":"a","note":null,"width":1920,"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0]})"},
      // An optional field that is not defaulted must be present in the array form.
      {R"(["a"])", "invalid length 1, expected struct Doc with 11 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Doc with 11 elements at line 1 column 2"},
  });
  // After five values the sixth field takes its default, and the seventh, which is required, is
  // the one that fails. The length in the error is the index of that field, 6, not the 5 values
  // given. An eighth value is refused as trailing characters at its own column, 16, because the
  // reader expects the closing bracket there.
  run_text<Gap>({
      {"[1,2,3,4,5]", "invalid length 6, expected struct Gap with 7 elements at line 1 column 11"},
      {"[1,2,3,4,5,6,7]", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})"},
      {"[1,2,3,4,5,6,7,8]", "trailing characters at line 1 column 16"},
      {"[1,2,3,4,5,6,7,]", "trailing comma at line 1 column 16"},
      {"[1,2,3,4,5,6,7", "EOF while parsing a list at line 1 column 14"},
  });
  // A record of one field gets the singular `1 element` in its message.
  run_text<One>({
      {"[]", "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {R"(["x"])", R"({"only":"x"})"},
  });
  // Every field defaulted: any prefix of the array reads.
  run_text<Ints>({
      {"[]", R"({"u8":0,"u32":0,"u64":0,"size":0,"i32":0,"i64":0})"},
      {"[1,2]", R"({"u8":1,"u32":2,"u64":0,"size":0,"i32":0,"i64":0})"},
      {"[1,2,3,4,5,6,7]", "trailing characters at line 1 column 14"},
      {"[null]", "invalid type: null, expected u8 at line 1 column 5"},
  });
}

// Converts the same text from both kinds of tree. They agree on missing fields and wrong types but
// differ on surplus values and repeated keys: with `a` given as 1 and then 9, the generic value
// yields 9, while content reports the duplicate.
TEST(JsonRead, FromGenericValueAndContent) {
  struct VCase {
    std::string text;
    std::string generic;
    std::string content;
  };
  const VCase cases[] = {
      {"[1,2,3,4,5,6,7,8]", "invalid length 8, expected fewer elements in array",
       "invalid length 8, expected 7 elements in sequence"},
      {"[1,2,3,4,5]", "invalid length 6, expected struct Gap with 7 elements",
       "invalid length 6, expected struct Gap with 7 elements"},
      // A key seen twice keeps its last value in a generic value; content keeps both.
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"g":7,"a":9})", R"({"a":9,"b":2,"c":3,"d":4,"e":5,"f":0,"g":7})",
       "duplicate field `a`"},
      {R"({"a":1})", "missing field `b`", "missing field `b`"},
      {R"("x")", "invalid type: string \"x\", expected struct Gap", "invalid type: string \"x\", expected struct Gap"},
      {R"([1.5])", "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_value<Gap>(c.text, json::Src::generic), c.generic);
    EXPECT_EQ(outcome_value<Gap>(c.text, json::Src::content), c.content);
  }
  // The wording for surplus values has a singular form as well.
  EXPECT_EQ(outcome_value<One>(R"(["a","b"])", json::Src::content), "invalid length 2, expected 1 element in sequence");
}

TEST(JsonRead, Enumerations) {
  // A variant can be given as a string or as a map with that one key and a null value. Other
  // tokens in the text fail with `expected value` and not with a type error, as does a second key
  // in the map. Variant names are case-sensitive, so `Done` is unknown.
  run_text<Step>({
      {R"({"name":"n","state":"done"})", R"({"name":"n","state":"done"})"},
      {R"({"name":"n","state":{"done":null}})", R"({"name":"n","state":"done"})"},
      {R"({"name":"n","state":{"done":1}})", "invalid type: integer `1`, expected unit at line 1 column 29"},
      {R"({"name":"n","state":2})", "expected value at line 1 column 21"},
      {R"({"name":"n","state":null})", "expected value at line 1 column 21"},
      {R"({"name":"n","state":{}})", "expected value at line 1 column 22"},
      {R"({"name":"n","state":{"done":null,"x":null}})", "expected value at line 1 column 33"},
      {R"({"name":"n","state":{1:null}})", "key must be a string at line 1 column 22"},
      {R"({"name":"n","state":{"done" null}})", "expected `:` at line 1 column 29"},
      {R"({"name":"n","state":"Done"})",
       "unknown variant `Done`, expected one of `pending`, `active`, `done` at line 1 column 26"},
  });
  // With two variants the message joins them with `or` and drops the `one of` used for longer
  // lists.
  EXPECT_EQ(outcome<std::vector<Pair2>>(R"(["up"])"), "unknown variant `up`, expected `left` or `right` at line 1 column 5");
  // Weather declares a fallback, so an unknown name reads as `unknown` instead of failing, and is
  // written back that way: `foggy` is lost.
  EXPECT_EQ(outcome<std::vector<Weather>>(R"(["foggy","sunny"])"), R"(["unknown","sunny"])");

  struct VCase {
    std::string text;
    std::string expected;
  };
  // From a tree the same mistakes give other messages than from text: 2, null and an empty map
  // name the expected shape instead of `expected value`. A change to one route therefore needs
  // both tables checked.
  const VCase values[] = {
      {R"({"name":"n","state":{"done":null}})", R"({"name":"n","state":"done"})"},
      {R"({"name":"n","state":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"name":"n","state":null})", "invalid type: null, expected string or map"},
      {R"({"name":"n","state":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","state":{"a":null,"b":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","state":{"done":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"n","state":"x"})", "unknown variant `x`, expected one of `pending`, `active`, `done`"},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_value<Step>(c.text), c.expected);
  }
}

TEST(JsonRead, FixedGroups) {
  // Pairs and tuples are described as `a tuple of size N`, std::array as `an array of length N`.
  // Too few values give a length error at the closing bracket, too many give trailing characters
  // at the first surplus one. The last row shows the elements following their own types' rules: 2
  // becomes 2.0 and `rain` falls back to `unknown`.
  run_text<Doc>({
      {R"({"id":"a","pair":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 20"},
      {R"({"id":"a","pair":[1,"b","c"]})", "trailing characters at line 1 column 25"},
      {R"({"id":"a","triple":[true,2]})", "invalid length 2, expected a tuple of size 3 at line 1 column 27"},
      {R"({"id":"a","xyz":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 21"},
      {R"({"id":"a","xyz":5})", "invalid type: integer `5`, expected an array of length 3 at line 1 column 17"},
      {R"({"id":"a","triple":[true,2,"rain"]})",
       R"({"id":"a","note":null,"width":1920,"pair":[0,""],"triple":[true,2.0,"unknown"],"xyz":[0,0,0]})"},
  });
}

TEST(JsonRead, StrictRecords) {
  // The JSON key of the member count is `n`, so `count` itself is an unknown key. It is refused at
  // the end of the key, column 19, before its value is read.
  run_text<Strict>({
      {R"({"kind":"k","n":2})", R"({"kind":"k","n":2})"},
      {R"({"kind":"k","count":2})", "unknown field `count`, expected `kind` or `n` at line 1 column 19"},
  });
}

TEST(JsonRead, Syntax) {
  run_text<json::Value>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"'a'", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"b\":1,\"a\":[2,{\"c\":null}],\"b\":3}", R"({"a":[2,{"c":null}],"b":3})"},
  });
}

TEST(JsonRead, NestingLimit) {
  // Makes n nested empty lists, with the brackets balanced so that depth is the one thing that can
  // fail.
  auto nest = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_TRUE(json::parse_value(nest(127)));
  // 127 levels read and the 128th is refused at its own bracket.
  EXPECT_EQ(outcome<json::Value>(nest(128)), "recursion limit exceeded at line 1 column 128");
  // Unknown keys are skipped without the limit; the same nesting in a known list fails.
  std::string deep = nest(500);
  EXPECT_EQ(outcome<Step>(R"({"name":"n","junk":)" + deep + "}"), R"({"name":"n","state":"pending"})");
  // The record takes up one level itself, so the 127th bracket of the list is the one refused: 18
  // characters before the list plus 127 gives column 145.
  EXPECT_EQ(outcome<Doc>(R"({"id":"a","extra":)" + deep + "}"), "recursion limit exceeded at line 1 column 145");
  // A hostile depth is refused, never a stack overflow.
  std::string huge(1'000'000, '[');
  EXPECT_EQ(outcome<json::Value>(huge), "recursion limit exceeded at line 1 column 128");
  // Skipping an unknown key goes through all million brackets and then reports the missing end: 19
  // characters before them plus 1000000 gives column 1000019.
  EXPECT_EQ(outcome<Step>(R"({"name":"n","junk":)" + huge), "EOF while parsing a list at line 1 column 1000019");
}

TEST(JsonRead, LargeInputs) {
  // A 100 MB string reads whole; a cut-off one fails cleanly.
  std::string big = "{\"name\":\"" + std::string(100'000'000, 'x') + "\"}";
  auto r = json::parse<Step>(big);
  // Stops the test on a failed read, because the next line looks into the record.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name.size(), 100'000'000u);
  // Cuts the closing quote and brace, so the string itself is left unfinished.
  big.resize(big.size() - 2);
  // Compares message, which leaves out the line and column that text() adds.
  EXPECT_EQ(json::parse<Step>(big).error().message, "EOF while parsing a string");
  // A number of a million digits is a float out of range.
  EXPECT_EQ(outcome<json::Value>(std::string(1'000'000, '9')), "number out of range at line 1 column 1000000");
}

// The rule that refused says whether the text or the value's shape is at fault.
TEST(JsonRead, ErrorKinds) {
  using Kind = json::Error::Kind;
  // 200 levels, enough to pass the nesting limit that the row using it needs to hit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct KCase {
    std::string text;
    Kind kind;
  };
  // Similar mistakes can differ in kind. A pair with too many values is a syntax error, because
  // the closing bracket was expected, but one with too few is a shape error. Likewise 1e400 cannot
  // be read as a number at all, while -1 is a good number that width cannot hold.
  const KCase cases[] = {
      {R"({"id":"a"} {})", Kind::syntax},
      {R"({"id":"a")", Kind::syntax},
      {R"({"id":"a\x"})", Kind::syntax},
      {R"({"id":"a","pair":[1,"b","c"]})", Kind::syntax},  // trailing characters
      {R"({"id":"a","xyz":[1,2,3,]})", Kind::syntax},      // trailing comma
      {R"({"id":"a","extra":)" + deep + "}", Kind::syntax},  // recursion limit exceeded
      {R"({"id":"a","width":1e400})", Kind::syntax},       // number out of range
      {R"({"id":"a","steps":[{"name":"s","state":null}]})", Kind::syntax},  // expected value
      {R"({"note":"n"})", Kind::shape},
      {R"({"id":"a","id":"b"})", Kind::shape},
      {R"({"id":5})", Kind::shape},
      {R"({"id":"a","width":-1})", Kind::shape},
      {R"({"id":"a","steps":[{"name":"s","state":"gone"}]})", Kind::shape},
      {R"({"id":"a","pair":[1]})", Kind::shape},
      {R"(["a"])", Kind::shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse<Doc>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
  // An unknown key in a strict record is a matter of shape, as the text itself is well-formed.
  auto strict = json::parse<Strict>(R"({"kind":"k","count":2})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, Kind::shape);
  // A generic value is well-formed already: every refusal is one of shape.
  auto g = json::from_value<Doc>(*json::parse_value(R"({"id":5})"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, Kind::shape);
}

TEST(JsonRead, FailingFieldPath) {
  struct PCase {
    std::string text;
    std::string path;
  };
  // List positions appear in brackets from zero, and record fields and map keys are joined with
  // dots. An error after the whole value has been read belongs to no field and gives `.`.
  const PCase cases[] = {
      {R"({"id":"a","steps":[{"name":"x"},{"name":"y","state":"z"}]})", "steps[1].state"},
      {R"({"id":"a","counts":{"k":"v"}})", "counts.k"},
      {R"({"id":5})", "id"},
      {R"({"id":"a"} x)", "."},
      {R"({"id":"a","xyz":[1,2,"3"]})", "xyz[2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse<Doc>(c.text, {.track_path = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, c.path);
    auto v = json::parse_value(c.text);
    // The row with trailing text fails here already and has no tree to convert. For the other rows
    // both routes must name the same path.
    if (v) {
      auto g = json::from_value<Doc>(*v, json::Src::generic, {.track_path = true});
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().path, c.path);
    }
  }
  // Without the hook no path is kept.
  EXPECT_EQ(json::parse<Doc>(R"({"id":5})").error().path, "");
}

// A text's longest string (a member's name too) is measured as read, and named as the failing field
// of a record is.
TEST(JsonRead, LongestTextAndItsField) {
  struct LCase {
    std::string text;
    std::string longest;  // as read
    std::string field;
  };
  // Length is counted in bytes after escapes are decoded. The emoji is written with twelve
  // characters but decodes to four bytes, which still beats the three of `abc`; é and 中 together
  // make five. A member's name can win as well, as `a name` does with six.
  const LCase cases[] = {
      {R"({"a":"xy","b":[1,{"c":"xyz"}]})", "xyz", "b[1].c"},
      {R"({"k":"\u00e9\u4e2d"})", "é中", "k"},
      {R"(["\ud83d\ude00","abc"])", "😀", "[0]"},
      {R"({"a name":1,"b":[]})", "a name", "a name"},
      {R"("\n\t\"\\\/")", "\n\t\"\\/", "."},
      {R"([[1,2],{"x":[3,"four"]}])", "four", "[1].x[1]"},
      {R"({"a":{"b":"c"},"d":{"e":"fg","h":"i"}})", "fg", "d.e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto shape = json::shape_of(c.text);
    EXPECT_EQ(shape.longest_text, c.longest.size());
    // longest_at is an offset into the raw text, where it lands on a quote, and not into the
    // decoded string.
    EXPECT_EQ(c.text[shape.longest_at], '"');
    // The path is worked out in a second step, from the same text and the offset just found.
    EXPECT_EQ(json::field_at(c.text, shape.longest_at), c.field);
  }
}

}  // namespace
