/*
 * Checks how project names become link names that can be used as folder names. link_name cleans a
 * single name, and name_links takes pairs of name and id and returns pairs of link name and id in
 * the same order, adding part of the id where cleaned names clash. The last test builds its
 * expected values with link_name, so a fault there shows most clearly in the first test.
 */
#include "zo_editor/name_links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zo_editor::project {
namespace {

TEST(LinkName, MakesNamesFolderSafe) {
  struct Row {
    const char* label;
    // Some literals are split because a \x escape takes in every hex digit that follows: "\x01b"
    // would be read as one character, not as \x01 and then b.
    std::string name;
    std::string want;
  } rows[] = {
      {"plain", "Trip", "Trip"},
      {"separators", "a/b:c", "a_b_c"},
      {"backslash", "a\\b", "a_b"},
      {"control characters", std::string("a\x01") + "b\x7f" + "c", "a_b_c"},
      {"C1 control", "a\xc2\x85z", "a_z"},
      {"dots only", "...", "项目"},
      {"empty", "", "项目"},
      {"blanks only", "  \xe3\x80\x80 ", "项目"},
      {"a tab is a control character, replaced before trimming", " \t ", "_"},
      {"leading and trailing dots", " .hidden. ", "hidden"},
      {"white space inside dots", ". x .", "x"},
      {"ideographic space trimmed", "\xe3\x80\x80旅行\xe3\x80\x80", "旅行"},
      {"no-break space trimmed", "\xc2\xa0X\xc2\xa0", "X"},
      {"inner dots kept", "a..b", "a..b"},
      {"70 characters cut to 60", std::string(70, 'x'), std::string(60, 'x')},
      {"cut counts characters, not bytes", std::string(), std::string()},
      {"trimmed after the cut", std::string(59, 'y') + "  z", std::string(59, 'y')},
      // Text-reordering characters are left out, not replaced.
      {"right-to-left override", "abc\u202Egpj.exe", "abcgpj.exe"},
      {"embeddings and pop", "\u202Aa\u202Bb\u202Cc\u202Dd", "abcd"},
      {"isolates", "\u2066x\u2067y\u2068z\u2069", "xyz"},
      {"left-to-right and right-to-left marks", "\u200Eq\u200F", "q"},
      {"arabic letter mark", "k\u061Cm", "km"},
      {"line and paragraph separators", "one\u2028two\u2029three", "onetwothree"},
      {"only reordering characters", "\u202E\u2028", "项目"},
  };
  // 61 two-byte characters keep 60 characters (120 bytes).
  std::string e61, e60;
  for (int i = 0; i < 61; ++i) e61 += "é";
  for (int i = 0; i < 60; ++i) e60 += "é";
  // Index 15 is the row "cut counts characters, not bytes". A row added or removed above it shifts
  // the index, and these lines would then overwrite a different case.
  rows[15].name = e61;
  rows[15].want = e60;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(link_name(r.name), r.want);
  }
}

TEST(NameLinks, SuffixesNamesEqualIgnoringCase) {
  auto got = name_links({{"Trip", "1b9d6bcd-aaaa"}, {"Lisbon", "22222222-bbbb"}, {"trip", "33333333-cccc"}});
  ASSERT_EQ(got.size(), 3u);
  // Both clashing names get a suffix, not just the later one, and each keeps its own letter case.
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"Trip-1b9d6bcd", "1b9d6bcd-aaaa"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Lisbon", "22222222-bbbb"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"trip-33333333", "33333333-cccc"}));
}

TEST(NameLinks, ComparesAfterFolderSafeNamesWithFullLowerCasing) {
  struct Row {
    const char* label;
    std::string a, b;
    bool collide;
  } rows[] = {
      {"separator and underscore", "a/b", "A_B", true},
      {"trimmed", " Trip ", "TRIP", true},
      {"non-ASCII case", "ÉTÉ", "été", true},
      {"Cyrillic", "ПОЕЗДКА", "поездка", true},
      {"different names", "Trip", "Trips", false},
      {"two empty names", "", "...", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The ids have nine characters and no hyphen, which shows that the suffix is the first eight
    // characters, not the text before a hyphen: "aaaaaaaa1" gives "-aaaaaaaa".
    auto got = name_links({{r.a, "aaaaaaaa1"}, {r.b, "bbbbbbbb2"}});
    ASSERT_EQ(got.size(), 2u);
    // The result differs from the plain link name exactly when a suffix was added. For "a/b" and
    // "A_B" the cleaned names are "a_b" and "A_B", equal once lower-cased, so "a/b" becomes
    // "a_b-aaaaaaaa".
    EXPECT_EQ(got[0].first != link_name(r.a), r.collide);
    if (r.collide) {
      EXPECT_EQ(got[0].first, link_name(r.a) + "-aaaaaaaa");
      EXPECT_EQ(got[1].first, link_name(r.b) + "-bbbbbbbb");
    }
  }
}

}  // namespace
}  // namespace zo_editor::project
