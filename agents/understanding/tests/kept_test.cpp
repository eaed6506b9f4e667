// Kept files: the plain form first, the gzip form only for a missing plain file; the kept context.

#include <gtest/gtest.h>

#include "visual_fixture.hpp"
#include "zo_understanding_agent/kept.hpp"

namespace zo_understanding_agent_visual_test {
namespace {

std::string outcome(const zo_contracts::Result<std::string>& r) { return r ? "ok " + *r : error_text(r.error()); }

TEST(Kept, ReadsPlainOrKeptForm) {
  const std::string big(300'000, 'z');  // decodes to many times the read buffer
  const std::string whole = gzip("{\"a\": 1}");
  const std::string io = "io_error 文件读取或写入失败";
  struct Row {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::string read;
    std::string expected;
  };
  for (const Row& r : std::vector<Row>{
           {"plain only", {{"context.json", "[1]"}}, "context.json", "ok [1]"},
           {"kept only", {{"context.json.gz", gzip("[2]")}}, "context.json", "ok [2]"},
           {"both: the plain one", {{"context.json", "plain"}, {"context.json.gz", gzip("kept")}}, "context.json",
            "ok plain"},
           {"no extension", {{"notes.gz", gzip("n")}}, "notes", "ok n"},
           {"large content", {{"big.json.gz", gzip(big)}}, "big.json", "ok " + big},
           {"two members: the first", {{"m.json.gz", gzip("first") + gzip("second")}}, "m.json", "ok first"},
           {"empty plain file", {{"e.json", ""}, {"e.json.gz", gzip("kept")}}, "e.json", "ok "},
           {"cut short", {{"c.json.gz", whole.substr(0, whole.size() / 2)}}, "c.json",
            io + " [incomplete gzip stream]"},
           {"bad checksum", {{"k.json.gz", whole.substr(0, whole.size() - 8) + std::string(8, '\x01')}}, "k.json",
            io + " [incorrect data check]"},
           {"not gzip", {{"t.json.gz", "plain text"}}, "t.json", io + " [incorrect header check]"},
           {"missing in both forms", {}, "gone.json", io + " [No such file or directory (os error 2)]"},
       }) {
    SCOPED_TRACE(r.label);
    zo_test::TempDir dir;
    for (const auto& [name, bytes] : r.files) write_text(dir.path / name, bytes);
    EXPECT_EQ(outcome(kept::read_kept(dir.path / r.read)), r.expected);
  }
}

TEST(Kept, UnreadablePlainPathIsNotReplacedByKeptForm) {
  zo_test::TempDir dir;
  fs::create_directories(dir.path / "windows");
  write_text(dir.path / "windows.gz", gzip("kept"));
  auto r = kept::read_kept(dir.path / "windows");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "io_error 文件读取或写入失败 [Is a directory (os error 21)]");
}

TEST(Kept, SlimContextDropsOnlyGroupInputs) {
  using zo_contracts::analysis::AnalysisReference;
  using zo_contracts::analysis::AnalysisTool;
  auto params = [](const char* text) { return *json::parse_value(text); };
  zo_contracts::visual::VisualContext c;
  c.dependencies.push_back({AnalysisTool::person_groups, zo_contracts::visual::VisualDependencyStatus::available,
                            {AnalysisReference{AnalysisTool::person_groups, "g", "x", std::nullopt,
                                               params(R"({"inputs": [1, 2], "similarity_threshold": 0.5})")},
                             AnalysisReference{AnalysisTool::person_groups, "h", "y", std::nullopt, params("[1]")}}});
  c.dependencies.push_back({AnalysisTool::temporal, zo_contracts::visual::VisualDependencyStatus::available,
                            {AnalysisReference{AnalysisTool::temporal, "t", "z", std::nullopt,
                                               params(R"({"inputs": 3})")}}});
  kept::slim_context(c);
  EXPECT_EQ(c.dependencies[0].references[0].parameters, params(R"({"similarity_threshold": 0.5})"));
  EXPECT_EQ(c.dependencies[0].references[1].parameters, params("[1]"));
  EXPECT_EQ(c.dependencies[1].references[0].parameters, params(R"({"inputs": 3})"));
}

}  // namespace
}  // namespace zo_understanding_agent_visual_test
