/*
 * Covers how places are turned into JSON values, gathered without repeats and counted by asset,
 * and separately how white space is trimmed and blank text recognised.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/places.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;

// Keys come out in byte order, so `assets` falls between `area` and `name`. An unknown name or
// area is written as null rather than left out.
TEST(AssetPlace, ModelObject) {
  EXPECT_EQ(*json::write_value(place_value({"p2", std::nullopt, "Shibuya"})),
            R"({"area":"Shibuya","name":null,"place":"p2"})");
  EXPECT_EQ(*json::write_value(place_value({"p1", std::nullopt, std::nullopt})),
            R"({"area":null,"name":null,"place":"p1"})");
  EXPECT_EQ(*json::write_value(place_count_value({{"p1", "Tower", "Minato"}, 3})),
            R"({"area":"Minato","assets":3,"name":"Tower","place":"p1"})");
}

TEST(AssetPlace, GroupPlacesInAssetOrder) {
  std::vector<AssetPlace> places;
  // `add_place` skips an id that is already in the list, so the order is that of first appearance
  // and not sorted.
  for (const char* id : {"p2", "p10", "p2", "p10", "p1"}) add_place(places, {id, std::nullopt, std::nullopt});
  std::vector<std::string> ids;
  for (const auto& p : places) ids.push_back(p.place);
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p10", "p1"}));
}

TEST(AssetPlace, DayCounts) {
  std::vector<AssetPlace> assets;
  // Ten assets name eight different places. With a limit of six, `p8` and `p9` fall off the end,
  // and `p2` precedes `p3` although `p3` was seen first.
  for (const char* id : {"p3", "p2", "p10", "p3", "p2", "p9", "p8", "p7", "p6", "p5"})
    assets.push_back({id, std::nullopt, std::nullopt});
  const auto counts = count_places(assets);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& c : counts) got.emplace_back(c.place.place, c.assets);
  // Most assets first, ties in text order of the ids ("p10" before "p5"), at most six.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"p2", 2}, {"p3", 2}, {"p10", 1}, {"p5", 1}, {"p6", 1}, {"p7", 1}}));
  EXPECT_TRUE(count_places({}).empty());
}

TEST(WhiteSpace, Trim) {
  // Trimming works on whole characters, including multi-byte spaces, and touches just the ends.
  // The invalid byte `\xff` is kept as it is.
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", ""},
      {"  ok ", "ok"},
      {"\u3000\u00a0x y\u2029\t", "x y"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {"\n\r\v\f", ""},
      {"中文 ", "中文"},
      {std::string("\xff "), "\xff"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(text::trim_white_space(r.in), r.want);
  }
  EXPECT_TRUE(text::is_blank(" \u3000 "));
  EXPECT_FALSE(text::is_blank(" . "));
  // An absent string and a blank one both count as having no text.
  EXPECT_FALSE(text::has_text(std::nullopt));
  EXPECT_FALSE(text::has_text(std::string(" \u3000 ")));
  EXPECT_TRUE(text::has_text(std::string(" . ")));
}

}  // namespace
