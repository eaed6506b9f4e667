#pragma once
// Test support: reading a record on each of its three paths (JSON text, a generic value, buffered
// content) and reporting the compact text written back or the error text, one string per row.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace zo_test {

// The JSON text as a generic value; a test failure (and null) when it does not parse.
inline zo_contracts::json::Value parse_json(std::string_view text) {
  auto v = zo_contracts::json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : zo_contracts::json::Value();
}

// A value as its compact JSON text.
inline std::string compact(const zo_contracts::json::Value& v) {
  auto text = zo_contracts::json::write_value(v);
  return text ? *text : "write failed: " + text.error().text();
}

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

// From a parsed generic value (sorted keys, the last of repeated keys) or from buffered content
// (text order, repeated keys kept).
template <class T>
std::string via_value(std::string_view text, zo_contracts::json::Src src = zo_contracts::json::Src::generic) {
  auto v = src == zo_contracts::json::Src::generic ? zo_contracts::json::parse_value(text)
                                                   : zo_contracts::json::parse_content(text);
  if (!v) return "bad test input: " + v.error().text();
  return written(zo_contracts::json::from_value<T>(*v, src));
}

template <class T>
std::string via_content(std::string_view text) {
  return via_value<T>(text, zo_contracts::json::Src::content);
}

inline std::string strip_position(const std::string& s) {
  auto p = s.rfind(" at line ");
  return p == std::string::npos ? s : s.substr(0, p);
}

// A row read on all three paths. An empty `value` or `content` expectation means the same as
// `text` without its position suffix.
struct FormCase {
  std::string input;
  std::string text;
  std::string value = {};
  std::string content = {};
};

template <class T>
void check_forms(const FormCase& c) {
  SCOPED_TRACE(c.input);
  EXPECT_EQ(via_text<T>(c.input), c.text) << "from text";
  EXPECT_EQ(via_value<T>(c.input), c.value.empty() ? strip_position(c.text) : c.value) << "from a value";
  EXPECT_EQ(via_content<T>(c.input), c.content.empty() ? strip_position(c.text) : c.content) << "from content";
}

}  // namespace zo_test
