#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <variant>

#include "json_records.hpp"
#include "zo_contracts/json/object_of.hpp"

namespace {
using namespace zo_test;
namespace json = zo_contracts::json;

TEST(JsonWrite, FloatTexts) {
  struct F64 {
    double v;
    const char* text;
  };
  const F64 f64s[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {100.0, "100.0"}, {0.5, "0.5"}, {123.456, "123.456"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"}, {2.5e-7, "2.5e-7"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {123456789.0, "123456789.0"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {-3.0, "-3.0"}, {0.1, "0.1"},
      {1234567890123456.7, "1234567890123456.8"}, {-0.000012, "-0.000012"},
  };
  for (const auto& c : f64s) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::f64_text(c.v), c.text);
  }
  struct F32 {
    float v;
    const char* text;
  };
  const F32 f32s[] = {
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {1e13f, "1e+13"}, {1e12f, "1000000000000.0"},
      {0.1f, "0.1"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e+38"}, {-0.0f, "-0.0"},
  };
  for (const auto& c : f32s) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::f32_text(c.v), c.text);
  }
}

TEST(JsonWrite, FloatsRoundTripBitForBit) {
  std::mt19937_64 rng(20261215);
  auto check_layout = [](const std::string& t, int lo, int hi, double v) {
    // Plain notation always has a fractional part; otherwise a signed exponent.
    bool sci = t.find('e') != std::string::npos;
    int e = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
    if (!sci) {
      EXPECT_NE(t.find('.'), std::string::npos) << t;
      EXPECT_TRUE(e >= lo - 1 && e <= hi + 1) << t;
    } else {
      char sign = t[t.find('e') + 1];
      EXPECT_TRUE(sign == '+' || sign == '-') << t;
    }
  };
  for (int i = 0; i < 200000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string t = json::f64_text(d);
    auto back = json::parse<double>(t);
    ASSERT_TRUE(back) << t;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << t;
    check_layout(t, -5, 15, d);
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    std::string tf = json::f32_text(f);
    auto fb = json::parse<float>(tf);
    ASSERT_TRUE(fb) << tf;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*fb), std::bit_cast<std::uint32_t>(f)) << tf;
    check_layout(tf, -6, 12, f);
  }
  // Values near the layout boundaries, where the exponent of the shortest digits decides.
  for (double d : {9.999999999999999e15, 1e16 - 2, 0.0000099999, 0.00001, 9.99999e-6}) {
    std::string t = json::f64_text(d);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*json::parse<double>(t)), std::bit_cast<std::uint64_t>(d)) << t;
  }
}

TEST(JsonWrite, TextEscapes) {
  EXPECT_EQ(*json::write(std::string("a\x01" "b")), "\"a\\u0001b\"");
  EXPECT_EQ(*json::write(std::string("\"\\\b\f\n\r\t\x1f/\x7f\xC3\xA9中")),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u001f/\x7f\xC3\xA9中\"");
  // A text that is not UTF-8 has no JSON form: writing fails instead of producing bad JSON.
  auto bad = zo_contracts::to_json(std::string("a\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_json");
}

// The writer looks at texts several bytes at a time: a byte that needs care is found wherever it
// stands (first, last, either side of a block edge, in short and long texts), in values and keys.
TEST(JsonWrite, TextEscapesAtEveryPlace) {
  struct Piece {
    std::string raw, written;
  };
  const Piece pieces[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\t", "\\t"}, {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {" ", " "}, {"\xC3\xA9", "\xC3\xA9"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\"\\\n", "\\\"\\\\\\n"},
  };
  for (const auto& piece : pieces) {
    for (std::size_t len = 0; len <= 19; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string before(at, 'a'), after(len - at, 'z');
        const std::string text = before + piece.raw + after;
        const std::string quoted = "\"" + before + piece.written + after + "\"";
        SCOPED_TRACE(quoted);
        EXPECT_EQ(*json::write(text), quoted);
        EXPECT_EQ(*json::write(std::map<std::string, int>{{text, 1}}), "{" + quoted + ":1}");
        EXPECT_EQ(*json::write(std::map<std::string, int>{{text, 1}}, 2), "{\n  " + quoted + ": 1\n}");
      }
    }
  }
  // A long text with a byte to escape every 37 bytes and one character of two bytes every 50.
  std::string text, quoted = "\"";
  for (int i = 0; i < 3000; ++i) {
    if (i % 37 == 0) {
      text += '\n';
      quoted += "\\n";
    } else if (i % 50 == 0) {
      text += "\xC3\xA9";
      quoted += "\xC3\xA9";
    } else {
      text += static_cast<char>('a' + i % 26);
      quoted += static_cast<char>('a' + i % 26);
    }
  }
  EXPECT_EQ(*json::write(text), quoted + "\"");
  // A byte that is not UTF-8 fails the write wherever it stands.
  for (const std::string bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\x80"}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + bad + std::string(17 - at, 'z');
      EXPECT_FALSE(json::write(text)) << at;
      EXPECT_FALSE(json::write(std::map<std::string, int>{{text, 1}})) << at;
    }
  }
}

