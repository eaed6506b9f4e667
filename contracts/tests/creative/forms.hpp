#pragma once
// Reading a record on each of its three paths (JSON text, a generic value, buffered content) and
// reporting the compact text written back or the error text, one string per table row.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace zo_forms {

template <class T>
std::string via_text(std::string_view text) {
  auto r = zo_contracts::json::parse<T>(text);
  if (!r) return r.error().text();
  auto w = zo_contracts::json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

template <class T>
std::string via_value(std::string_view text, zo_contracts::json::Src src = zo_contracts::json::Src::generic) {
  auto v = src == zo_contracts::json::Src::generic ? zo_contracts::json::parse_value(text)
                                                   : zo_contracts::json::parse_content(text);
  if (!v) return "bad test input: " + v.error().text();
  auto r = zo_contracts::json::from_value<T>(*v, src);
  if (!r) return r.error().text();
  auto w = zo_contracts::json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

inline std::string strip_position(const std::string& s) {
  auto p = s.rfind(" at line ");
  return p == std::string::npos ? s : s.substr(0, p);
}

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
