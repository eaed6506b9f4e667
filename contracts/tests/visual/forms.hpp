#pragma once
// Reading a visual record on each of its three paths (JSON text, a parsed value, buffered content)
// and reporting the compact text written back or the error text, one string per table row.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace zo_test {

template <class T>
std::string written(const zo_contracts::json::Expected<T>& r) {
  if (!r) return r.error().text();
  auto w = zo_contracts::json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

template <class T>
std::string via_text(std::string_view text) {
  return written(zo_contracts::json::parse<T>(text));
}

template <class T>
std::string via_value(std::string_view text) {
  auto v = zo_contracts::json::parse_value(text);
  if (!v) return "bad test input: " + v.error().text();
  return written(zo_contracts::json::from_value<T>(*v));
}

template <class T>
std::string via_content(std::string_view text) {
  auto v = zo_contracts::json::parse_content(text);
  if (!v) return "bad test input: " + v.error().text();
  return written(zo_contracts::json::from_value<T>(*v, zo_contracts::json::Src::content));
}

// A row read on all three paths. An empty `value` or `content` expectation means the same as
// `text` without its position suffix.
struct FormCase {
  std::string input;
  std::string text;
  std::string value = {};
  std::string content = {};
};

inline std::string strip_position(const std::string& s) {
  auto p = s.rfind(" at line ");
  return p == std::string::npos ? s : s.substr(0, p);
}

template <class T>
void check_forms(const FormCase& c) {
  SCOPED_TRACE(c.input);
  EXPECT_EQ(via_text<T>(c.input), c.text) << "from text";
  EXPECT_EQ(via_value<T>(c.input), c.value.empty() ? strip_position(c.text) : c.value) << "from a value";
  EXPECT_EQ(via_content<T>(c.input), c.content.empty() ? strip_position(c.text) : c.content) << "from content";
}

}  // namespace zo_test
