/*
 * Reads JSON text through the cursor p_, bounded by end_, and turns it into strings, numbers and
 * Value trees, or steps over it without keeping anything. Callers look at the next byte with
 * peek(), which is negative at the end of the text, and pick a reader by it; the token readers
 * then rely on that first byte. Containers are walked by calling seq_next or map_next with a
 * rising index until it returns false, which also consumes the closing bracket and calls the
 * leave() that balances enter(). Code after fail_here, fail_peek, refuse_here or mismatch relies
 * on those calls not returning.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"

namespace zo_contracts::json {

namespace {

// 1 for bytes that end the fast copy loop of a string: quote, backslash, control, non-ASCII.
constexpr auto kStringStop = [] {
  // Indexed by the unsigned byte value. 0x7F is not marked, so it counts as plain.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// Advances p past plain string bytes (not quote, backslash, control or non-ASCII), eight at a time.
inline const char* skip_plain(const char* p, const char* end) {
  // Tests eight bytes in one word: XOR turns a quote or backslash into a zero byte, which the
  // subtract-and-mask step flags in its high bit. Subtracting 0x20 flags control bytes (0x0A
  // becomes 0xEA, while 'A', 0x41, becomes 0x21), and v itself flags non-ASCII. A borrow can
  // wrongly flag a higher byte, but only when a lower one really stops, so the word is only asked
  // whether it holds a stop; the byte loop below finds where.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (p + 8 <= end) {
    std::uint64_t v;
    // memcpy allows a load from an address of any alignment.
    std::memcpy(&v, p, 8);
    std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
    std::uint64_t stop = ((q - ones) & ~q) | ((b - ones) & ~b) | (v - ones * 0x20) | v;
    if (stop & highs) break;
    p += 8;
  }
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

// Returns the text between the quotes, with p_ left after the closing one. Without escapes the
// view points straight into the input and scratch is untouched; with escapes it points into
// scratch, so it lasts only until scratch next changes. For `a\nbc` the loop appends "a", then the
// newline, and at the closing quote the remaining run "bc".
std::string_view TextReader::string(std::string& scratch) {
  ++p_;  // opening quote
  const char* start = p_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ >= end_) fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = std::string_view(start, static_cast<std::size_t>(p_ - start));
      } else {
        scratch.append(start, static_cast<std::size_t>(p_ - start));
        result = scratch;
      }
      ++p_;
      // Checked only once the string is complete, so an early end, a control byte or a bad escape
      // anywhere in it is reported in preference to broken UTF-8.
      if (bad_utf8) fail_here("invalid unicode code point");
      return result;
    }
    if (c >= 0x80) {
      std::size_t n = text::sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        // Steps one byte and goes on, so that the scan can resume at the next sequence and still
        // find the closing quote.
        bad_utf8 = true;
        ++p_;
      } else {
        // start stays put, so multi-byte sequences join the current run and are copied with it, or
        // not at all.
        p_ += n;
      }
      continue;
    }
    // fail_peek is called with the offending byte still unread, whereas fail_here follows the
    // bytes already consumed. Keep that distinction when adding errors.
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    // Backslash: switch to the copying path.
    if (!copied) {
      scratch.clear();
      copied = true;
    }
    // Saves the run before the backslash, which may be empty when two escapes are adjacent.
    scratch.append(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (p_ >= end_) fail_here("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) fail_here("EOF while parsing a string");
            int d = hex_digit(*p_++);
            if (d < 0) fail_here("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(d);
          }
          return v;
        };
        // A code point above 0xFFFF takes two escapes, a high half (D800 to DBFF) and then a low
        // half (DC00 to DFFF); either one without its partner is refused.
        std::uint32_t n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (p_ >= end_) fail_here("EOF while parsing a string");
          if (*p_ != '\\') {
            ++p_;
            fail_here("unexpected end of hex escape");
          }
          ++p_;
          if (p_ >= end_) fail_here("EOF while parsing a string");
          if (*p_ != 'u') {
            ++p_;
            fail_here("unexpected end of hex escape");
          }
          ++p_;
          std::uint32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, OR 0x200 gives
          // 0xF600, and adding 0x10000 gives 0x1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        text::append_utf8(scratch, n);
        break;
      }
      default: fail_here("invalid escape");
    }
    // The next run begins after the escape, so its raw spelling never reaches scratch.
    start = p_;
  }
}

void TextReader::skip_string() {
  // Validates like string() but keeps nothing.
  ++p_;
  bool bad_utf8 = false;
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ >= end_) fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (bad_utf8) fail_here("invalid unicode code point");
      return;
    }
    if (c >= 0x80) {
      std::size_t n = text::sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) bad_utf8 = true, ++p_;
      else p_ += n;
      continue;
    }
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ >= end_) fail_here("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      // Only the presence of four hex digits matters here; no code point is built.
      case 'u':
        for (int i = 0; i < 4; ++i) {
          if (p_ >= end_) fail_here("EOF while parsing a string");
          if (hex_digit(*p_++) < 0) fail_here("invalid escape");
        }
        break;
      default: fail_here("invalid escape");
    }
  }
}

namespace {
// digits points into the input and excludes the sign, so ndigits counts the integer part alone.
struct NumberScan {
  bool is_float = false;
  bool negative = false;
  const char* digits = nullptr;  // integer digits
  std::size_t ndigits = 0;
};
}  // namespace

// Checks the JSON grammar first and converts afterwards, so the conversion only sees well-formed
// text. The caller must have seen '-' or a digit at p_, since the first byte is read without an
// end check. Integers become u64, or i64 when negative; the rest becomes f64.
Number TextReader::number() {
  const char* start = p_;
  NumberScan s;
  if (*p_ == '-') {
    s.negative = true;
    ++p_;
  }
  auto digit_or_fail = [&] {
    if (p_ >= end_) fail_here("invalid number");
    if (*p_ < '0' || *p_ > '9') fail_peek("invalid number");
  };
  digit_or_fail();
  s.digits = p_;
  // A leading zero must be the whole integer part: 0 and 0.5 pass, 01 fails.
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') fail_peek("invalid number");
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  s.ndigits = static_cast<std::size_t>(p_ - s.digits);
  if (p_ < end_ && *p_ == '.') {
    s.is_float = true;
    ++p_;
    digit_or_fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    s.is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    digit_or_fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  Number n{Number::u64};
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer goes
  // straight to the float path.
  if (!s.is_float && s.ndigits <= 20) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < s.ndigits; ++i) {
      std::uint64_t d = static_cast<std::uint64_t>(s.digits[i] - '0');
      // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of
      // 5 still fits and a 6 overflows.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!s.negative) {
        n.kind = Number::u64;
        n.u = v;
        return n;
      }
      // Zero is left out because an integer cannot hold the sign of -0.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        n.kind = Number::i64;
        // The magnitude 2^63 does not fit in a positive int64, so the minimum is given directly
        // instead of by negation.
        n.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(v);
        return n;
      }
    }
  }
  // A float: fraction or exponent, -0, or an integer beyond the 64-bit ranges.
  n.kind = Number::f64;
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  // from_chars leaves d unset for values too large and too small alike, so strtod tells them
  // apart: 1e400 becomes infinity and is refused below, while 1e-400 becomes 0 and is accepted.
  // The copy provides the terminating null that strtod needs.
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    d = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(d)) fail_here("number out of range");
  n.f = d;
  return n;
}

// Follows the same grammar as number() but converts nothing, so 1e400 passes here although
// number() refuses it.
void TextReader::skip_number() {
  if (*p_ == '-') ++p_;
  auto digit_or_fail = [&] {
    if (p_ >= end_) fail_here("invalid number");
    if (*p_ < '0' || *p_ > '9') fail_peek("invalid number");
  };
  digit_or_fail();
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') fail_peek("invalid number");
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    digit_or_fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    digit_or_fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
}

// Takes the first byte as already matched by the caller and compares from the second. What follows
// the word is not examined: `nullx` leaves the x for the next read.
void TextReader::literal(std::string_view word) {
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ >= end_) fail_here("EOF while parsing a value");
    if (*p_++ != word[i]) fail_here("expected ident");
  }
}

void TextReader::expect_colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c < 0) fail_here("EOF while parsing an object");
  fail_peek("expected `:`");
}

// Reads up to the end of a key, leaving the colon to expect_colon. index is the number of members
// already read: at 0 no comma is expected, later one is required. On '}' it consumes the brace,
// calls leave() and returns false without setting key. The key may point into the input or into
// scratch.
bool TextReader::next_key(std::size_t index, std::string& scratch, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++p_;
    leave();
    return false;
  }
  if (index > 0) {
    if (c == ',') {
      ++p_;
      c = peek();
      if (c == '}') fail_peek("trailing comma");
      if (c < 0) fail_here("EOF while parsing a value");
    } else if (c < 0) {
      fail_here("EOF while parsing an object");
    } else {
      fail_peek("expected `,` or `}`");
    }
  } else if (c < 0) {
    fail_here("EOF while parsing an object");
  }
  if (c != '"') fail_peek("key must be a string");
  scratch.clear();
  key = string(scratch);
  return true;
}

// Steps over one whole value, keeping open containers in skip_stack_ rather than recursing, so
// nesting does not use up the call stack. For `[1,{"a":2}]` the stack grows to '[' and then '{',
// and shrinks as each closes; the call returns when it is empty after a value. It does not call
// enter() or leave().
void TextReader::skip_value() {
  std::string& st = skip_stack_;
  st.clear();
  for (;;) {
    int c = peek();
    switch (c) {
      case -1: fail_here("EOF while parsing a value");
      case '"': skip_string(); break;
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      case 'n': literal("null"); break;
      case '[': {
        ++p_;
        int c2 = peek();
        // An empty container is never pushed; it counts as a finished value, like a number.
        if (c2 == ']') {
          ++p_;
          break;
        }
        if (c2 < 0) fail_here("EOF while parsing a list");
        st.push_back('[');
        continue;
      }
      case '{': {
        ++p_;
        int c2 = peek();
        if (c2 == '}') {
          ++p_;
          break;
        }
        if (c2 < 0) fail_here("EOF while parsing an object");
        if (c2 != '"') fail_peek("key must be a string");
        // The first key and its colon are consumed before the push, so the outer loop always
        // resumes where a value is due.
        skip_string();
        expect_colon();
        st.push_back('{');
        continue;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          skip_number();
          break;
        }
        fail_peek("expected value");
    }
    // After a value: close what ends here, or step to the next element.
    for (;;) {
      if (st.empty()) return;
      int c2 = peek();
      if (st.back() == '[') {
        if (c2 == ']') {
          ++p_;
          st.pop_back();
          continue;
        }
        if (c2 == ',') {
          ++p_;
          int c3 = peek();
          if (c3 == ']') fail_peek("trailing comma");
          if (c3 < 0) fail_here("EOF while parsing a value");
          break;
        }
        if (c2 < 0) fail_here("EOF while parsing a list");
        fail_peek("expected `,` or `]`");
      } else {
        if (c2 == '}') {
          ++p_;
          st.pop_back();
          continue;
        }
        if (c2 == ',') {
          ++p_;
          int c3 = peek();
          if (c3 == '}') fail_peek("trailing comma");
          if (c3 < 0) fail_here("EOF while parsing a value");
          if (c3 != '"') fail_peek("key must be a string");
          skip_string();
          expect_colon();
          break;
        }
        if (c2 < 0) fail_here("EOF while parsing an object");
        fail_peek("expected `,` or `}`");
      }
    }
  }
}

// Builds the tree by recursion, one call level per nested container. content is passed down
// unchanged, so one setting governs the whole tree.
void TextReader::value(Value& out, bool content) {
  int c = peek();
  switch (c) {
    case -1: fail_here("EOF while parsing a value");
    case '"': {
      std::string s;
      string_into(s);
      out = Value(std::move(s));
      return;
    }
    case 't': literal("true"); out = Value(true); return;
    case 'f': literal("false"); out = Value(false); return;
    case 'n': literal("null"); out = Value(); return;
    case '[': {
      // Balanced by the leave() in seq_next when it meets the closing bracket.
      enter();
      ++p_;
      Array a;
      for (std::size_t i = 0; detail::seq_next(*this, i); ++i) {
        value(a.emplace_back(), content);
      }
      out = Value(std::move(a));
      return;
    }
    case '{': {
      enter();
      ++p_;
      Object o;
      std::string k;
      for (std::size_t i = 0; detail::map_next(*this, k, i); ++i) {
        // k is moved from here and refilled by the next map_next, so its leftover state does not
        // matter.
        Member& m = o.emplace_back(std::move(k), Value());
        value(m.second, content);
      }
      // Runs after the last member is read, and inner objects have been through it before the
      // outer one. With content set, members stay as appended: in text order, repeats included.
      if (!content) normalize_object(o);
      out = Value(std::move(o));
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = number();
        if (n.kind == Number::u64) out = Value(n.u);
        else if (n.kind == Number::i64) out = Value(static_cast<long long>(n.i));
        else out = Value(n.f);
        return;
      }
      fail_peek("expected value");
  }
}

// Reads the value found in order to describe it, then refuses; a number 7 where a map is due gives
// "invalid type: integer `7`, expected a map". A scalar is parsed in full, so a malformed one
// reports its own syntax error instead. Of a container only the opening bracket is consumed.
void TextReader::mismatch(std::string_view expected) {
  int c = peek();
  std::string what;
  switch (c) {
    case -1: fail_here("EOF while parsing a value");
    case 'n': literal("null"); what = "null"; break;
    case 't': literal("true"); what = "boolean `true`"; break;
    case 'f': literal("false"); what = "boolean `false`"; break;
    case '"': {
      std::string scratch;
      what = "string " + debug_quote(string(scratch));
      break;
    }
    case '[': ++p_; what = "sequence"; break;
    case '{': ++p_; what = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = number();
        if (n.kind == Number::u64) what = fmt::format("integer `{}`", n.u);
        else if (n.kind == Number::i64) what = fmt::format("integer `{}`", n.i);
        else what = fmt::format("floating point `{}`", f64_text(n.f));
        break;
      }
      fail_peek("expected value");
  }
  refuse_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

// --- container walking -------------------------------------------------------------------------

namespace detail {

void seq_begin(TextReader& r, std::string_view expected) {
  if (r.peek() != '[') r.mismatch(expected);
  r.enter();
  r.bump();
}

// Returns true with the reader placed before an element. The caller must read that element and
// then pass the next index, starting from 0; index 0 is what permits an element without a comma
// before it.
bool seq_next(TextReader& r, std::size_t index) {
  int c = r.peek();
  if (c == ']') {
    r.bump();
    r.leave();
    return false;
  }
  if (index > 0) {
    if (c == ',') {
      r.bump();
      int c2 = r.peek();
      if (c2 == ']') r.fail_peek("trailing comma");
      if (c2 < 0) r.fail_here("EOF while parsing a value");
      return true;
    }
    if (c < 0) r.fail_here("EOF while parsing a list");
    r.fail_peek("expected `,` or `]`");
  }
  if (c < 0) r.fail_here("EOF while parsing a list");
  return true;
}

// Closes an array whose expected elements have all been read. A further element gives "trailing
// characters", while a comma directly before the bracket gives "trailing comma".
void seq_end_exact(TextReader& r) {
  int c = r.peek();
  if (c == ']') {
    r.bump();
    r.leave();
    return;
  }
  if (c == ',') {
    r.bump();
    if (r.peek() == ']') r.fail_peek("trailing comma");
    r.fail_peek("trailing characters");
  }
  if (c < 0) r.fail_here("EOF while parsing a list");
  r.fail_peek("trailing characters");
}

void map_begin(TextReader& r) {
  if (r.peek() != '{') r.mismatch("a map");
  r.enter();
  r.bump();
}

bool map_next(TextReader& r, std::string& key, std::size_t index) {
  std::string_view k;
  if (!r.next_key(index, key, k)) return false;
  // A key with escapes was already decoded into key itself, as its pointer shows; only a view into
  // the input needs copying.
  if (k.data() != key.data()) key.assign(k);
  r.expect_colon();
  return true;
}

void group_too_short(TextReader& r, std::size_t present, std::string_view expected) {
  r.refuse_here(fmt::format("invalid length {}, expected {}", present, expected));
}

// An 'n' commits to null: any other word starting with it fails in literal() rather than returning
// false.
bool text_peek_null(TextReader& r) {
  if (r.peek() != 'n') return false;
  r.literal("null");
  return true;
}

void path_push_index(TextReader& r, std::size_t i) {
  r.ctx().push_index(i);
}
void path_push_key(TextReader& r, std::string_view k) {
  r.ctx().push_key(k);
}
void path_pop(TextReader& r) {
  r.ctx().pop();
}

}  // namespace detail
}  // namespace zo_contracts::json
