#pragma once
// Reading a record on each of its three paths and reporting either the compact text written back
// or the error text, so that case tables can compare one string per row.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace zo_test {

// From JSON text: the written-back compact text, or the error with its position.
template <class T>
std::string via_text(std::string_view text) {
  auto r = zo_contracts::json::parse<T>(text);
  if (!r) return r.error().text();
  auto w = zo_contracts::json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

// From a parsed JSON value (sorted keys, the last of repeated keys).
template <class T>
std::string via_value(std::string_view text) {
  auto v = zo_contracts::json::parse_value(text);
  if (!v) return "bad test input: " + v.error().text();
  auto r = zo_contracts::json::from_value<T>(*v);
  if (!r) return r.error().text();
  auto w = zo_contracts::json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

// From buffered content (text order, repeated keys kept), as inside a tagged record.
template <class T>
std::string via_content(std::string_view text) {
  auto v = zo_contracts::json::parse_content(text);
  if (!v) return "bad test input: " + v.error().text();
  auto r = zo_contracts::json::from_value<T>(*v, zo_contracts::json::Src::content);
  if (!r) return r.error().text();
  auto w = zo_contracts::json::write(*r);
  return w ? *w : "write failed: " + w.error().text();
}

// A row read on all three paths. An empty `value` or `content` expectation means: the same as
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

inline std::string data_file(std::string_view name) {
  const char* root = std::getenv("ZO_TEST_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/contracts/tests/analysis/data/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zo_test