// A long output (several megabytes) is written whole, compact and pretty, as a list and as a
// generic value.
TEST(JsonWrite, LongOutputIsWrittenWhole) {
  std::vector<std::string> texts;
  std::string compact = "[", pretty = "[";
  for (int i = 0; i < 120000; ++i) {
    std::string t = "line " + std::to_string(i) + (i % 3 == 0 ? "\t\"é\"" : " of a long list");
    std::string q = "\"line " + std::to_string(i) + (i % 3 == 0 ? "\\t\\\"é\\\"" : " of a long list") + "\"";
    texts.push_back(std::move(t));
    compact += (i > 0 ? "," : "") + q;
    pretty += (i > 0 ? ",\n  " : "\n  ") + q;
  }
  compact += "]";
  pretty += "\n]";
  ASSERT_GT(compact.size(), std::size_t{2} << 20);
  // Texts this long are compared by their first difference, not by a full diff.
  auto same = [](const std::string& got, const std::string& want) -> ::testing::AssertionResult {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                         << at << ": \"" << got.substr(at, 40) << "\" instead of \""
                                         << want.substr(at, 40) << "\"";
  };
  EXPECT_TRUE(same(*json::write(texts), compact));
  EXPECT_TRUE(same(*json::write(texts, 2), pretty));
  EXPECT_TRUE(same(*json::write_value(*json::to_value(texts)), compact));
  EXPECT_TRUE(same(*json::write_value(*json::to_value(texts), 2), pretty));
}

TEST(JsonWrite, PrettyAndCompact) {
  Doc d;
  d.id = "x";
  d.steps = {{"a", StepState::done}};
  d.extra = json::Value::object();
  d.extra.set("z", json::Value::array());
  d.extra.set("a", 1);
  EXPECT_EQ(*json::write(d),
            R"({"id":"x","note":null,"width":1920,"steps":[{"name":"a","state":"done"}],"pair":[0,""],"triple":[false,0.0,"sunny"],"xyz":[0,0,0],"extra":{"a":1,"z":[]}})");
  EXPECT_EQ(*zo_contracts::to_json_pretty(d), R"({
  "id": "x",
  "note": null,
  "width": 1920,
  "steps": [
    {
      "name": "a",
      "state": "done"
    }
  ],
  "pair": [
    0,
    ""
  ],
  "triple": [
    false,
    0.0,
    "sunny"
  ],
  "xyz": [
    0,
    0,
    0
  ],
  "extra": {
    "a": 1,
    "z": []
  }
})");
  Lists empty;
  EXPECT_EQ(*json::write(empty), R"({"nested":[],"weathers":[]})");
  EXPECT_EQ(*json::write(empty, 2), "{\n  \"nested\": [],\n  \"weathers\": []\n}");
  EXPECT_EQ(*json::write(json::Value::object(), 2), "{}");
}

