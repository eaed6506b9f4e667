/*
 * Reads JSON text into values and records and writes them back, driven by tables: a RecordDesc
 * lists the fields of a struct, and a TypeOps holds the functions that read, write, convert and
 * test one type. Reads run through a TextReader for text or an In for a Value already in memory;
 * writes run through Writer. Trouble deep inside is thrown as Failure or WriteFailure, and the
 * entry points near the end catch it and return an Error. Object members are kept sorted by key
 * without repeats, which the lookups rely on, except in buffered content, which is put in order
 * when it is stored as a plain Value.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "json_text.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"

namespace zo_contracts::json {

// --- Value -------------------------------------------------------------------------------------

Value::Value(const Value& other) {
  // Builds the same alternative in place from the other variant. For arrays and objects this
  // copies the elements through this constructor again, so the copy is deep and the recursion goes
  // as far as the nesting.
  std::visit([this](const auto& alternative) { v_.emplace<std::decay_t<decltype(alternative)>>(alternative); },
             other.v_);
}

// The copy is complete before the old content goes, so a value can be assigned from one of its own
// children, and a copy that throws leaves this value as it was.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    v_ = std::move(copy.v_);
  }
  return *this;
}

// NaN and the infinities have no JSON form; they leave the value at its default, null.
Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

// Integers beyond 2^53 can lose their low digits here. A value that is not a number gives 0, so
// check is_number first where that must be told apart from a real zero.
double Value::number() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(as_u64());
    case Kind::i64: return static_cast<double>(as_i64());
    case Kind::f64: return as_f64();
    default: return 0;
  }
}

namespace {
// Compares keys only, for the binary searches below. They find a key reliably only when the
// members are sorted by key, as set and normalize_object leave them.
auto member_less = [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; };
}

// Gives null both for an absent key and for a value that is not an object. A later insert or erase
// on the same object can invalidate the pointer.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key, member_less);
  return it != o.end() && it->first == key ? &it->second : nullptr;
}

Value* Value::find(std::string_view key) {
  // The cast only takes back the const added on this line; the object was reached through a
  // non-const pointer.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// A null value turns into an empty object first; any other kind must already be an object. The new
// member goes in at its sorted place and an existing key gets its value replaced, so order and
// uniqueness hold: setting b and then a leaves a, b. The reference lasts until the object's
// members change.
Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), std::string_view(key), member_less);
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  return o.emplace(it, std::move(key), std::move(v))->second;
}

bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key, member_less);
  if (it == o.end() || it->first != key) return false;
  o.erase(it);
  return true;
}

// A miss returns one shared null instead of failing, so lookups can be chained: v["a"]["b"] is
// null when "a" is absent.
const Value& Value::operator[](std::string_view key) const {
  static const Value null_value;
  const Value* v = find(key);
  return v ? *v : null_value;
}

void Value::push(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

// Kinds are compared first, so the integer 1 and the float 1.0 are not equal. Nested elements come
// back through this operator and follow the same rules.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_f64()) {
    // Bit equality keeps -0.0 apart from 0.0.
    double x = a.as_f64(), y = b.as_f64();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a.v_ == b.v_;
}

void normalize_object(Object& members) {
  // Stable sort, then keep the last of each run of equal keys.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& x, const Member& y) { return x.first < y.first; });
  // Packs the survivors to the front. For b:1, a:2, b:3 the sort gives a:2, b:1, b:3; b:1 is
  // passed over because an equal key follows, and a:2, b:3 remain. A sort that is not stable could
  // let the earlier b win.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    // The test avoids moving a member onto itself, which could empty it.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

// --- error texts -------------------------------------------------------------------------------

std::string Error::text() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {
// Joins keys with points and puts indexes in brackets: key beats, index 2, key id gives
// beats[2].id. An empty path is a single point, meaning the root.
std::string format_path(const std::vector<detail::PathSeg>& path) {
  if (path.empty()) return ".";
  std::string s;
  for (const auto& seg : path) {
    if (seg.is_index) {
      s += fmt::format("[{}]", seg.index);
    } else {
      if (!s.empty()) s += '.';
      s += seg.key;
    }
  }
  return s;
}
}  // namespace

namespace detail {
// npos says that the failure has no offset of its own; text_error then uses the position the
// reader had reached.
void Ctx::fail(std::string message) const {
  fail_at(std::move(message), std::string::npos, Error::Kind::shape);
}
// Throws in every case, so callers carry on as if the check had passed. The path is turned into
// text here, at the throw, because the segments are still on the stack; without track_path it
// stays empty.
void Ctx::fail_at(std::string message, std::size_t offset, Error::Kind kind) const {
  throw Failure{std::move(message), offset, track_path ? format_path(path) : std::string(), kind};
}
}  // namespace detail

// The wording follows the count: one name gives `a`, two give `a` or `b`, three give one of `a`,
// `b`, `c`.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

namespace {
// Besides the control codes this covers characters that would be invisible or reorder the text
// around them, such as the soft hyphen, zero-width marks, direction controls and the byte order
// mark.
bool non_printable(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    std::uint32_t cp;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      n = text::sequence_length(p, end);
      // A byte that starts no valid sequence is shown as the replacement character, and only that
      // one byte is passed over, so the scan can pick up again at the next valid character.
      if (n == 0) {
        out += "\\u{fffd}";
        ++p;
        continue;
      }
      cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (non_printable(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  out += '"';
  return out;
}

// Names what was found, for messages of the form "invalid type: ..., expected ...". Scalars show
// their value; arrays and objects show only their kind, which keeps the message short.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::u64: return fmt::format("integer `{}`", v.as_u64());
    case Value::Kind::i64: return fmt::format("integer `{}`", v.as_i64());
    case Value::Kind::f64: return fmt::format("floating point `{}`", f64_text(v.as_f64()));
    case Value::Kind::string: return "string " + debug_quote(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "null";
}

void In::invalid_type(const Value& found, std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}
void In::invalid_value(std::string_view what, std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", what, expected));
}
void In::missing_field(std::string_view key) const {
  fail(fmt::format("missing field `{}`", key));
}
void In::duplicate_field(std::string_view key) const {
  fail(fmt::format("duplicate field `{}`", key));
}
void In::unknown_variant(std::string_view name, std::span<const std::string_view> names) const {
  fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

// --- float texts -------------------------------------------------------------------------------

namespace {
// The longest float text: a sign, 17 digits, a point and "e+308", or "-0.0000" and 17 digits.
constexpr std::size_t kFloatRoom = 40;

// Writes the text of a finite v at o (at least kFloatRoom bytes): the shortest round-trip digits,
// plain for decimal exponents in [plain_lo, plain_hi], otherwise d.ddde±x.
template <class F>
char* format_float(char* o, F v, int plain_lo, int plain_hi) {
  // Zero is settled here, with its sign kept, so -0.0 and 0.0 stay distinct in the text.
  if (v == 0) {
    if (std::signbit(v)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  char buf[64];
  const char* sci = buf;
  // Without a precision, to_chars gives the fewest digits that read back as the same F. A float
  // must therefore arrive here as a float: widened to double first, 0.1f would bring along many
  // more digits.
  const char* sci_end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  if (*sci == '-') {
    *o++ = '-';
    ++sci;
  }
  // d[.ddd]e±xx
  char digits[32];
  // Splits the scientific form into bare digits and an exponent: 1.25e-03 gives the digits 125, nd
  // 3 and exp -3.
  std::size_t nd = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q)
    if (*q != '.') digits[nd++] = *q;
  ++q;
  const bool exp_neg = *q == '-';
  ++q;
  int exp = 0;
  for (; q < sci_end; ++q) exp = exp * 10 + (*q - '0');
  if (exp_neg) exp = -exp;
  if (exp >= plain_lo && exp <= plain_hi) {
    if (exp < 0) {
      // With the digits 125 and exp -3, two zeros follow the point and the result is 0.00125.
      const std::size_t zeros = static_cast<std::size_t>(-exp - 1);
      *o++ = '0';
      *o++ = '.';
      std::memset(o, '0', zeros);
      o += zeros;
      std::memcpy(o, digits, nd);
      return o + nd;
    }
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    // All digits lie before the point, so zeros fill up the integer part: 1.5e+03 has the digits
    // 15 and int_len 4 and becomes 1500.0. The final .0 keeps the text recognizable as a float.
    if (nd <= int_len) {
      std::memcpy(o, digits, nd);
      o += nd;
      std::memset(o, '0', int_len - nd);
      o += int_len - nd;
      std::memcpy(o, ".0", 2);
      return o + 2;
    }
    // The point falls among the digits: 1.2345e+02 has int_len 3 and becomes 123.45.
    std::memcpy(o, digits, int_len);
    o += int_len;
    *o++ = '.';
    std::memcpy(o, digits + int_len, nd - int_len);
    return o + (nd - int_len);
  }
  *o++ = digits[0];
  // Exponent form, with a point only when there is more than one digit. The exponent gets a sign
  // but no leading zeros: 1.5e-07 becomes 1.5e-7 and 1e+21 stays as it is.
  if (nd > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, nd - 1);
    o += nd - 1;
  }
  *o++ = 'e';
  *o++ = exp < 0 ? '-' : '+';
  return std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
}

// Doubles are plain from 1e-5 up to below 1e16: 1e15 is written as 1000000000000000.0 and 1e16 as
// 1e+16. Floats have their own bounds, from 1e-6 up to below 1e13.
char* f64_at(char* o, double v) { return format_float(o, v, -5, 15); }
char* f32_at(char* o, float v) { return format_float(o, v, -6, 12); }
}  // namespace

// Appends null for a value that is not finite, unlike Writer::f64, which throws for it.
void format_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[kFloatRoom];
  out.append(buf, f64_at(buf, v));
}
void format_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[kFloatRoom];
  out.append(buf, f32_at(buf, v));
}
std::string f64_text(double v) {
  std::string s;
  format_f64(s, v);
  return s;
}
std::string f32_text(float v) {
  std::string s;
  format_f32(s, v);
  return s;
}

// --- Writer ------------------------------------------------------------------------------------

namespace {
// Bytes a text cannot hold as they are: 1 for an escape, 2 for the start of a UTF-8 sequence.
constexpr auto kEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  // These bytes are not escaped. They stop the scan so that escaped can check the UTF-8 sequence
  // they start.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The bytes of v flagged when they are a control byte, '"', '\\' or 0x80 and above: (v - 0x20) & ~v
// flags bytes below 0x20, (x - 1) & ~x the zero bytes of x, v itself the bytes of 0x80 and above.
// Each test may also flag bytes above its first real hit (borrows run upwards), never below it,
// so the lowest flagged byte is always a real one.
inline std::uint64_t special_bytes(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  // The xor turns a wanted byte into zero, which the zero test then flags: 0x22 ^ 0x22 is 0, 0 - 1
  // is 0xFF, and its high bit survives the masks. Bytes that differ become nonzero.
  const std::uint64_t quote = v ^ (ones * '"');
  const std::uint64_t slash = v ^ (ones * '\\');
  return (((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | v) & high;
}

// The first byte in [p, end) that is a control byte, '"', '\\' or 0x80 and above, or end; sixteen
// or eight bytes at a time.
inline const char* find_special(const char* p, const char* end) {
  // The word tricks below need the first byte in memory to be the lowest in the word, so other
  // byte orders go one byte at a time.
  if constexpr (std::endian::native != std::endian::little) {
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
  } else {
#if defined(__SSE2__)
    // Sixteen at a time: as signed bytes, control bytes and 0x80 and above are all below 0x20.
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), blank = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, blank));
      // Bit k of the mask stands for byte k, so the lowest set bit is the offset of the first hit:
      // a mask of binary 1000 means p + 3.
      if (const int m = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(m));
      p += 16;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      // The flag is the top bit of its byte, so the shift turns a bit index into a byte index: a
      // hit in byte 2 sets bit 23, and 23 >> 3 is 2.
      if (const std::uint64_t m = special_bytes(v)) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
    const auto n = static_cast<std::size_t>(end - p);
    if (n == 0) return p;
    // The last one to seven bytes, read as two overlapping halves (the same byte lands on the same
    // place twice) with zeros above them, which are not looked at.
    std::uint64_t v;
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, end - 4, 4);
      // For n = 6, lo holds bytes 0 to 3 and hi holds bytes 2 to 5; shifted by 16 bits, hi lands
      // on its own places and agrees with lo where they overlap.
      v = lo | (std::uint64_t{hi} << ((n - 4) * 8));
    } else if (n >= 2) {
      std::uint16_t lo, hi;
      std::memcpy(&lo, p, 2);
      std::memcpy(&hi, end - 2, 2);
      v = lo | (std::uint64_t{hi} << ((n - 2) * 8));
    } else {
      v = static_cast<unsigned char>(*p);
    }
    // The zeros above the text would count as control bytes, so the mask cuts their flags off. As
    // n is at most 7 here, the shift stays below 64.
    const std::uint64_t m = special_bytes(v) & ((std::uint64_t{1} << (n * 8)) - 1);
    return m != 0 ? p + (std::countr_zero(m) >> 3) : end;
  }
}
// Copies n bytes to o without a call for the short texts keys and most values are: two overlapping
// loads and stores cover any length from one to sixteen.
inline char* copy_text(char* o, const char* s, std::size_t n) {
  if (n > 16) {
    std::memcpy(o, s, n);
  } else if (n >= 8) {
    // For n = 11 the two halves cover bytes 0 to 7 and 3 to 10. A length of 0 falls through every
    // branch and writes nothing.
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else if (n >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    std::memcpy(o, &a, 2);
    std::memcpy(o + n - 2, &b, 2);
  } else if (n == 1) {
    *o = *s;
  }
  return o + n;
}

// Extra room asked beyond a line break's blanks: they are stored eight at a time.
constexpr std::size_t kBlankSlack = 8;
}  // namespace

// Holds a reference to `out`, which must outlive the writer and be left alone until finish. Text
// is added after what `out` already has. A negative indent gives compact text; otherwise it is the
// number of blanks per level.
Writer::Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

// The longest text written straight into `out`.
constexpr std::size_t kDirectRoom = std::size_t{1} << 20;

// Also runs when a write throws before finish. The separate buffer is then dropped, and `out`
// keeps only what it held when the writer switched to that buffer; without one, `out` is cut back
// to the bytes written.
Writer::~Writer() {
  if (own_ != nullptr) std::free(own_);
  else if (cur_ != nullptr) out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
}

// Must be called for the text to be complete in `out`. Written in place, the string only loses its
// spare room; a separate buffer is copied into a string of the exact size.
void Writer::finish() {
  if (own_ == nullptr) {
    if (cur_ != nullptr) out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
  } else {
    std::string text;
    text.resize_and_overwrite(static_cast<std::size_t>(cur_ - own_), [this](char* p, std::size_t n) {
      std::memcpy(p, own_, n);
      return n;
    });
    out_ = std::move(text);
    std::free(own_);
    // Clearing the pointers leaves the destructor nothing to free or cut a second time.
    own_ = nullptr;
  }
  cur_ = end_ = nullptr;
}

// Provides at least n bytes after cur_ and may move the buffer, so an address taken earlier is
// stale afterwards. It works out the used length from cur_, which must therefore be up to date
// before more room is asked for.
void Writer::grow(std::size_t n) {
  if (own_ != nullptr) {
    const auto used = static_cast<std::size_t>(cur_ - own_);
    // Doubling keeps the total copying proportional to the text, however small the pieces are.
    const std::size_t want = std::max(used + n, 2 * static_cast<std::size_t>(end_ - own_));
    char* p = static_cast<char*>(std::realloc(own_, want));
    // When realloc fails the old block is still valid and own_ still points to it, so the
    // destructor frees it.
    if (p == nullptr) throw std::bad_alloc();
    own_ = p;
    cur_ = p + used;
    end_ = p + want;
    return;
  }
  // Keep what was written, then take at least twice the room without clearing it.
  const std::size_t used = cur_ != nullptr ? static_cast<std::size_t>(cur_ - out_.data()) : out_.size();
  out_.resize(used);
  // Past kDirectRoom the text moves to a malloc block: with a capacity of 600000 the doubled size
  // is 1200000, above 1048576. From then on growth goes through realloc.
  const std::size_t want = std::max({used + n, 2 * out_.capacity(), std::size_t{256}});
  if (want > kDirectRoom) {
    char* p = static_cast<char*>(std::malloc(want));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, out_.data(), used);
    own_ = p;
    cur_ = p + used;
    end_ = p + want;
    return;
  }
  // The string's size now includes bytes that are not written yet; cur_ marks the real end until
  // finish or the destructor cuts the string there.
  out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
  cur_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void Writer::put(std::string_view s) {
  char* o = room(s.size());
  std::memcpy(o, s.data(), s.size());
  cur_ = o + s.size();
}

void Writer::escaped(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for the text as it is and its quotes; each escape asks for its own extra room.
  char* o = room(s.size() + 2);
  *o++ = '"';
  // `run` starts the stretch that is not copied yet. Clean bytes and valid UTF-8 only move p, so
  // they are copied together at the next escape or at the end.
  const char* run = p;
  for (;;) {
    p = find_special(p, end);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = text::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                  reinterpret_cast<const unsigned char*>(end));
      // Invalid UTF-8 stops the whole write; nothing is replaced.
      if (n == 0) throw detail::WriteFailure{"text is not valid UTF-8"};
      p += n;
      continue;
    }
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    // cur_ has to take in the copied run before room is called, or growing the buffer would lose
    // it.
    cur_ = o + (p - run);
    // The longest escape takes 6 bytes, the remaining text end - p - 1 and the closing quote 1,
    // which adds up to exactly this request.
    o = room(static_cast<std::size_t>(end - p) + 6);
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\t': *o++ = 't'; break;
      case '\n': *o++ = 'n'; break;
      case '\f': *o++ = 'f'; break;
      case '\r': *o++ = 'r'; break;
      default:
        std::memcpy(o, "u00", 3);
        o[3] = hex[c >> 4];
        o[4] = hex[c & 0xF];
        o += 5;
    }
    run = ++p;
  }
  o = copy_text(o, run, static_cast<std::size_t>(end - run));
  *o++ = '"';
  cur_ = o;
}

// Writes a line break and the blanks of `depth` levels at o, which has room for them and
// kBlankSlack more bytes.
char* Writer::newline_indent(char* o, std::size_t depth) const {
  const std::size_t blanks = depth * static_cast<std::size_t>(indent_);
  *o++ = '\n';
  // Blanks go out in blocks of eight, so 6 blanks store 8 bytes. The surplus stays within
  // kBlankSlack and is overwritten by what comes next.
  for (std::size_t i = 0; i < blanks; i += 8) std::memcpy(o + i, "        ", 8);
  return o + blanks;
}

// Each value passes through here first. After a key, or at the top level, no separator is due; in
// an array this writes the comma and line break and counts the element. Inside an object, key does
// that work.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty() || !levels_.back().array) return;
  Level& l = levels_.back();
  const bool comma = l.count++ > 0;
  if (indent_ < 0) {
    if (comma) put(",");
    return;
  }
  // The 2 is for the comma and the line break.
  char* o = room(2 + levels_.size() * static_cast<std::size_t>(indent_) + kBlankSlack);
  if (comma) *o++ = ',';
  cur_ = newline_indent(o, levels_.size());
}

void Writer::null() {
  before_value();
  put("null");
}
void Writer::boolean(bool b) {
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
}
void Writer::u64(std::uint64_t v) {
  before_value();
  // Twenty characters are enough for any 64-bit integer with its sign.
  char* o = room(24);
  cur_ = std::to_chars(o, o + 24, v).ptr;
}
void Writer::i64(std::int64_t v) {
  before_value();
  char* o = room(24);
  cur_ = std::to_chars(o, o + 24, v).ptr;
}
void Writer::f64(double v) {
  // Checked before before_value, so a refused float does not leave a comma or line break behind.
  if (!std::isfinite(v)) detail::write_fail_nonfinite();
  before_value();
  cur_ = f64_at(room(kFloatRoom), v);
}
void Writer::f32(float v) {
  if (!std::isfinite(v)) detail::write_fail_nonfinite();
  before_value();
  cur_ = f32_at(room(kFloatRoom), v);
}
void Writer::string(std::string_view s) {
  before_value();
  escaped(s);
}
void Writer::begin_object() {
  before_value();
  put("{");
  levels_.push_back({false, 0});
}
// Needs an open object, since it reads the innermost level, and must be followed by exactly one
// value. Setting after_key_ tells before_value that the separator is already written.
void Writer::key(std::string_view k) {
  Level& l = levels_.back();
  const bool comma = l.count++ > 0;
  const std::size_t depth = levels_.size();
  // The 6 in the request below is the comma, the line break, two quotes, the colon and the blank
  // after it.
  const std::size_t blanks = indent_ >= 0 ? depth * static_cast<std::size_t>(indent_) : 0;
  // A comma, a line break and blanks, the quoted key and ": ".
  char* o = room(k.size() + blanks + 6 + kBlankSlack);
  if (comma) *o++ = ',';
  if (indent_ >= 0) o = newline_indent(o, depth);
  after_key_ = true;
  if (find_special(k.data(), k.data() + k.size()) == k.data() + k.size()) {
    *o++ = '"';
    o = copy_text(o, k.data(), k.size());
    *o++ = '"';
  } else {
    // escaped starts from cur_ and may move the buffer, so cur_ is stored before the call and o is
    // fetched again after it.
    cur_ = o;
    escaped(k);
    o = room(2);
  }
  *o++ = ':';
  if (indent_ >= 0) *o++ = ' ';
  cur_ = o;
}
// The level is popped first, so the bracket lines up with the line that opened it. An empty array
// or object stays on one line as [] or {}.
void Writer::close(char bracket) {
  const Level l = levels_.back();
  levels_.pop_back();
  const bool breaks = l.count > 0 && indent_ >= 0;
  char* o = room(2 + (breaks ? levels_.size() * static_cast<std::size_t>(indent_) + kBlankSlack : 0));
  if (breaks) o = newline_indent(o, levels_.size());
  *o++ = bracket;
  cur_ = o;
}
void Writer::end_object() { close('}'); }
void Writer::begin_array() {
  before_value();
  put("[");
  levels_.push_back({true, 0});
}
void Writer::end_array() { close(']'); }

// Walks the tree recursively and writes members in stored order, which is key order for a
// normalized object.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(v.as_bool()); break;
    case Value::Kind::u64: u64(v.as_u64()); break;
    case Value::Kind::i64: i64(v.as_i64()); break;
    case Value::Kind::f64: f64(v.as_f64()); break;
    case Value::Kind::string: string(v.as_string()); break;
    case Value::Kind::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

// --- records -----------------------------------------------------------------------------------

namespace detail {

void write_fail_nonfinite() {
  throw WriteFailure{"a NaN or infinite float has no JSON form"};
}

namespace {
// Seen-field bits for records of up to 256 fields.
struct Seen {
  // Field 70 is bit 6 of word 1, as 70 >> 6 is 1 and 70 & 63 is 6. Indexes have to stay below 256,
  // as there is no check here.
  std::uint64_t w[4] = {0, 0, 0, 0};
  // Returns the earlier state, so true means the field has come up before.
  bool test_set(std::size_t i) {
    std::uint64_t bit = std::uint64_t{1} << (i & 63);
    bool was = w[i >> 6] & bit;
    w[i >> 6] |= bit;
    return was;
  }
  bool test(std::size_t i) const { return w[i >> 6] & (std::uint64_t{1} << (i & 63)); }
};

std::string struct_len_text(const RecordDesc& d) {
  return fmt::format("struct {} with {} element{}", d.name, d.fields.size(), d.fields.size() == 1 ? "" : "s");
}

std::vector<std::string_view> field_keys(const RecordDesc& d) {
  std::vector<std::string_view> keys;
  for (const auto& f : d.fields) keys.push_back(f.key);
  return keys;
}

std::string unknown_field_text(const RecordDesc& d, std::string_view key) {
  auto keys = field_keys(d);
  std::string expected = keys.empty() ? "there are no fields" : expected_names(keys);
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}

// Fields mostly come in declaration order: try the one after the last match first.
std::size_t find_field(const RecordDesc& d, std::string_view key, std::size_t hint) {
  // The result is the field count when no key matches. Callers pass the last match plus one as the
  // hint, so input in declaration order costs one comparison per key; other orders fall back to
  // the scan.
  const std::size_t n = d.fields.size();
  if (hint < n && d.fields[hint].key == key) return hint;
  for (std::size_t i = 0; i < n; ++i)
    if (d.fields[i].key == key) return i;
  return n;
}

// Reports the first gap in declaration order, and only for required fields. Other absent fields
// are not an error in the object form, and the readers leave them as the caller's object had them.
const FieldDesc* first_missing(const RecordDesc& d, const Seen& seen) {
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (!seen.test(i) && d.fields[i].read == ReadRule::required) return &d.fields[i];
  return nullptr;
}
}  // namespace

void read_record_text(TextReader& r, const RecordDesc& d, void* out) {
  // A record can come as an object with keys or as an array with the fields in declaration order.
  // Fields are stored as they are read, so a failure halfway leaves `out` partly filled.
  int c = r.peek();
  if (c == '{') {
    r.enter();
    r.bump();
    Seen seen;
    std::string scratch;
    std::size_t hint = 0;
    std::string_view key;
    for (std::size_t index = 0; r.next_key(index, scratch, key); ++index) {
      std::size_t i = find_field(d, key, hint);
      if (i < d.fields.size()) {
        if (seen.test_set(i)) r.refuse_here(fmt::format("duplicate field `{}`", key));
        hint = i + 1;
        r.expect_colon();
        const FieldDesc& f = d.fields[i];
        // The key is on the path only while its value is read, so a failure inside names this
        // field.
        r.ctx().push_key(f.key);
        f.ops->read_text(r, f.at(out));
        r.ctx().pop();
      } else {
        // An unknown key is either refused or has its value read past, depending on the record.
        if (d.deny_unknown) r.refuse_here(unknown_field_text(d, key));
        r.expect_colon();
        r.skip_value();
      }
    }
    if (const FieldDesc* f = first_missing(d, seen)) r.refuse_here(fmt::format("missing field `{}`", f->key));
    return;
  }
  if (c == '[') {
    r.enter();
    r.bump();
    const std::size_t n = d.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!seq_next(r, i)) {
        // The array ended early, which is accepted only if each remaining field is defaulted. With
        // a required, b defaulted and c required, [1] stops at i = 1, passes over b and reports
        // length 2 for c. This is stricter than the object form, where only required fields must
        // be present.
        for (std::size_t j = i; j < n; ++j)
          if (d.fields[j].read != ReadRule::defaulted)
            r.refuse_here(fmt::format("invalid length {}, expected {}", j, struct_len_text(d)));
        return;
      }
      const FieldDesc& f = d.fields[i];
      r.ctx().push_key(f.key);
      f.ops->read_text(r, f.at(out));
      r.ctx().pop();
    }
    seq_end_exact(r);
    return;
  }
  r.mismatch(fmt::format("struct {}", d.name));
}

void read_record_fields(In& in, const RecordDesc& d, const Value& v, void* out, Object* rest) {
  // The same rules as read_record_text, applied to a Value. Unknown keys are refused under
  // deny_unknown, collected in `rest` when the caller passes one, and otherwise dropped.
  if (v.is_object()) {
    Seen seen;
    std::size_t hint = 0;
    for (const auto& [key, val] : v.as_object()) {
      std::size_t i = find_field(d, key, hint);
      if (i < d.fields.size()) {
        // A normalized object cannot repeat a key, but buffered content may.
        if (seen.test_set(i)) in.duplicate_field(key);
        hint = i + 1;
        const FieldDesc& f = d.fields[i];
        in.push_key(f.key);
        f.ops->read_value(in, val, f.at(out));
        in.pop();
      } else if (d.deny_unknown) {
        in.fail(unknown_field_text(d, key));
      } else if (rest) {
        rest->emplace_back(key, val);
      }
    }
    if (const FieldDesc* f = first_missing(d, seen)) in.missing_field(f->key);
    return;
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    const std::size_t n = d.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= a.size()) {
        for (std::size_t j = i; j < n; ++j)
          if (d.fields[j].read != ReadRule::defaulted)
            in.fail(fmt::format("invalid length {}, expected {}", j, struct_len_text(d)));
        return;
      }
      const FieldDesc& f = d.fields[i];
      in.push_key(f.key);
      f.ops->read_value(in, a[i], f.at(out));
      in.pop();
    }
    // Surplus elements are noticed only after the fields are read, so a bad element within the
    // fields is reported first. The wording depends on where the value came from.
    if (a.size() > n) {
      if (in.src() == Src::generic)
        in.fail(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
      in.fail(fmt::format("invalid length {}, expected {} element{} in sequence", a.size(), n, n == 1 ? "" : "s"));
    }
    return;
  }
  in.invalid_type(v, fmt::format("struct {}", d.name));
}

void read_record_value(In& in, const RecordDesc& d, const Value& v, void* out) {
  read_record_fields(in, d, v, out, nullptr);
}

// Writes fields in declaration order and leaves out those marked skip_empty whose type calls them
// empty. The const_cast serves f.at alone; the object is only read.
void write_record(Writer& w, const RecordDesc& d, const void* obj) {
  void* o = const_cast<void*>(obj);
  w.begin_object();
  for (const FieldDesc& f : d.fields) {
    const void* p = f.at(o);
    if (f.skip_empty && f.ops->empty(p)) continue;
    w.key(f.key);
    f.ops->write(w, p);
  }
  w.end_object();
}

void record_to_value(const RecordDesc& d, const void* obj, Value& out) {
  void* o = const_cast<void*>(obj);
  Object members;
  members.reserve(d.fields.size());
  for (const FieldDesc& f : d.fields) {
    const void* p = f.at(o);
    if (f.skip_empty && f.ops->empty(p)) continue;
    Member& m = members.emplace_back(std::string(f.key), Value());
    f.ops->to_value(p, m.second);
  }
  // The members were added in declaration order, while find and set need them sorted by key.
  normalize_object(members);
  out = Value(std::move(members));
}

// --- enumerations ------------------------------------------------------------------------------

namespace {
// An unknown name gives the fallback of the enumeration. When that is negative there is none, and
// the callers below refuse the name.
int lookup_variant(const EnumDesc& d, std::string_view name) {
  for (std::size_t i = 0; i < d.names.size(); ++i)
    if (d.names[i] == name) return static_cast<int>(i);
  return d.fallback;
}
std::string unknown_variant_text(const EnumDesc& d, std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(d.names));
}
}  // namespace

// Takes a variant as a plain string or as an object with that one name as its key and null as its
// value: "a" and {"a": null} give the same index.
int read_enum_text(TextReader& r, const EnumDesc& d) {
  int c = r.peek();
  std::string scratch;
  if (c == '"') {
    std::string_view name = r.string(scratch);
    int i = lookup_variant(d, name);
    if (i < 0) r.refuse_here(unknown_variant_text(d, name));
    return i;
  }
  if (c == '{') {
    r.enter();
    r.bump();
    c = r.peek();
    if (c < 0) r.fail_here("EOF while parsing a value");
    if (c == '}') r.fail_peek("expected value");
    if (c != '"') r.fail_peek("key must be a string");
    std::string_view name = r.string(scratch);
    int i = lookup_variant(d, name);
    if (i < 0) r.refuse_here(unknown_variant_text(d, name));
    r.expect_colon();
    if (!text_peek_null(r)) r.mismatch("unit");
    c = r.peek();
    // The object must close right after its first member; a second one is refused.
    if (c == '}') {
      r.bump();
      r.leave();
      return i;
    }
    if (c < 0) r.fail_here("EOF while parsing an object");
    r.fail_peek("expected value");
  }
  if (c < 0) r.fail_here("EOF while parsing a value");
  r.fail_peek("expected value");
}

// For a variant name that was already read as an object key, so only the lookup and the refusal
// are left to do.
int enum_key_text(TextReader& r, const EnumDesc& d, std::string_view key) {
  int i = lookup_variant(d, key);
  if (i < 0) r.refuse_here(unknown_variant_text(d, key));
  return i;
}

int enum_key_value(In& in, const EnumDesc& d, std::string_view key) {
  int i = lookup_variant(d, key);
  if (i < 0) in.fail(unknown_variant_text(d, key));
  return i;
}

int read_enum_value(In& in, const EnumDesc& d, const Value& v) {
  if (v.is_string()) {
    int i = lookup_variant(d, v.as_string());
    if (i < 0) in.fail(unknown_variant_text(d, v.as_string()));
    return i;
  }
  if (v.is_object()) {
    const Object& o = v.as_object();
    // Exactly one member is required, which also guarantees that o[0] exists below.
    if (o.size() != 1) in.invalid_value("map", "map with a single key");
    int i = lookup_variant(d, o[0].first);
    if (i < 0) in.fail(unknown_variant_text(d, o[0].first));
    // Buffered content also takes an empty object as the unit value.
    const Value& unit = o[0].second;
    bool empty_map = in.src() == Src::content && unit.is_object() && unit.as_object().empty();
    if (!unit.is_null() && !empty_map) in.invalid_type(unit, "unit");
    return i;
  }
  in.invalid_type(v, "string or map");
}

// --- custom forms ------------------------------------------------------------------------------

void read_custom_text(TextReader& r, void (*read)(In&, const Value&, void*), void* out) {
  // A custom form has a reader for values only, so the text is first buffered as content. Passing
  // on the same context keeps the path of the enclosing fields in any error.
  Value content;
  r.value(content, true);
  In in(Src::content, r.ctx());
  read(in, content, out);
}

// A custom form can only write text, so the value is made by writing compact text and parsing it
// again. Failures from either half pass through to the caller.
void custom_to_value(void (*write)(Writer&, const void*), const void* obj, Value& out) {
  std::string text;
  {
    Writer w(text, -1);
    write(w, obj);
    // finish has to run before the text is parsed, since a long text reaches the string only
    // there.
    w.finish();
  }
  Ctx ctx;
  TextReader r(text, ctx);
  r.value(out, false);
}

const Array& value_seq(In& in, const Value& v, std::string_view expected) {
  if (!v.is_array()) in.invalid_type(v, expected);
  return v.as_array();
}

// To be called only once the length is known to differ from n, as it throws in every case.
void fixed_len_mismatch(In& in, const Value& v, std::size_t n, std::string_view expected) {
  std::size_t len = v.as_array().size();
  if (len < n) in.fail(fmt::format("invalid length {}, expected {}", len, expected));
  if (in.src() == Src::generic) in.fail(fmt::format("invalid length {}, expected fewer elements in array", len));
  in.fail(fmt::format("invalid length {}, expected {} element{} in sequence", len, n, n == 1 ? "" : "s"));
}

std::string_view tuple_word(std::size_t n) {
  // The strings are static because the function returns views into them. From size 6 on the
  // wording leaves the number out.
  static const std::string words[] = {"a tuple of size 0", "a tuple of size 1", "a tuple of size 2",
                                      "a tuple of size 3", "a tuple of size 4", "a tuple of size 5"};
  return n < 6 ? std::string_view(words[n]) : std::string_view("a tuple");
}
std::string_view array_word(std::size_t n) {
  static const std::string words[] = {"an array of length 0", "an array of length 1", "an array of length 2",
                                      "an array of length 3", "an array of length 4", "an array of length 5"};
  return n < 6 ? std::string_view(words[n]) : std::string_view("an array");
}

// --- scalars -----------------------------------------------------------------------------------

namespace {

template <class I>
void read_int_text(TextReader& r, void* p, std::string_view word) {
  int c = r.peek();
  // Checking the first character lets a string or an object be reported as a wrong type, not as a
  // malformed number.
  if (c != '-' && (c < '0' || c > '9')) r.mismatch(word);
  Number n = r.number();
  using L = std::numeric_limits<I>;
  if (n.kind == Number::u64) {
    // For u8 the limit is 255, so 300 is refused with the number in the message and is not cut
    // down to fit.
    if (n.u > static_cast<std::uint64_t>(L::max()))
      r.refuse_here(fmt::format("invalid value: integer `{}`, expected {}", n.u, word));
    *static_cast<I*>(p) = static_cast<I>(n.u);
  } else if (n.kind == Number::i64) {
    if constexpr (!L::is_signed) {
      r.refuse_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, word));
    } else {
      // Only the lower bound is tested, which relies on numbers from zero up arriving as the u64
      // kind, checked above.
      if (n.i < static_cast<std::int64_t>(L::min()))
        r.refuse_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, word));
      *static_cast<I*>(p) = static_cast<I>(n.i);
    }
  } else {
    // The floating point kind is refused even when its value is whole; nothing is rounded into an
    // integer.
    r.refuse_here(fmt::format("invalid type: floating point `{}`, expected {}", f64_text(n.f), word));
  }
}

// The counterpart of read_int_text for a Value, with the same limits and wording, so a record
// reports the same problem whichever way it is read.
template <class I>
void read_int_value(In& in, const Value& v, void* p, std::string_view word) {
  using L = std::numeric_limits<I>;
  if (v.kind() == Value::Kind::u64) {
    if (v.as_u64() > static_cast<std::uint64_t>(L::max()))
      in.invalid_value(fmt::format("integer `{}`", v.as_u64()), word);
    *static_cast<I*>(p) = static_cast<I>(v.as_u64());
  } else if (v.kind() == Value::Kind::i64) {
    if constexpr (!L::is_signed) {
      in.invalid_value(fmt::format("integer `{}`", v.as_i64()), word);
    } else {
      if (v.as_i64() < static_cast<std::int64_t>(L::min()))
        in.invalid_value(fmt::format("integer `{}`", v.as_i64()), word);
      *static_cast<I*>(p) = static_cast<I>(v.as_i64());
    }
  } else {
    in.invalid_type(v, word);
  }
}

// The functions stand in the order read text, read value, write text, make a value, test for
// empty; the other tables below follow it. Zero counts as empty, so a skip_empty field holding 0
// is left out of the output.
template <class I, const char* Word>
constexpr TypeOps int_ops = {
    [](TextReader& r, void* p) { read_int_text<I>(r, p, Word); },
    [](In& in, const Value& v, void* p) { read_int_value<I>(in, v, p, Word); },
    [](Writer& w, const void* p) {
      if constexpr (std::numeric_limits<I>::is_signed) w.i64(*static_cast<const I*>(p));
      else w.u64(*static_cast<const I*>(p));
    },
    [](const void* p, Value& out) {
      if constexpr (std::numeric_limits<I>::is_signed) out = Value(static_cast<long long>(*static_cast<const I*>(p)));
      else out = Value(static_cast<unsigned long long>(*static_cast<const I*>(p)));
    },
    [](const void* p) { return *static_cast<const I*>(p) == 0; },
};

// A string literal cannot be a template argument, so each word is a named array that int_ops can
// take by address.
constexpr char w_u8[] = "u8", w_u16[] = "u16", w_u32[] = "u32", w_u64[] = "u64", w_usize[] = "usize",
               w_i8[] = "i8", w_i16[] = "i16", w_i32[] = "i32", w_i64[] = "i64";

template <class F>
double read_float_text(TextReader& r, std::string_view word) {
  int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) r.mismatch(word);
  Number n = r.number();
  // Integers are accepted as floats too. Large ones round to the nearest double: 9007199254740993
  // becomes 9007199254740992.
  if (n.kind == Number::u64) return static_cast<double>(n.u);
  if (n.kind == Number::i64) return static_cast<double>(n.i);
  return n.f;
}

}  // namespace

const TypeOps ops_u8 = int_ops<std::uint8_t, w_u8>;
const TypeOps ops_u16 = int_ops<std::uint16_t, w_u16>;
const TypeOps ops_u32 = int_ops<std::uint32_t, w_u32>;
const TypeOps ops_u64 = int_ops<std::uint64_t, w_u64>;
const TypeOps ops_usize = int_ops<usize, w_usize>;
const TypeOps ops_i8 = int_ops<std::int8_t, w_i8>;
const TypeOps ops_i16 = int_ops<std::int16_t, w_i16>;
const TypeOps ops_i32 = int_ops<std::int32_t, w_i32>;
const TypeOps ops_i64 = int_ops<std::int64_t, w_i64>;

const TypeOps ops_bool = {
    [](TextReader& r, void* p) {
      int c = r.peek();
      if (c == 't') {
        r.literal("true");
        *static_cast<bool*>(p) = true;
      } else if (c == 'f') {
        r.literal("false");
        *static_cast<bool*>(p) = false;
      } else {
        r.mismatch("a boolean");
      }
    },
    [](In& in, const Value& v, void* p) {
      if (!v.is_bool()) in.invalid_type(v, "a boolean");
      *static_cast<bool*>(p) = v.as_bool();
    },
    [](Writer& w, const void* p) { w.boolean(*static_cast<const bool*>(p)); },
    [](const void* p, Value& out) { out = Value(*static_cast<const bool*>(p)); },
    [](const void* p) { return !*static_cast<const bool*>(p); },
};

const TypeOps ops_string = {
    [](TextReader& r, void* p) {
      if (r.peek() != '"') r.mismatch("a string");
      r.string_into(*static_cast<std::string*>(p));
    },
    [](In& in, const Value& v, void* p) {
      if (!v.is_string()) in.invalid_type(v, "a string");
      *static_cast<std::string*>(p) = v.as_string();
    },
    [](Writer& w, const void* p) { w.string(*static_cast<const std::string*>(p)); },
    [](const void* p, Value& out) { out = Value(*static_cast<const std::string*>(p)); },
    [](const void* p) { return static_cast<const std::string*>(p)->empty(); },
};

namespace {
// Sorts and removes repeated keys at every level, calling itself for the children before it orders
// the members.
void normalize_deep(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) normalize_deep(e);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) normalize_deep(m.second);
    normalize_object(v.as_object());
  }
}
}  // namespace

const TypeOps ops_value = {
    [](TextReader& r, void* p) { r.value(*static_cast<Value*>(p), false); },
    [](In& in, const Value& v, void* p) {
      Value& out = *static_cast<Value*>(p);
      out = v;
      // Buffered content may hold members unsorted or repeated. Without this step the binary
      // search in find could miss keys of the stored value.
      if (in.src() == Src::content) normalize_deep(out);
    },
    [](Writer& w, const void* p) { w.value(*static_cast<const Value*>(p)); },
    [](const void* p, Value& out) {
      out = *static_cast<const Value*>(p);
    },
    [](const void* p) { return static_cast<const Value*>(p)->is_null(); },
};

const TypeOps ops_f64 = {
    [](TextReader& r, void* p) { *static_cast<double*>(p) = read_float_text<double>(r, "f64"); },
    [](In& in, const Value& v, void* p) {
      if (!v.is_number()) in.invalid_type(v, "f64");
      *static_cast<double*>(p) = v.number();
    },
    [](Writer& w, const void* p) { w.f64(*static_cast<const double*>(p)); },
    [](const void* p, Value& out) {
      double d = *static_cast<const double*>(p);
      // Checked first because the Value constructor would quietly turn a float that is not finite
      // into null.
      if (!std::isfinite(d)) write_fail_nonfinite();
      out = Value(d);
    },
    [](const void* p) { return *static_cast<const double*>(p) == 0; },
};

// A number beyond the 32-bit range would read as an infinity that no writer takes back: it is out
// of range like a number beyond the 64-bit range.
const TypeOps ops_f32 = {
    [](TextReader& r, void* p) {
      float f = static_cast<float>(read_float_text<float>(r, "f32"));
      // 1e39 fits a double but becomes infinity as a float, and is refused here.
      if (!std::isfinite(f)) r.fail_here("number out of range");
      *static_cast<float*>(p) = f;
    },
    [](In& in, const Value& v, void* p) {
      if (!v.is_number()) in.invalid_type(v, "f32");
      float f = static_cast<float>(v.number());
      if (!std::isfinite(f)) in.fail("number out of range");
      *static_cast<float*>(p) = f;
    },
    [](Writer& w, const void* p) { w.f32(*static_cast<const float*>(p)); },
    [](const void* p, Value& out) {
      float f = *static_cast<const float*>(p);
      if (!std::isfinite(f)) write_fail_nonfinite();
      // Widening keeps the exact float value but not its short text: 0.1f written from this Value
      // reads 0.10000000149011612, while the writer function above gives 0.1.
      out = Value(static_cast<double>(f));
    },
    [](const void* p) { return *static_cast<const float*>(p) == 0; },
};

// --- entry points ------------------------------------------------------------------------------

namespace {
Error text_error(std::string_view text, Failure& f, std::size_t fallback_offset) {
  // Uses the failure's own offset when it has one, held within the text, and otherwise the
  // reader's position.
  std::size_t off = f.offset == std::string::npos ? fallback_offset : std::min(f.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  Error e;
  e.message = std::move(f.message);
  e.has_position = true;
  e.line = line;
  e.column = off - line_start;
  e.path = std::move(f.path);
  e.kind = f.kind;
  return e;
}
}  // namespace

Error plain_error(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

// Reads exactly one value from the whole text. After a failure `out` may be partly filled, so
// callers should use it only on success.
Expected<bool> parse_into(std::string_view text, const TypeOps* ops, void* out, bool track_path) {
  Ctx ctx;
  ctx.track_path = track_path;
  TextReader r(text, ctx);
  try {
    ops->read_text(r, out);
    if (r.peek() >= 0) r.fail_peek("trailing characters");
  } catch (Failure& f) {
    return std::unexpected(text_error(text, f, r.offset()));
  }
  return true;
}

// A Value has no text positions, so an error carries the message and, when tracking is on, the
// path.
Expected<bool> from_value_into(const Value& v, Src src, const TypeOps* ops, void* out, bool track_path) {
  Ctx ctx;
  ctx.track_path = track_path;
  In in(src, ctx);
  try {
    ops->read_value(in, v, out);
  } catch (Failure& f) {
    Error e;
    e.message = std::move(f.message);
    e.path = std::move(f.path);
    e.kind = f.kind;
    return std::unexpected(std::move(e));
  }
  return true;
}

// Partial output is dropped when a write fails; the caller gets either the complete text or the
// error.
Expected<std::string> write_ops(const TypeOps* ops, const void* obj, int indent) {
  std::string out;
  try {
    Writer w(out, indent);
    ops->write(w, obj);
    w.finish();
  } catch (WriteFailure& f) {
    return std::unexpected(plain_error(std::move(f.message)));
  }
  return out;
}

Expected<Value> to_value_ops(const TypeOps* ops, const void* obj) {
  Value out;
  try {
    ops->to_value(obj, out);
  } catch (WriteFailure& f) {
    // Both kinds are caught because a custom form is written and then parsed again, and either
    // half can throw.
    return std::unexpected(plain_error(std::move(f.message)));
  } catch (Failure& f) {
    return std::unexpected(plain_error(std::move(f.message)));
  }
  return out;
}

}  // namespace detail

void In::read_record(const RecordDesc& desc, const Value& v, void* out, Object* rest) {
  detail::read_record_fields(*this, desc, v, out, rest);
}

Expected<Value> parse_value(std::string_view text) {
  Value v;
  auto r = detail::parse_into(text, &detail::ops_value, &v, false);
  if (!r) return std::unexpected(std::move(r).error());
  return v;
}

// Unlike parse_value, this keeps the buffered form, whose objects may be unsorted or repeat keys.
// Read the result with Src::content, so that it is put in order where it is stored as a Value.
Expected<Value> parse_content(std::string_view text) {
  detail::Ctx ctx;
  TextReader r(text, ctx);
  Value v;
  try {
    r.value(v, true);
    if (r.peek() >= 0) r.fail_peek("trailing characters");
  } catch (detail::Failure& f) {
    return std::unexpected(detail::text_error(text, f, r.offset()));
  }
  return v;
}

Expected<std::string> write_value(const Value& v, int indent) {
  return detail::write_ops(&detail::ops_value, &v, indent);
}

}  // namespace zo_contracts::json
