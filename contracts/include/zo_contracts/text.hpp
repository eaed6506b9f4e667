#pragma once
// UTF-8 text as every component reads it: decoding, validity, White_Space trimming and full
// Unicode lower-casing. One place for these, so that two components never disagree on what a
// character or a blank is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zo_contracts::text {

// One step of decoding: the code point at a position and the bytes it takes. An ill-formed
// sequence gives `valid` false, U+FFFD and the length of its maximal subpart (at least 1), so that
// replacing each step gives the standard lossy form.
struct Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// The step at s[i]; requires i < s.size().
Step decode_at(std::string_view s, std::size_t i);
// The step that ends at s[end) and starts no earlier than `begin`; requires begin < end. A
// well-formed code point that ends there is found whole; anything else is one invalid byte.
Step decode_before(std::string_view s, std::size_t begin, std::size_t end);

// Length of the well-formed sequence that starts at p, for a first byte of 0x80 or more; 0 when
// it is ill-formed (an overlong form, a surrogate, beyond U+10FFFF, cut off by `end`).
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return n;
}

bool valid_utf8(std::string_view s);
// Whether the text holds a control character (general category Cc: U+0000–U+001F, U+007F–U+009F),
// which no name handed in for a file or folder may carry.
bool has_control(std::string_view s);
// Every ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The code points of a text, an ill-formed sequence read as U+FFFD; and back.
std::u32string decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view s);
// The number of characters of a text, counted as `decode` reads it: an ill-formed sequence (its
// maximal subpart) is one character.
std::size_t char_count(std::string_view s);
// The first n characters of a text, counted as `char_count` does (all of it when shorter), byte
// for byte.
std::string first_chars(std::string_view s, std::size_t n);
// A text within `max_bytes` (at least 3): all of it when it fits, else its longest start of whole
// characters that leaves room for the mark "…", then the mark. A peer's text kept in a record is
// cut so, and the mark tells a reader it was.
std::string cut_bytes(std::string_view s, std::size_t max_bytes);

// Characters that reorder or break the text around them where a name is shown: the bidi marks,
// embeddings, overrides and isolates, and the line and paragraph separators. A name made from a
// peer's or a user's text for a file, a folder or a label drops them.
bool reorders_text(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without White_Space at both ends; ill-formed bytes count as non-space. Only the ends
// are decoded, so what lies between stays byte for byte.
std::string_view trim_white_space(std::string_view s);
std::u32string_view trim_white_space(std::u32string_view s);
// Whether the text is empty or only White_Space.
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }
// Whether an optional text is there and not blank.
inline bool has_text(const std::optional<std::string>& s) { return s && !is_blank(*s); }
// The first word of a text split at runs of White_Space (empty when there is none).
std::string_view first_word(std::string_view s);

// The Unicode Alphabetic property or a numeric general category (Nd, Nl, No): a letter or digit
// of any script.
bool is_alphanumeric(char32_t c);

// Full Unicode lower-casing (root locale: one letter may become several, a final sigma becomes ς),
// for comparing texts regardless of case. Ill-formed bytes are kept as they are.
std::string lower(std::string_view s);

}  // namespace zo_contracts::text
