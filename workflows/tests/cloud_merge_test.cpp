#include "zo_workflows/cloud/merge.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "zo_contracts/json/record.hpp"
#include "zo_test/forms.hpp"

namespace {

namespace sync = zo_workflows::cloud::sync;
using zo_contracts::json::Value;


TEST(CloudMerge, ThreeWayMergeTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> base;
    std::string_view mine;
    std::string_view theirs;
    std::string_view merged;
  };
  const Case cases[] = {
      {"each side changed another key", R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3})", R"({"a":2,"b":3})"},
      {"true conflict: theirs wins", R"({"a":1})", R"({"a":2})", R"({"a":3})", R"({"a":3})"},
      {"deleted here, unchanged there", R"({"a":1,"b":1})", R"({"b":1})", R"({"a":1,"b":1})", R"({"b":1})"},
      {"deleted here, changed there", R"({"a":1,"b":1})", R"({"b":1})", R"({"a":5,"b":1})", R"({"a":5,"b":1})"},
      {"deleted there, unchanged here", R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"b":4})", R"({"b":4})"},
      {"only theirs changed", R"({"a":1})", R"({"a":1})", R"({"a":2})", R"({"a":2})"},
      {"only mine changed", R"({"a":1})", R"({"a":2})", R"({"a":1})", R"({"a":2})"},
      {"no base: union", std::nullopt, R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
      {"no base: conflict", std::nullopt, R"({"a":1})", R"({"a":2})", R"({"a":2})"},
      {"arrays by id: additions on both sides, mine first", R"([{"id":"x"}])", R"([{"id":"x"},{"id":"m"}])",
       R"([{"id":"t"},{"id":"x"}])", R"([{"id":"x"},{"id":"m"},{"id":"t"}])"},
      {"arrays by id: element changed on both sides", R"([{"id":"x","a":1,"b":1}])", R"([{"id":"x","a":2,"b":1}])",
       R"([{"id":"x","a":1,"b":3}])", R"([{"id":"x","a":2,"b":3}])"},
      {"arrays by id: deleted here, unchanged there", R"([{"id":"x"},{"id":"y"}])", R"([{"id":"y"},{"id":"m"}])",
       R"([{"id":"x"},{"id":"y"}])", R"([{"id":"y"},{"id":"m"}])"},
      {"arrays by id: deleted there, unchanged here", R"([{"id":"x"},{"id":"y"}])", R"([{"id":"x"},{"id":"y"}])",
       R"([{"id":"y"},{"id":"t"}])", R"([{"id":"y"},{"id":"t"}])"},
      {"arrays by run_id when an id is missing", R"([{"run_id":"a","v":1}])",
       R"([{"run_id":"a","v":2},{"run_id":"b","id":"z"}])", R"([{"run_id":"a","v":1},{"run_id":"c"}])",
       R"([{"run_id":"a","v":2},{"run_id":"b","id":"z"},{"run_id":"c"}])"},
      {"arrays without key: theirs", "[1]", "[1,2]", "[1,3]", "[1,3]"},
      {"an id that is not a string: no key", R"([{"id":1}])", R"([{"id":1},{"id":2}])", R"([{"id":3}])",
       R"([{"id":3}])"},
      {"kinds differ: theirs", "{}", "5", R"("5")", R"("5")"},
      {"integer and float differ", "0", "1", "1.0", "1.0"},
      {"nested objects merge member by member", R"({"o":{"a":1,"b":1}})", R"({"o":{"a":2,"b":1}})",
       R"({"o":{"a":1,"b":3}})", R"({"o":{"a":2,"b":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = c.base ? std::optional<Value>(zo_test::parse_json(*c.base)) : std::nullopt;
    EXPECT_EQ(sync::merge_json(base, zo_test::parse_json(c.mine), zo_test::parse_json(c.theirs)), zo_test::parse_json(c.merged));
  }
}

TEST(CloudMerge, IntegerAndFloatAreDifferentValues) {
  // Theirs changed 1 → 1.0 against a base of 1: it is a change, not mine's value again.
  EXPECT_TRUE(sync::merge_json(zo_test::parse_json("1"), zo_test::parse_json("1.0"), zo_test::parse_json("1")).is_f64());
  EXPECT_TRUE(sync::merge_json(zo_test::parse_json("1"), zo_test::parse_json("1"), zo_test::parse_json("1.0")).is_f64());
}

TEST(CloudMerge, LinesUnionOrderedByTime) {
  const std::string mine = "{\"at_ms\":10}\n{\"at_ms\":30,\"k\":\"m\"}\n";
  const std::string theirs = "{\"at_ms\":10}\n{\"at_ms\":20}\nnot json\n{\"at_ms\":30,\"k\":\"m\"}\r\n\n  \n{\"at_ms\":20}";
  EXPECT_EQ(sync::merge_lines(mine, theirs),
            "not json\n{\"at_ms\":10}\n{\"at_ms\":20}\n{\"at_ms\":30,\"k\":\"m\"}\n");
  // Equal keys keep mine's lines before theirs'; a negative time counts as 0.
  EXPECT_EQ(sync::merge_lines("{\"at_ms\":-5,\"x\":1}\n", "{\"x\":2}\n"), "{\"at_ms\":-5,\"x\":1}\n{\"x\":2}\n");
}

