/*
 * Checks how PersonResult is read from JSON and written back, and the exact wording of its
 * refusals. Each row pairs an input with either the JSON written after a successful read or the
 * error message, and check_forms runs the row. Rows with extra strings hold an input whose outcome
 * changes with the way it is read.
 */
#include <gtest/gtest.h>

#include "zo_contracts/analysis/person.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

TEST(PersonResult, Forms) {
  // The sample has its fields in written order and no spaces, so the same text serves as input and
  // as expected output.
  const std::string sample = R"({"asset_id":"a","requested_time_us":0,"source_time_us":33,"image_path":"f/0.jpg","width":640,"height":360})";
  // Columns count from 1 up to the character where reading stops: in {"samples":[],"samples" the
  // second key closes at column 23.
  const FormCase cases[] = {
      {R"({"samples":[],"observations":[]})", R"({"samples":[],"observations":[]})"},
      {R"({"observations":[],"samples":[],"n":{"a":[1]}})", R"({"samples":[],"observations":[]})"},
      {R"([[],[]])", R"({"samples":[],"observations":[]})"},
      {R"({"samples":[)" + std::string(sample) + R"(],"observations":[]})",
       R"({"samples":[)" + std::string(sample) + R"(],"observations":[]})"},
      {R"({"observations":[]})", "missing field `samples` at line 1 column 19"},
      {R"({})", "missing field `samples` at line 1 column 2"},
      {R"({"samples":[]})", "missing field `observations` at line 1 column 14"},
      {R"({"samples":[],"samples":[],"observations":[]})", "duplicate field `samples` at line 1 column 23",
       R"({"samples":[],"observations":[]})"},
      {R"([[]])", "invalid length 1, expected struct PersonResult with 2 elements at line 1 column 4"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"samples":[],"observations":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"samples":[{"asset_id":"a"}],"observations":[]})", "missing field `requested_time_us` at line 1 column 28"},
      {R"({"samples":[],"observations":[{"id":"f"}]})", "missing field `asset_id` at line 1 column 40"},
      {R"(7)", "invalid type: integer `7`, expected struct PersonResult at line 1 column 1"},
  };
  for (const auto& c : cases) check_forms<PersonResult>(c);
}

}  // namespace
