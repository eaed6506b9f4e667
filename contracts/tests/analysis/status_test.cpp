/*
 * Checks how an inspection request is read and how analysis failures and asset status records are
 * written. Request cases go through the shared form checker, which takes an input with its
 * expected normal form or error message. The status cases build records in memory, compare their
 * exact JSON text, then read one back to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "zo_contracts/analysis/status.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

TEST(InspectionRequest, Forms) {
  // A missing or null "analysis" is written back as null, an unknown key such as "x" is dropped,
  // and an array is read by field position. Columns count from 1: in the repeated "paths" row the
  // error sits at 23, the closing quote of the second key. The third string of a duplicate row is
  // the other accepted outcome, where the later value wins.
  const FormCase cases[] = {
      {R"({"paths":["/a.mov","/b"]})", R"({"paths":["/a.mov","/b"],"analysis":null})"},
      {R"({"paths":[],"analysis":null})", R"({"paths":[],"analysis":null})"},
      {R"({"paths":["/a"],"analysis":{"quality":{"blur_threshold":9}},"x":1})",
       R"({"paths":["/a"],"analysis":{"quality":{"blur_threshold":9}}})"},
      {R"({"paths":["/a"],"analysis":{"tools":["visual"]}})", R"({"paths":["/a"],"analysis":{"tools":["visual"]}})"},
      {R"([["/a"]])", R"({"paths":["/a"],"analysis":null})"},
      {R"([["/a"],{"temporal":null}])", R"({"paths":["/a"],"analysis":{"temporal":null}})"},
      {R"({})", "missing field `paths` at line 1 column 2"},
      {R"({"analysis":{}})", "missing field `paths` at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct InspectionRequest with 2 elements at line 1 column 2"},
      {R"({"paths":["/a"],"paths":["/b"]})", "duplicate field `paths` at line 1 column 23",
       R"({"paths":["/b"],"analysis":null})"},
      {R"({"paths":["/a"],"analysis":null,"analysis":{}})", "duplicate field `analysis` at line 1 column 42",
       R"({"paths":["/a"],"analysis":{}})"},
      {R"({"paths":"/a"})", "invalid type: string \"/a\", expected a sequence at line 1 column 13"},
      {R"({"paths":[1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) check_forms<InspectionRequest>(c);

  // A body with "analysis": null reads exactly like one without the key.
  EXPECT_EQ(*from_json<InspectionRequest>(R"({"paths":["/a"],"analysis":null})"),
            *from_json<InspectionRequest>(R"({"paths":["/a"]})"));
  // The studio's body reader names the failing field.
  auto bad = json::parse<InspectionRequest>(R"({"paths":["/a",2]})", {.track_path = true});
  // Stops the test on an unexpected success, so that error() is read only after a failed parse.
  // The path index counts from 0, so the number 2 sits at paths[1].
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "paths[1]");
}

TEST(AnalysisStatusRecords, Writing) {
  const ToolError missing = ToolError("source_missing", "分析所引用原片不存在").with_details("No such file or directory (os error 2)");
  struct Row {
    std::string got;
    std::string expected;
  };
  // The match flag needs equal size and time, and a failed lookup gives a null source, no match
  // and the error itself. The last literal uses the delimiter x because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  const Row rows[] = {
      {*to_json(AnalysisFailure{"a1", AnalysisTool::person_groups, ToolError("x", "y")}),
       R"({"asset_id":"a1","tool":"person_groups","error":{"code":"x","message":"y","details":null}})"},
      {*to_json(AssetAnalysisStatus::of("a1", SourceSignature{10, 5}, SourceSignature{10, 5})),
       R"({"asset_id":"a1","current_source":{"size":10,"modified_ms":5},"source_matches_catalog":true,"error":null})"},
      // Touched: same size, new time.
      {*to_json(AssetAnalysisStatus::of("a1", SourceSignature{10, 6}, SourceSignature{10, 5})),
       R"({"asset_id":"a1","current_source":{"size":10,"modified_ms":6},"source_matches_catalog":false,"error":null})"},
      {*to_json(AssetAnalysisStatus::of("a1", std::unexpected(missing), SourceSignature{10, 5})),
       R"({"asset_id":"a1","current_source":null,"source_matches_catalog":false,"error":{"code":"source_missing",)"
       R"x("message":"分析所引用原片不存在","details":"No such file or directory (os error 2)"}})x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(r.got, r.expected);
  }
  // Written records read back.
  auto s = AssetAnalysisStatus::of("a1", std::unexpected(missing), SourceSignature{10, 5});
  // The record with the error is the one read back, so the null source and the nested details must
  // both survive.
  EXPECT_EQ(*from_json<AssetAnalysisStatus>(*to_json(s)), s);
  auto v = to_json_value(AnalysisFailure{"a1", AnalysisTool::shake, missing});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["tool"], json::Value("shake"));
}

}  // namespace