// Mine's lines stay as they were and in their order (blank lines, repeated lines, CR LF endings,
// lines out of time order); only theirs' new lines are merged in among them.
TEST(CloudMerge, LocalLinesStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string mine, theirs, merged;
  };
  const std::string a = "{\"at_ms\":1,\"kind\":\"same\"}";
  const Case cases[] = {
      {"a line recorded twice", a + "\n" + a + "\n", a + "\n", a + "\n" + a + "\n"},
      {"a blank line", a + "\n\n{\"at_ms\":3}\n", "{\"at_ms\":2}\n", a + "\n\n{\"at_ms\":2}\n{\"at_ms\":3}\n"},
      {"only blank lines", "\n \n", "", "\n \n"},
      {"lines out of time order", "{\"at_ms\":30}\n{\"at_ms\":10}\n", "{\"at_ms\":20}\n{\"at_ms\":40}\n",
       "{\"at_ms\":20}\n{\"at_ms\":30}\n{\"at_ms\":10}\n{\"at_ms\":40}\n"},
      {"CR LF endings", "{\"at_ms\":1}\r\n{\"at_ms\":3}\r\n", "{\"at_ms\":1}\n{\"at_ms\":2}\n",
       "{\"at_ms\":1}\r\n{\"at_ms\":2}\n{\"at_ms\":3}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::merge_lines(c.mine, c.theirs), c.merged);
  }
}

// A service log of many lines adds at most the merge's bounds to the local one, the latest of them,
// and every local line stays.
TEST(CloudMerge, LinesTakenFromTheirsAreBounded) {
  const std::string mine = "{\"at_ms\":5,\"k\":\"mine\"}\n";
  const std::string pad(1000, 'x');
  struct Case {
    const char* name;
    std::size_t lines;
    std::string filler;
    std::size_t taken;
  };
  const Case cases[] = {
      {"many short lines", sync::kMergedLogLines * 3, "", sync::kMergedLogLines},
      {"long lines", sync::kMergedLogBytes / 1000 + 500, pad, 0},
      {"within bounds", 100, pad, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string theirs;
    for (std::size_t i = 0; i < c.lines; ++i)
      theirs += "{\"at_ms\":" + std::to_string(10 + i) + ",\"p\":\"" + c.filler + "\"}\n";
    const std::string merged = sync::merge_lines(mine, theirs);
    EXPECT_LE(merged.size(), mine.size() + sync::kMergedLogBytes);
    EXPECT_EQ(merged.substr(0, mine.size()), mine);
    const std::size_t lines = static_cast<std::size_t>(std::count(merged.begin(), merged.end(), '\n'));
    EXPECT_LE(lines, 1 + sync::kMergedLogLines);
    if (c.taken) {
      EXPECT_EQ(lines, 1 + c.taken);
    }
    // The latest line of theirs is always taken.
    const std::string latest = "{\"at_ms\":" + std::to_string(10 + c.lines - 1) + ",\"p\":\"" + c.filler + "\"}\n";
    EXPECT_TRUE(merged.ends_with(latest));
  }
}

// Every line of mine is kept as it is, whatever theirs brings; theirs fills only what the bound of
// the whole log leaves.
TEST(CloudMerge, EveryLineOfMineStays) {
  std::string full;
  for (std::size_t i = 0; i < sync::kLogLinesWithService; ++i) full += "{\"at_ms\":" + std::to_string(i) + "}\n";
  struct Case {
    const char* name;
    std::string mine;
    std::string theirs;
    std::string merged;
  };
  const Case cases[] = {
      {"a line cut inside a character", "{\"at_ms\":1}\n{\"at_ms\":2,\"s\":\"\xe4\xb8\n{\"at_ms\":3}\n",
       "{\"at_ms\":4}\n", "{\"at_ms\":1}\n{\"at_ms\":2,\"s\":\"\xe4\xb8\n{\"at_ms\":3}\n{\"at_ms\":4}\n"},
      {"a line of bytes that are no text", "\xff\xfe\n{\"at_ms\":1}\n", "{\"at_ms\":1}\n", "\xff\xfe\n{\"at_ms\":1}\n"},
      {"mine at the bound of the whole log", full, "{\"at_ms\":999999999}\n", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string merged = sync::merge_lines(c.mine, c.theirs);
    // Compared whole, without printing a log of 200,000 lines.
    EXPECT_TRUE(merged == c.merged) << merged.size() << " bytes for " << c.merged.size() << "\n"
                                    << merged.substr(0, 200);
  }
}

TEST(CloudMerge, TextMergesLogsByPathAndJsonOtherwise) {
  auto lines = sync::merge_text("tasks/P/interactions.jsonl", std::string("garbage"), "{\"at_ms\":2}\n", "{\"at_ms\":1}");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, "{\"at_ms\":1}\n{\"at_ms\":2}\n");

  // The bare file name is not a log path: parsed as JSON, so log lines are refused.
  auto bare = sync::merge_text("interactions.jsonl", std::nullopt, "{\"at_ms\":2}\n{\"at_ms\":3}", "{}");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code, "invalid_json");

  // A base that is not JSON counts as absent; the result is pretty without a final newline.
  auto json = sync::merge_text("tasks/P/project.json", std::string("{"), R"({"b":1,"a":[]})", R"({"c":{"d":2}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {\n    \"d\": 2\n  }\n}");
  EXPECT_EQ(sync::merge_text("tasks/P/project.json", std::nullopt, "{}", "nope").error().code, "invalid_json");
}

TEST(CloudMerge, PackageText) {
  struct Case {
    std::string_view text;
    bool package;
  };
  const Case cases[] = {
      {R"({"versions":{"search_package":"v2"}})", true},
      {R"({"versions":{"search_package":2}})", false},
      {R"({"versions":"search_package"})", false},
      {R"({"kind":"visual"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sync::is_package_text(c.text), c.package);
  }
}

}  // namespace
