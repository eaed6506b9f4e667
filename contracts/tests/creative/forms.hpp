#pragma once
// Reading a record on each of its three paths (JSON text, a generic value, buffered content) and
// reporting the compact text written back or the error text, one string per table row.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zo_test/forms.hpp"

namespace zo_forms {

using zo_test::strip_position;
using zo_test::via_text;
using zo_test::via_value;

// A row: the input, and what reading it gives: the written-back text or the error. The error read
// from text carries a position; a row names one only where it matters. Reading from a generic
// value gives the same, unless `value` says otherwise (a repeated key keeps its last value there).
struct Case {
  const char* input;
  std::string text;
  std::string value = {};
};

template <class T>
void check(const Case& c) {
  SCOPED_TRACE(c.input);
  const std::string from_text = via_text<T>(c.input);
  const bool positioned = c.text.find(" at line ") != std::string::npos;
  EXPECT_EQ(positioned ? from_text : strip_position(from_text), c.text) << "from text";
  const std::string expect_value = c.value.empty() ? strip_position(c.text) : c.value;
  EXPECT_EQ(via_value<T>(c.input), expect_value) << "from a value";
  if (c.value.empty()) {
    EXPECT_EQ(via_value<T>(c.input, zo_contracts::json::Src::content), expect_value) << "from content";
  }
}

template <class T>
void check_all(std::initializer_list<Case> cases) {
  for (const auto& c : cases) check<T>(c);
}

}  // namespace zo_forms
