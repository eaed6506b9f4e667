#include <gtest/gtest.h>

#include <string>

#include "zo_contracts/text.hpp"

namespace {
using zo_contracts::text::char_count;
using zo_contracts::text::first_chars;

// Characters are counted as decoding reads them: an ill-formed sequence's maximal subpart is one,
// and a prefix never splits one; the bytes of a prefix stay as they were.
TEST(TextChars, CountAndPrefix) {
  struct Case {
    const char* label;
    std::string s;
    std::size_t count;
    std::size_t n;
    std::string first;
  };
  const Case cases[] = {
      {"empty", "", 0, 3, ""},
      {"ascii", "abcdef", 6, 3, "abc"},
      {"none asked", "abc", 3, 0, ""},
      {"shorter than asked", "ab", 2, 5, "ab"},
      {"Chinese", "镜头很稳", 4, 2, "镜头"},
      {"four bytes", "\xF0\x9F\x8E\xACx", 2, 1, "\xF0\x9F\x8E\xAC"},
      {"lone continuation bytes", "\x80\x80" "a", 3, 2, "\x80\x80"},
      {"cut-off sequence is one", "\xE9\x95" "a", 2, 1, "\xE9\x95"},
      {"overlong form is two", "\xC0\x80" "a", 3, 1, "\xC0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(char_count(c.s), c.count);
    EXPECT_EQ(char_count(c.s), zo_contracts::text::decode(c.s).size());
    EXPECT_EQ(first_chars(c.s, c.n), c.first);
  }
}

// A text past its bytes is cut at a whole character, with room left for the mark.
TEST(TextChars, CutToBytes) {
  struct Case {
    const char* label;
    std::string s;
    std::size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"empty", "", 3, ""},
      {"ascii past", "abcdef", 5, "ab…"},
      {"Chinese never split", "镜头很稳", 8, "镜…"},
      {"Chinese exactly room", "镜头很稳", 9, "镜头…"},
      {"only the mark fits", "abcd", 3, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = zo_contracts::text::cut_bytes(c.s, c.max);
    EXPECT_EQ(got, c.cut);
    EXPECT_LE(got.size(), c.max);
  }
}

}  // namespace
