/*
 * Checks the JSON forms of the sampling, project and import requests and of the import result.
 * Each text is parsed and then either written again and compared, or its error text is compared.
 * Typed writing keeps the declared key order, while writing through a generic value sorts the
 * keys, so some values are checked both ways. Optional fields differ in how absence shows: some
 * are written as null, others leave no key at all.
 */
#include <gtest/gtest.h>

#include "zo_contracts/requests.hpp"

namespace {
using namespace zo_contracts;

TEST(SampleRequest, Defaults) {
  // All seven keys are written even for a default request: an interval of 5000000 us, a start at
  // 0, a 640 by 640 limit and null for the three optional fields.
  const char* out =
      R"({"interval_us":5000000,"start_us":0,"end_us":null,"max_width":640,"max_height":640,"timestamps_us":null,"keyframe_tolerance_us":null})";
  // An empty object, an empty array and explicit nulls beside an unknown key must all give the
  // same default request.
  for (const char* text : {"{}", "[]", R"({"end_us":null,"timestamps_us":null,"x":1})"}) {
    SCOPED_TRACE(text);
    auto r = json::parse<SampleRequest>(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, SampleRequest{});
    EXPECT_EQ(*json::write(*r), out);
  }
}

TEST(SampleRequest, JsonForms) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // A short array fills the fields from the front and leaves the rest at their defaults, so
  // [1000,20] sets only interval_us and start_us. Reading checks types and integer ranges, not
  // sense: negative intervals pass, and the timestamps [3,1,3] keep their order and their
  // duplicate. 4294967296 is one more than a u32 holds and is refused.
  const Row rows[] = {
      {"[1000,20]",
       R"({"interval_us":1000,"start_us":20,"end_us":null,"max_width":640,"max_height":640,"timestamps_us":null,"keyframe_tolerance_us":null})"},
      {R"([0,-1,9,0,1,[3,1,3],100])",
       R"({"interval_us":0,"start_us":-1,"end_us":9,"max_width":0,"max_height":1,"timestamps_us":[3,1,3],"keyframe_tolerance_us":100})"},
      {R"({"interval_us":-1,"timestamps_us":[]})",
       R"({"interval_us":-1,"start_us":0,"end_us":null,"max_width":640,"max_height":640,"timestamps_us":[],"keyframe_tolerance_us":null})"},
      {R"([1,2,3,4,5,null,null,8])", "trailing characters at line 1 column 22"},
      {R"({"interval_us":null})", "invalid type: null, expected i64 at line 1 column 19"},
      {R"({"max_width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {R"({"max_width":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {R"({"start_us":0,"start_us":0})", "duplicate field `start_us` at line 1 column 24"},
      {R"({"timestamps_us":[1,"2"]})", "invalid type: string \"2\", expected i64 at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct SampleRequest at line 1 column 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto s = json::parse<SampleRequest>(r.text);
    // The expected column serves both outcomes, so a row meant to fail that parses after all still
    // fails here, because the written text is not the error text.
    if (s) EXPECT_EQ(*json::write(*s), r.expected);
    else EXPECT_EQ(s.error().text(), r.expected);
  }
  // Written into a generic value for the sampling event.
  auto v = to_json_value(SampleRequest{.timestamps_us = std::vector<std::int64_t>{1}});
  // The generic value gives its keys in alphabetical order, so end_us comes first here although
  // interval_us leads in the typed output.
  EXPECT_EQ(*json::write_value(*v),
            R"({"end_us":null,"interval_us":5000000,"keyframe_tolerance_us":null,"max_height":640,"max_width":640,"start_us":0,"timestamps_us":[1]})");
}

TEST(CreateProject, JsonForms) {
  struct Row {
    const char* text;
    const char* expected;  // the name read, or the error
  };
  // A name of three spaces and an odd width of 1921 are read as they stand; this reader does not
  // judge them. Both fields are required, in the object and in the array form.
  const Row rows[] = {
      {R"({"name":"   ","output":{"width":1921,"height":1080,"frame_rate":{"num":30,"den":1}}})", "   "},
      {R"(["旅行",[2,2,[1,1]]])", "旅行"},
      {R"({"name":"x"})", "missing field `output` at line 1 column 12"},
      {R"({"output":[2,2,[1,1]]})", "missing field `name` at line 1 column 22"},
      {R"(["x"])", "invalid length 1, expected struct CreateProject with 2 elements at line 1 column 5"},
      {R"(["x",[2,2,[1,1]],1])", "trailing characters at line 1 column 18"},
      {"null", "invalid type: null, expected struct CreateProject at line 1 column 4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto c = json::parse<CreateProject>(r.text);
    if (c) EXPECT_EQ(c->name, r.expected);
    else EXPECT_EQ(c.error().text(), r.expected);
  }
}

TEST(ImportRequest, JsonForms) {
  // The key is required but the list may be empty, so "no paths given" and "paths missing" stay
  // distinct.
  EXPECT_TRUE(json::parse<ImportRequest>(R"({"paths":[]})")->paths.empty());
  EXPECT_EQ(json::parse<ImportRequest>(R"([["/a","/b"]])")->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(json::parse<ImportRequest>("{}").error().text(), "missing field `paths` at line 1 column 2");
  EXPECT_EQ(json::parse<ImportRequest>("[]").error().text(),
            "invalid length 0, expected struct ImportRequest with 1 element at line 1 column 2");
  // With track_path set, the error also records where in the value it arose; the index counts from
  // zero, so the third entry is paths[2].
  auto bad = json::parse<ImportRequest>(R"({"paths":["/a","/b",3]})", {.track_path = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "paths[2]");
  // The message holds only the cause, whereas text() adds the line and column seen in the checks
  // above.
  EXPECT_EQ(bad.error().message, "invalid type: integer `3`, expected a string");
}

TEST(ImportResult, Written) {
  // Both lists are written even when empty, but passed_over gets no key.
  EXPECT_EQ(*to_json(ImportResult{}), R"({"imported":[],"failures":[]})");
  ImportResult r{.imported = {"a1"}, .failures = {{"/x.txt", ToolError("unsupported_media", "不支持")}}};
  EXPECT_EQ(*to_json(r),
            R"({"imported":["a1"],"failures":[{"path":"/x.txt","error":{"code":"unsupported_media","message":"不支持","details":null}}]})");
  // Sorting applies at every level: failures before imported, error before path, and details
  // before message inside the error.
  EXPECT_EQ(*json::write_value(*to_json_value(r)),
            R"({"failures":[{"error":{"code":"unsupported_media","details":null,"message":"不支持"},"path":"/x.txt"}],"imported":["a1"]})");
  // The folders that passed files over come last, only when there are any, and read back.
  r.passed_over = {{"/dvd/VIDEO_TS", 3}};
  EXPECT_EQ(
      *to_json(r),
      R"({"imported":["a1"],"failures":[{"path":"/x.txt","error":{"code":"unsupported_media","message":"不支持","details":null}}],"passed_over":[{"folder":"/dvd/VIDEO_TS","files":3}]})");
  EXPECT_EQ(*json::parse<ImportResult>(*to_json(r)), r);
}

}  // namespace
