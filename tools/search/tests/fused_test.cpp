/*
 * Checks the ranking arithmetic with small numbers worked out by hand. Dot products give
 * similarities, vector_ranking sorts them, fuse merges such a ranking with a full-text one, and
 * order_reranked combines the fused order with the reranker's scores. The last test covers how a
 * hit is written as JSON. Rankings hold positions into the candidate list, not ids, so they are
 * translated before comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fused.hpp"
#include "zo_search/index.hpp"
#include "zo_search/rerank.hpp"

namespace {

using namespace zo_search::index;
using fused::Candidate;

constexpr float inf = std::numeric_limits<float>::infinity();
// copysign fixes the sign bit, which decides whether vector_ranking puts a NaN first or last.
const float nan_plus = std::copysign(std::numeric_limits<float>::quiet_NaN(), 1.0f);
const float nan_minus = std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f);

std::vector<std::int64_t> ids_of(const std::vector<Candidate>& c, const std::vector<std::size_t>& positions) {
  std::vector<std::int64_t> out;
  for (std::size_t p : positions) out.push_back(c[p].id);
  return out;
}

TEST(FusedRanking, DotProductsSumInComponentOrder) {
  // (1e8 - 1e8) + 1 = 1, while any other grouping loses the 1 against 1e8.
  const std::vector<float> query{1, 1, 1};
  std::vector<float> stored;
  // Row k sums to k, so a swapped row would show. Grouped the other way, -1e8 + 1 rounds back to
  // -1e8, because floats of that size are 8 apart, and the sum becomes 0.
  for (int k = 0; k < 11; ++k) stored.insert(stored.end(), {1e8f, -1e8f, static_cast<float>(k)});
  std::vector<float> many(11);
  fused::dot_many(query, reinterpret_cast<const std::byte*>(stored.data()), 11, many.data());
  for (int k = 0; k < 11; ++k) {
    SCOPED_TRACE(k);
    const float one = fused::dot(query, reinterpret_cast<const std::byte*>(stored.data() + 3 * k));
    EXPECT_EQ(one, static_cast<float>(k));
    EXPECT_EQ(many[static_cast<std::size_t>(k)], one);
  }
  // An empty sum is -0.0, the start value that leaves every addend unchanged, even -0.0. It
  // compares equal to 0.0f, hence the check of the sign bit.
  const float empty = fused::dot({}, nullptr);
  EXPECT_TRUE(empty == 0.0f && std::signbit(empty));
}

TEST(FusedRanking, VectorOrderIsTotalAndStable) {
  struct Row {
    const char* name;
    std::vector<Candidate> candidates;
    std::vector<std::int64_t> order;
  };
  const Row rows[] = {
      {"equal similarity: lower id first", {{9, 0.5f}, {3, 0.5f}, {5, 0.7f}}, {5, 3, 9}},
      {"NaN with sign clear above infinity, with sign set below -infinity",
       {{1, -inf}, {2, nan_minus}, {3, inf}, {4, nan_plus}, {5, 0.0f}},
       {4, 3, 5, 1, 2}},
      {"-0.0 below +0.0", {{1, -0.0f}, {2, 0.0f}}, {2, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ids_of(r.candidates, fused::vector_ranking(r.candidates, 30)), r.order);
  }
  // Only the first n are ranked.
  std::vector<Candidate> many;
  for (int i = 0; i < 40; ++i) many.push_back({i, static_cast<float>(i)});
  const auto top = fused::vector_ranking(many, 30);
  ASSERT_EQ(top.size(), 30u);
  EXPECT_EQ(many[top.front()].id, 39);
  EXPECT_EQ(many[top.back()].id, 10);
}

TEST(FusedRanking, ReciprocalRankFusionWithNameMatchesFirst) {
  // Positions into the candidates; ids equal positions + 100.
  std::vector<Candidate> c;
  // All similarities are 0 because fuse is given finished rankings and scores by place: 1 / (60 +
  // rank), with ranks counted from 1.
  for (int i = 0; i < 40; ++i) c.push_back({100 + i, 0.0f, false});
  c[7].name_match = true;   // found by neither ranking
  c[8].name_match = true;   // found by the full text
  std::vector<std::size_t> vector_top;
  for (std::size_t i = 0; i < 31; ++i) vector_top.push_back(i + 9);  // 9..39, one past the depth
  const std::vector<std::size_t> full_text{9, 8, 20};

  const auto list = fused::fuse(c, vector_top, full_text);
  ASSERT_GE(list.size(), 4u);
  // Name matches first, by score.
  EXPECT_EQ(c[list[0].candidate].id, 108);
  EXPECT_DOUBLE_EQ(list[0].score, 1.0 / 62);
  EXPECT_EQ(c[list[1].candidate].id, 107);
  // In neither list, yet the name match keeps it in the result, ahead of better scores.
  EXPECT_EQ(list[1].score, 0.0);
  // Top of both rankings, then the rest.
  EXPECT_EQ(c[list[2].candidate].id, 109);
  EXPECT_DOUBLE_EQ(list[2].score, 1.0 / 61 + 1.0 / 61);
  // The 31st of the vector list takes no part; 30 vector entries + 2 name matches remain.
  EXPECT_EQ(list.size(), 32u);
  for (const auto& f : list) EXPECT_NE(c[f.candidate].id, 139);
  // Position 38 holds the last counted place, the 30th, which gives 1 / (60 + 30).
  EXPECT_DOUBLE_EQ(list.back().score, 1.0 / 90);

  // Equal scores: window id ascending.
  std::vector<Candidate> tie{{7, 0.1f}, {3, 0.1f}};
  // Each candidate is first in one list and absent from the other, so both score 1/61 and id 3
  // wins although it comes second in the input.
  const std::vector<std::size_t> a{0}, b{1};
  const auto tied = fused::fuse(tie, a, b);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tie[tied[0].candidate].id, 3);
}

SearchHit hit(std::string name, double score, std::optional<float> rerank) {
  SearchHit h;
  h.window.asset_id = name;
  h.window.window_id = name;
  h.window.asset_name = name;
  h.score = score;
  h.rerank_score = rerank;
  return h;
}

std::vector<std::string> names(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.window.asset_name);
  return out;
}

TEST(Rerank, SecondFusionOfBothPositions) {
  // Reranker order H1 H2 H3 H5 H4 H6 H7 H8 H9 H0: H0 is first by fused score but ninth by the
  // reranker (1/61 + 1/70) and ends just below H4, fourth in both (2/65).
  const std::vector<int> rerank_order{1, 2, 3, 5, 4, 6, 7, 8, 9, 0};
  std::vector<SearchHit> hits;
  for (int i = 0; i < 10; ++i) hits.push_back(hit(fmt::format("H{}", i), 1.0 - 0.01 * i, std::nullopt));
  // p counts from 0, so H0 at p = 9 gets 1/70 and H4 at p = 4 gets 1/65. H6, with 1/67 + 1/66 or
  // about 0.0301, stays behind H0 at about 0.0307.
  for (std::size_t p = 0; p < rerank_order.size(); ++p)
    hits[static_cast<std::size_t>(rerank_order[p])].rerank_score = 10.0f - static_cast<float>(p);
  order_reranked("query", hits);
  EXPECT_EQ(names(hits), (std::vector<std::string>{"H1", "H2", "H3", "H5", "H4", "H0", "H6", "H7", "H8", "H9"}));

  // Equal combined values fall back to the fused score.
  std::vector<SearchHit> swapped{hit("A", 0.5, 1.0f), hit("B", 0.4, 2.0f)};
  // A is first by fused score and second by the reranker, B the reverse: both get 1/61 + 1/62, and
  // 0.5 beats 0.4.
  order_reranked("query", swapped);
  EXPECT_EQ(names(swapped), (std::vector<std::string>{"A", "B"}));
}

TEST(Rerank, ThresholdNameMatchesAndCut) {
  struct Row {
    const char* name;
    std::vector<SearchHit> hits;
    std::vector<std::string> kept;
  };
  std::vector<SearchHit> many;
  // Both scores fall together and stay above the threshold, so only the cut to ten can drop a hit.
  for (int i = 0; i < 25; ++i) many.push_back(hit(fmt::format("h{:02}", i), 1.0 - 0.01 * i, 1.0f - 0.01f * i));
  std::vector<std::string> first_ten;
  for (int i = 0; i < 10; ++i) first_ten.push_back(fmt::format("h{:02}", i));
  const Row rows[] = {
      {"the threshold is kept, below it dropped, no score dropped",
       {hit("at", 0.3, -4.8f), hit("below", 0.2, -4.81f), hit("none", 0.1, std::nullopt), hit("nan", 0.1, nan_plus)},
       {"at"}},
      {"name matches stay first without a score",
       {hit("x", 0.3, 5.0f), hit("Query", 0.0, std::nullopt), hit("y", 0.2, 6.0f)},
       {"Query", "x", "y"}},
      {"of 25 passing, 10 remain", many, first_ten},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<SearchHit> hits = r.hits;
    // The spaces and the case differ from the hit named Query, which must still count as a name
    // match.
    order_reranked(" query ", hits);
    EXPECT_EQ(names(hits), r.kept);
  }
}

TEST(SearchHitJson, NullsForAbsentAndNonFinite) {
  SearchHit h = hit("a", 0.5, std::nullopt);
  h.semantic_similarity = 0.8f;
  auto text = zo_contracts::to_json(h);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_NE(text->find(R"("score":0.5,"semantic_similarity":0.800000011920929,"matched_claim_index":null,)"
                       R"("matched_claim_similarity":null,"rerank_score":null})"),
            std::string::npos)
      << *text;
  // JSON has no NaN or infinity, so these are written as null with the key kept, just as an absent
  // value is.
  h.score = std::numeric_limits<double>::quiet_NaN();
  h.rerank_score = inf;
  h.matched_claim_index = 3;
  text = zo_contracts::to_json(h);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("score":null,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("matched_claim_index":3,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("rerank_score":null})"), std::string::npos) << *text;
}

}  // namespace
