#pragma once
// The one-pass JSON text reader shared by the record readers of json.cpp.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_contracts::json {

namespace detail {
// Thrown inside the layer only; the entry points turn it into an Error.
struct Failure {
  std::string message;
  std::size_t offset;  // byte count up to the fault, or npos: the reader's position at catch time
  std::string path;
  Error::Kind kind;
};
struct WriteFailure {
  std::string message;
};

}  // namespace detail

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Number {
  enum Kind : std::uint8_t { u64, i64, f64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class TextReader {
 public:
  TextReader(std::string_view text, detail::Ctx& ctx)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), ctx_(ctx) {}

  detail::Ctx& ctx() { return ctx_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  void skip_ws() {
    // Pretty files are mostly indentation: a line break followed by a run of blanks.
    while (p_ < end_) {
      char c = *p_;
      if (c > ' ') return;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++p_;
      while (p_ + 8 <= end_) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (w != 0x2020202020202020ull) break;
        p_ += 8;
      }
    }
  }
  // Next non-blank byte, or -1 at the end of the text.
  int peek() {
    skip_ws();
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void bump() { ++p_; }
  bool at_end() const { return p_ >= end_; }

  // A syntax error: at the byte just peeked (its column counts it), or after what was consumed.
  [[noreturn]] void fail_peek(std::string message) const {
    ctx_.fail_at(std::move(message), p_ < end_ ? offset() + 1 : offset(), Error::Kind::syntax);
  }
  [[noreturn]] void fail_here(std::string message) const {
    ctx_.fail_at(std::move(message), offset(), Error::Kind::syntax);
  }
  // A well-formed value that does not fit its type, after what was consumed.
  [[noreturn]] void refuse_here(std::string message) const {
    ctx_.fail_at(std::move(message), offset(), Error::Kind::shape);
  }

  void enter() {
    // The nesting limit of a record.
    if (++depth_ > static_cast<int>(kRecordDepth)) fail_peek("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // Reads a string starting at the opening quote; the result may point into `scratch`.
  std::string_view string(std::string& scratch);
  void string_into(std::string& out) {
    std::string_view s = string(out);
    if (s.data() != out.data()) out.assign(s);
  }
  Number number();
  void literal(std::string_view rest);  // after the first letter was seen, consumes the word
  void expect_colon();
  // Inside an object after its "{": false at the closing brace (consumed, level left); otherwise
  // steps over the "," before every key but the first and reads the key (the colon is the
  // caller's). `index` counts the keys read so far.
  bool next_key(std::size_t index, std::string& scratch, std::string_view& key);

  // Skips one well-formed value of any depth without the recursion limit.
  void skip_value();
  // A generic value (sorted, last key wins) or buffered content (text order, duplicates kept).
  void value(Value& out, bool content);

  // Describes the value that stands where `expected` was wanted, then fails with "invalid type".
  [[noreturn]] void mismatch(std::string_view expected);

 private:
  void skip_string();
  void skip_number();

  const char* begin_;
  const char* p_;
  const char* end_;
  detail::Ctx& ctx_;
  int depth_ = 0;
  std::string skip_stack_;
};

}  // namespace zo_contracts::json
