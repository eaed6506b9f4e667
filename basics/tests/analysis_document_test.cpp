/*
 * Checks how an analysis document is filled from its arguments and how it is stored as result.json
 * with a separate time-axis file beside it. The write test reads the stored text back through the
 * JSON parser, then removes the time-axis file, and last blocks the final name to see the write
 * fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_basics;
using namespace zo_contracts::analysis;
namespace json = zo_contracts::json;

TEST(BasicsAnalysisDocument, HeaderFields) {
  zo_contracts::MediaAsset asset;
  asset.id = "asset-1";
  asset.source_size = 1234;
  asset.source_modified_ms = 1700000000000;
  json::Value params = *json::parse_value(R"({"threshold":0.3})");

  struct Case {
    const char* label;
    const zo_contracts::MediaAsset* asset;
    AnalysisTool tool;
  };
  // Without an asset there is no id or signature to record, so the second case expects both fields
  // to be empty rather than blank or zero.
  const Case cases[] = {{"per asset", &asset, AnalysisTool::shake}, {"project level", nullptr, AnalysisTool::person_groups}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnalysisData data;
    AnalysisDocument doc = make_analysis_document(c.tool, c.asset, "run-9", params, data);
    EXPECT_EQ(doc.tool, c.tool);
    EXPECT_EQ(doc.run_id, "run-9");
    EXPECT_EQ(doc.parameters, params);
    EXPECT_EQ(doc.versions, (std::map<std::string, std::string>{{"tool", "0.2.0"}}));
    EXPECT_EQ(doc.data, data);
    if (c.asset) {
      EXPECT_EQ(doc.asset_id, "asset-1");
      EXPECT_EQ(doc.source, (SourceSignature{1234, 1700000000000}));
    } else {
      EXPECT_EQ(doc.asset_id, std::nullopt);
      EXPECT_EQ(doc.source, std::nullopt);
    }
  }
}

// The document lands whole under its final name, in a folder made with its parents, and a
// document that cannot be written leaves the earlier one in place.
TEST(BasicsAnalysisDocument, WriteIsWholeOrNothing) {
  zo_test::TempDir dir;
  const auto folder = dir.path / "a" / "b";
  AnalysisDocument doc = make_analysis_document(AnalysisTool::shake, nullptr, "run-1", json::Value::object(), {});
  ASSERT_TRUE(write_analysis_document(folder, doc));
  auto first = read_file(folder / "result.json");
  ASSERT_TRUE(first);
  auto back = zo_contracts::from_json<AnalysisDocument>(*first);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->run_id, "run-1");
  // A newline and two spaces before the key show that the JSON is written indented, which parsing
  // it back would not tell.
  EXPECT_NE(first->find("\n  \"tool\""), std::string::npos);
  // The time-axis revision beside it, outside the document.
  EXPECT_EQ(read_file(folder / "time-axis").value_or(""), kTimeAxisRevision);
  EXPECT_TRUE(on_current_time_axis(folder / "result.json"));
  EXPECT_EQ(first->find("frame-time"), std::string::npos);
  // The document itself is untouched here, so the answer turns on the file beside it: without one,
  // a result does not count as current.
  std::filesystem::remove(folder / "time-axis");
  EXPECT_FALSE(on_current_time_axis(folder / "result.json"));

  // A folder in place of the file: the write fails and nothing else appears.
  const auto blocked = dir.path / "blocked";
  std::filesystem::create_directories(blocked / "result.json");
  EXPECT_FALSE(write_analysis_document(blocked, doc));
  std::size_t entries = 0;
  // The comma expression adds 1 for each entry; the cast to void only keeps the unused variable
  // from raising a warning.
  for (auto& e : std::filesystem::directory_iterator(blocked)) entries += (void(e), 1);
  // The one entry is the blocking folder itself, so neither a temporary nor a time-axis file was
  // left.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
