/*
 * Checks that an analysis document survives the trip through JSON text and through a generic
 * value, and that malformed documents fail with exact messages and positions. Golden files are
 * found through an environment variable, so those tests depend on where the source tree sits. The
 * form rows wrap one small audio payload and go through three readers: text, parsed value and
 * buffered content. The last test works the other way round, changing a document in memory so that
 * both writers must refuse it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_test/files.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

// A golden document of the analysis tests.
std::string data_file(std::string_view name) {
  // A null pointer must not reach the std::string constructor, so an unset variable falls back to
  // the working directory.
  const char* root = std::getenv("ZO_TEST_SOURCE_DIR");
  return zo_test::read_text(std::string(root ? root : ".") + "/contracts/tests/analysis/data/" + std::string(name));
}

// One stored document per result kind, written by the system's own writer: each reads, writes
// back byte for byte, and reads the same from a parsed value.
TEST(AnalysisDocument, GoldenDocumentPerKind) {
  // The tool is listed beside the file name so that a file holding the wrong kind of document
  // fails, even if it reads and writes back without error.
  const std::pair<const char*, AnalysisTool> files[] = {
      {"temporal.json", AnalysisTool::temporal},   {"quality.json", AnalysisTool::quality},
      {"audio.json", AnalysisTool::audio},         {"person.json", AnalysisTool::person},
      {"person_groups.json", AnalysisTool::person_groups}, {"visual.json", AnalysisTool::visual},
      {"shake.json", AnalysisTool::shake},
  };
  for (const auto& [name, tool] : files) {
    SCOPED_TRACE(name);
    const std::string text = data_file(name);
    // Stops at an empty text, so that a golden file without content is not reported as a parse
    // error.
    ASSERT_FALSE(text.empty());
    auto doc = from_json<AnalysisDocument>(text);
    ASSERT_TRUE(doc) << doc.error().to_string();
    // The tool and the kind of the data are compared separately because the reader accepts a
    // document in which they disagree, as a row in the Forms test shows.
    EXPECT_EQ(doc->tool, tool);
    EXPECT_EQ(doc->data.kind(), tool);
    EXPECT_EQ(doc->version("tool"), "0.2.0");
    auto again = to_json_pretty(*doc);
    ASSERT_TRUE(again) << again.error().to_string();
    // Comparing the whole text pins the key order, the indentation and the spelling of numbers,
    // which a comparison of records would miss.
    EXPECT_EQ(*again, text);
    auto value = json::parse_value(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(*from_json_value<AnalysisDocument>(*value), *doc);
    // The value built from the record is checked apart from the value parsed from text, since the
    // two can differ, for example in 32-bit floats, and still have to read back to the same
    // document.
    auto as_value = to_json_value(*doc);
    ASSERT_TRUE(as_value);
    EXPECT_EQ(*from_json_value<AnalysisDocument>(*as_value), *doc);
  }

  auto temporal = from_json<AnalysisDocument>(data_file("temporal.json"));
  ASSERT_TRUE(temporal);
  EXPECT_EQ(temporal->version("algorithm"), "cuts-v2");
  // A name that is not among the recorded versions gives nullopt, not an empty string.
  EXPECT_EQ(temporal->version("sface"), std::nullopt);
  // get returns a pointer that is null when the data holds another kind. The assertion guards the
  // dereference on the next line, and the ShakeResult request below shows the null case.
  ASSERT_NE(temporal->data.get<TemporalResult>(), nullptr);
  EXPECT_EQ(temporal->data.get<TemporalResult>()->shots.size(), 2u);
  EXPECT_EQ(temporal->data.get<ShakeResult>(), nullptr);
  // The recorded parameters equal the options' generic value, the comparison reuse makes.
  EXPECT_EQ(temporal->parameters, *to_json_value(TemporalOptions{}));
  auto person = from_json<AnalysisDocument>(data_file("person.json"));
  ASSERT_TRUE(person);
  EXPECT_EQ(person->parameters, *to_json_value(PersonOptions{}));
  // The person_groups document names no asset and no source, so both optional members have to read
  // as absent.
  auto groups = from_json<AnalysisDocument>(data_file("person_groups.json"));
  ASSERT_TRUE(groups);
  EXPECT_FALSE(groups->asset_id);
  EXPECT_FALSE(groups->source);
}

// The payload is already in the writer's own form, which lets the same string serve as input and
// as expected output. It is 72 characters long, and the columns of several rows below count on
// that.
const std::string kData = R"({"kind":"audio","result":{"applicable":false,"metrics":[],"silence":[]}})";
const std::string kDataOut = kData;

// Wraps the members that stand between run_id and data in an expected document. It fixes the tool
// to audio and the run id to r, so a row with another tool has to spell out its output.
std::string doc_out(std::string_view middle) {
  return R"({"tool":"audio","run_id":"r",)" + std::string(middle) + R"(,"data":)" + kDataOut + "}";
}

TEST(AnalysisDocument, Forms) {
  // The columns are the input, then the outcome from text, from a parsed value and from buffered
  // content; an empty one expects the same outcome as text. Columns in messages point at where
  // reading stopped: in the row with asset_id twice, 29 characters come first, the null member
  // takes 16 and the second key 10, giving 55. A parsed value has already kept the last of the
  // two, so there the row succeeds with "a".
  const std::string rows[][4] = {
      {R"({"tool":"audio","run_id":"r","asset_id":null,"source":null,"parameters":{},"versions":{},"data":)" + kData + "}",
       doc_out(R"("asset_id":null,"source":null,"parameters":{},"versions":{})"), "", ""},
      {R"({"data":)" + kData + R"(,"versions":{"b":"2","a":"1","ab":"3"},"parameters":{"z":1,"a":2.0},"run_id":"r","tool":"audio","x":[1]})",
       doc_out(R"("asset_id":null,"source":null,"parameters":{"a":2.0,"z":1},"versions":{"a":"1","ab":"3","b":"2"})"),
       "", ""},
      {R"({"tool":"audio","run_id":"r","asset_id":"a","source":[1,2],"parameters":null,"versions":{"a":"1","a":"2"},"data":)" +
           kData + "}",
       doc_out(R"("asset_id":"a","source":{"size":1,"modified_ms":2},"parameters":null,"versions":{"a":"2"})"), "", ""},
      {R"(["audio","r",null,null,{},{},)" + kData + "]",
       doc_out(R"("asset_id":null,"source":null,"parameters":{},"versions":{})"), "", ""},
      // The reader does not compare the tool with the data's kind.
      {R"({"tool":"visual","run_id":"r","parameters":1,"versions":{},"data":)" + kData + "}",
       R"({"tool":"visual","run_id":"r","asset_id":null,"source":null,"parameters":1,"versions":{},"data":)" + kDataOut +
           "}",
       "", ""},
      {R"(["audio","r",null,null,{},{}])",
       "invalid length 6, expected struct AnalysisDocument with 7 elements at line 1 column 29", "", ""},
      {R"(["audio","r",null,null,{},{},)" + kData + ",1]", "trailing characters at line 1 column 103",
       "invalid length 8, expected fewer elements in array", "invalid length 8, expected 7 elements in sequence"},
      {R"({"tool":"audio","run_id":"r","versions":{},"data":)" + kData + "}",
       "missing field `parameters` at line 1 column 123", "", ""},
      {R"({"tool":"audio","parameters":1,"versions":{}})", "missing field `run_id` at line 1 column 45", "", ""},
      {R"({"run_id":"r"})", "missing field `tool` at line 1 column 14", "", ""},
      {R"({"tool":"audio","run_id":"r","parameters":1})", "missing field `versions` at line 1 column 44", "", ""},
      {R"({"tool":"audio","run_id":"r","parameters":1,"versions":{}})", "missing field `data` at line 1 column 58", "",
       ""},
      {R"({"tool":"audio","run_id":"r","asset_id":null,"asset_id":"a","parameters":1,"versions":{},"data":)" + kData +
           "}",
       "duplicate field `asset_id` at line 1 column 55",
       doc_out(R"("asset_id":"a","source":null,"parameters":1,"versions":{})"), ""},
      {R"({"tool":"audio","run_id":"r","parameters":1,"versions":{"a":1},"data":)" + kData + "}",
       "invalid type: integer `1`, expected a string at line 1 column 61", "", ""},
      {R"({"tool":"audio","run_id":5,"parameters":1,"versions":{},"data":)" + kData + "}",
       "invalid type: integer `5`, expected a string at line 1 column 26", "", ""},
      {R"({"tool":"audio","run_id":"r","parameters":1,"versions":{},"data":{"kind":"Visual","result":{}}})",
       "unknown variant `Visual`, expected one of `temporal`, `quality`, `audio`, `person`, `person_groups`, `visual`, "
       "`shake` at line 1 column 81",
       "", ""},
      {R"({"tool":"audio","run_id":"r","parameters":1,"versions":{},"data":{"kind":"temporal"}})",
       "missing field `result` at line 1 column 84", "", ""},
      {R"({"tool":"audio","run_id":"r","parameters":1,"versions":{},"data":{}})",
       "missing field `kind` at line 1 column 67", "", ""},
      {R"("doc")", "invalid type: string \"doc\", expected struct AnalysisDocument at line 1 column 5", "", ""},
  };
  for (const auto& r : rows) check_forms<AnalysisDocument>({r[0], r[1], r[2], r[3]});

  // Anything but whitespace after the document is refused.
  auto trailing = from_json<AnalysisDocument>(data_file("audio.json") + "\n x");
  // The x follows a newline and one space, hence column 2. The call after these checks adds only
  // whitespace to the same file and must succeed.
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().code, "invalid_json");
  EXPECT_EQ(trailing.error().details, "trailing characters at line 34 column 2");
  EXPECT_TRUE(from_json<AnalysisDocument>(data_file("audio.json") + "\n \t\r\n"));
}

// A document with a non-finite float in a required field cannot be written (its reader would
// refuse the null the writer would have to put there).
TEST(AnalysisDocument, NonFiniteResultIsNotWritten) {
  auto doc = from_json<AnalysisDocument>(data_file("shake.json"));
  ASSERT_TRUE(doc);
  // This takes a copy out of the variant. Changing it has no effect on the document until it is
  // assigned back below.
  auto shake = std::get<ShakeResult>(doc->data.result);
  shake.shaking_ratio = std::numeric_limits<double>::quiet_NaN();
  doc->data = shake;
  auto w = to_json_pretty(*doc);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "invalid_json");
  // The generic value route has to fail as well, or the bad number would slip through as a null
  // there.
  EXPECT_FALSE(to_json_value(*doc));
}

}  // namespace
