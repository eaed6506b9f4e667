#include <gtest/gtest.h>

#include "zo_basics/analysis_document_ext.hpp"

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

}  // namespace
