#include "zo_contracts/text.hpp"

namespace zo_contracts::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// The bytes of the maximal subpart of an ill-formed sequence at p: the lead byte and the
// continuation bytes that could still have begun a well-formed sequence.
std::size_t maximal_subpart(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t good = 0;
  while (good < need && p + 1 + good < end) {
    const unsigned char b = p[1 + good];
    if (good == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++good;
  }
  return 1 + good;
}

char32_t code_point(const unsigned char* p, std::size_t n) {
  char32_t c = n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}
}  // namespace

Step decode_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  if (p[0] < 0x80) return {p[0], 1, true};
  if (std::size_t n = sequence_length(p, end)) return {code_point(p, n), n, true};
  return {kReplacement, maximal_subpart(p, end), false};
}

Step decode_before(std::string_view s, std::size_t begin, std::size_t end) {
  // Step back over continuation bytes to the start of the last code point (at most four bytes).
  std::size_t start = end - 1;
  while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Step st = decode_at(s.substr(0, end), start);
  if (st.valid && start + st.length == end) return st;
  return {kReplacement, 1, false};
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080–U+009F are the two bytes C2 80 … C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode_at(s, i);
    if (st.valid) out.append(s.substr(i, st.length));
    else append_utf8(out, kReplacement);
    i += st.length;
  }
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode_at(s, i);
    out.push_back(st.code_point);
    i += st.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Surrogates and values beyond U+10FFFF have no UTF-8 form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
    append_utf8(out, c);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).length;
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += decode_at(s, i).length;
  return std::string(s.substr(0, i));
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) {
  static constexpr std::string_view mark = "…";
  if (s.size() <= max_bytes) return std::string(s);
  const std::size_t room = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t next = i + decode_at(s, i).length;
    if (next > room) break;
    i = next;
  }
  std::string out(s.substr(0, i));
  out += mark;
  return out;
}

bool reorders_text(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const Step st = decode_at(s, b);
    if (!st.valid || !is_white_space(st.code_point)) break;
    b += st.length;
  }
  while (e > b) {
    const Step st = decode_before(s, b, e);
    if (!st.valid || !is_white_space(st.code_point)) break;
    e -= st.length;
  }
  return s.substr(b, e - b);
}

std::u32string_view trim_white_space(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto st = decode_at(s, i);
    if (!st.valid || !is_white_space(st.code_point)) break;
    i += st.length;
  }
  std::size_t j = i;
  while (j < s.size()) {
    const auto st = decode_at(s, j);
    if (st.valid && is_white_space(st.code_point)) break;
    j += st.length;
  }
  return s.substr(i, j - i);
}

}  // namespace zo_contracts::text