TEST(JsonWrite, GenericValueHasSortedKeys) {
  Doc d;
  d.id = "x";
  d.note = "n";
  d.muted = true;
  auto v = zo_contracts::to_json_value(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(*json::write_value(*v),
            R"({"id":"x","muted":true,"note":"n","pair":[0,""],"triple":[false,0.0,"sunny"],"width":1920,"xyz":[0,0,0]})");
  auto back = zo_contracts::from_json_value<Doc>(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*json::write(*back), *json::write(d));
  // f32 is widened in a generic value.
  Floats f;
  f.f32 = 0.1f;
  EXPECT_EQ(*json::write_value(*json::to_value(f)), R"({"f32":0.10000000149011612,"f64":0.0,"maybe":null})");
  // Non-negative integers compare equal whatever their C++ type.
  EXPECT_EQ(json::Value(5), json::Value(5u));
  EXPECT_FALSE(json::Value(0.0) == json::Value(-0.0));
}

// A listed object is a generic one: the same text as one built with set, whatever the order.
TEST(JsonWrite, ObjectOfListedMembersHasSortedUniqueKeys) {
  json::Value built = json::Value::object();
  built.set("text", "hi");
  built.set("role", "user");
  built.set("ms", 3u);
  const json::Value listed = json::object_of({{"text", "stale"}, {"role", "user"}, {"ms", 3u}, {"text", "hi"}});
  EXPECT_EQ(*json::write_value(listed), R"({"ms":3,"role":"user","text":"hi"})");
  EXPECT_EQ(*json::write_value(listed), *json::write_value(built));
  EXPECT_EQ(*json::write_value(json::object_of({})), "{}");
}

TEST(JsonWrite, NonFiniteFloatsAreRefusedWhereTheReaderNeedsANumber) {
  Floats f;
  f.f64 = std::numeric_limits<double>::quiet_NaN();
  auto w = zo_contracts::to_json(f);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "invalid_json");
  EXPECT_FALSE(zo_contracts::to_json_value(f));
  f.f64 = 1;
  f.f32 = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(zo_contracts::to_json(f));
  // An optional float reads null back as absent, so it is written as null.
  f.f32 = 2;
  f.maybe = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*zo_contracts::to_json(f), R"({"f64":1.0,"f32":2.0,"maybe":null})");
  EXPECT_EQ(*json::write_value(*zo_contracts::to_json_value(f)), R"({"f32":2.0,"f64":1.0,"maybe":null})");
  EXPECT_TRUE(json::Value(std::nan("")).is_null());
}

// The declaration must name every member; the probe behind that check counts each kind of member
// as one, so a member left out of the list is always caught.
template <class M>
struct TwoMembers {
  int a;
  M b;
};
template <class M>
constexpr bool counted_as_one() {
  using json::detail::has_members;
  return has_members<TwoMembers<M>, 2>() && !has_members<TwoMembers<M>, 1>() && !has_members<TwoMembers<M>, 3>();
}
static_assert(counted_as_one<std::optional<std::string>>());
static_assert(counted_as_one<std::optional<json::Value>>());
static_assert(counted_as_one<json::Value>());
static_assert(counted_as_one<std::variant<int, std::string>>());
static_assert(counted_as_one<std::vector<Step>>());
static_assert(counted_as_one<std::map<std::string, std::int64_t>>());
static_assert(counted_as_one<Step>());
static_assert(counted_as_one<StepState>());
static_assert(counted_as_one<std::pair<std::uint32_t, std::string>>());
static_assert(counted_as_one<std::array<std::int32_t, 3>>());
static_assert(counted_as_one<std::tuple<bool, double, Weather>>());

// ZO_ENUM must name every value of the enumeration: one name too few or too many is caught, and so is
// a value past a gap.
enum class ThreeValues { a, b, c };
enum Unscoped : std::uint8_t { u0, u1 };
enum class Gap { a, b, c = 5 };
static_assert(json::detail::has_values<ThreeValues, 3>());
static_assert(!json::detail::has_values<ThreeValues, 2>());
static_assert(!json::detail::has_values<ThreeValues, 4>());
static_assert(json::detail::has_values<Unscoped, 2>());
static_assert(!json::detail::has_values<Unscoped, 1>());
static_assert(!json::detail::has_values<Gap, 3>());

TEST(JsonRecord, UnlistedMemberStaysOutOfEveryForm) {
  Cached c{"n", 7};
  EXPECT_EQ(*json::write(c), R"({"name":"n"})");
  EXPECT_EQ(*json::write_value(*json::to_value(c)), R"({"name":"n"})");
  auto back = json::parse<Cached>(R"({"name":"m","cache":5})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cache, std::nullopt);
  // The array form holds the listed fields only.
  EXPECT_EQ(json::parse<Cached>(R"(["m",5])").error().text(), "trailing characters at line 1 column 6");
  EXPECT_EQ(json::parse<Cached>("[]").error().text(), "invalid length 0, expected struct Cached with 1 element at line 1 column 2");
}

}  // namespace
