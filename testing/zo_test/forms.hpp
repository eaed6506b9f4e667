#pragma once
// Test support: the record-forms table. A row is a JSON input and what reading it gives on each of the
// three paths (JSON text, a generic value, buffered content): the compact text written back, or the
// error text.

#include <concepts>
#include <initializer_list>
#include <span>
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

// A record as its compact JSON text: a row's expectation given as the record itself.
template <class T>
std::string written_record(const T& record) {
  return written(zo_contracts::json::Expected<T>(record));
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

// A row. Errors read from text carry a position (" at line L column C"); an expectation that names
// none is compared without it. `value` is given only where a generic value reads otherwise than the
// text without its position (a repeated key keeps its last value there), `content` only where
// buffered content does (a longer array than the record's fields).
struct FormCase {
  std::string input;
  std::string text;
  std::string value = {};
  std::string content = {};
};

// The paths a table is read on: all three; only text; text, with each record read written and read
// again unchanged; only a generic value.
enum class Readings { all, text, text_round_trip, value };

namespace detail {

inline void expect_read(const std::string& got, const std::string& expected, const char* path) {
  const bool positioned = expected.find(" at line ") != std::string::npos;
  EXPECT_EQ(positioned ? got : strip_position(got), expected) << path;
}

template <class T>
void expect_round_trip(std::string_view input) {
  auto r = zo_contracts::json::parse<T>(input);
  if (!r) return;
  auto w = zo_contracts::json::write(*r);
  ASSERT_TRUE(w) << w.error().text();
  auto again = zo_contracts::json::parse<T>(*w);
  ASSERT_TRUE(again) << *w;
  EXPECT_TRUE(*again == *r) << "written and read again: " << *w;
}

}  // namespace detail

template <class T>
void check_forms(const FormCase& c, Readings readings = Readings::all) {
  SCOPED_TRACE(c.input);
  const std::string unpositioned = strip_position(c.text);
  if (readings != Readings::value) detail::expect_read(via_text<T>(c.input), c.text, "from text");
  if constexpr (std::equality_comparable<T>) {
    if (readings == Readings::text_round_trip) detail::expect_round_trip<T>(c.input);
  }
  if (readings == Readings::all || readings == Readings::value) {
    detail::expect_read(via_value<T>(c.input), c.value.empty() ? unpositioned : c.value, "from a value");
  }
  if (readings == Readings::all) {
    detail::expect_read(via_content<T>(c.input), c.content.empty() ? unpositioned : c.content, "from content");
  }
}

template <class T>
void check_forms(std::span<const FormCase> cases, Readings readings = Readings::all) {
  for (const auto& c : cases) check_forms<T>(c, readings);
}

template <class T>
void check_forms(std::initializer_list<FormCase> cases, Readings readings = Readings::all) {
  for (const auto& c : cases) check_forms<T>(c, readings);
}

}  // namespace zo_test
