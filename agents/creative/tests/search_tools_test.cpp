/*
 * Tests how search_media turns the model's arguments into a search and the search's result into
 * JSON. The search is a callback in the tool context, so each test swaps in its own: one records
 * what it is asked, one returns fixed hits, one fails. The query is cleaned and checked before the
 * callback runs, and an error from the callback goes back as it came.
 */
#include "zo_creative_agent/search_tools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tool_context_fixtures.hpp"

namespace zo_creative_agent {
namespace {

using namespace testing;
using zo_contracts::MediaKind;
namespace visual = zo_contracts::visual;

// What the search callback was asked, after the tool has cleaned the arguments.
struct Call {
  std::string query;
  std::optional<MediaKind> kind;
};

// A hit on one asset with three claims, so matched can point inside the list, past its end, or
// nowhere.
zo_search::index::SearchHit hit(std::string window_id, std::optional<std::uint64_t> matched) {
  zo_search::index::SearchHit h;
  h.window.asset_id = "a1";
  h.window.asset_name = "beach.mp4";
  h.window.window_id = std::move(window_id);
  h.window.range = {kSecond, 3 * kSecond};
  h.window.title = "海边";
  h.window.claims = {{"浪", visual::VisualClaimKind::observation, {}, {}},
                     {"沙滩", visual::VisualClaimKind::observation, {}, {}},
                     {"人", visual::VisualClaimKind::inference, {}, {}}};
  h.matched_claim_index = matched;
  h.score = 0.5;
  return h;
}

// A kind that isn't exactly "video" or "image" is dropped without an error, so the search covers
// both. A query that is blank, not a string, or absent because the arguments are null is refused.
TEST(SearchMedia, TrimsTheQueryAndReadsOnlyExactKinds) {
  struct Case {
    const char* args;
    std::optional<Call> searched;  // none: the search is not reached
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"query": "  海边\u3000", "kind": "video"})", Call{"海边", MediaKind::video}, ""},
      {R"({"query": "sea", "kind": "image"})", Call{"sea", MediaKind::image}, ""},
      {R"({"query": "sea", "kind": "Video"})", Call{"sea", std::nullopt}, ""},
      {R"({"query": "sea", "kind": 1})", Call{"sea", std::nullopt}, ""},
      {R"({"query": "sea"})", Call{"sea", std::nullopt}, ""},
      {R"({"query": " \u3000\t"})", std::nullopt, "invalid_query 请提供搜索内容"},
      {R"({"query": ["sea"]})", std::nullopt, "invalid_query 请提供搜索内容"},
      {"null", std::nullopt, "invalid_query 请提供搜索内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Material m;
    std::vector<Call> calls;
    ToolContext ctx = m.context();
    // Records the call and returns an empty result; q is copied into a string because the view
    // needn't outlive the call.
    ctx.search = [&](std::string_view q, std::optional<MediaKind> k) -> zo_contracts::Result<zo_search::SearchResult> {
      calls.push_back({std::string(q), k});
      return zo_search::SearchResult{};
    };
    const auto r = search_media(ctx, parsed(c.args));
    if (!c.searched) {
      EXPECT_EQ(shown(r), c.error);
      // A refused query must not reach the search at all.
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(shown(r), R"({"coverage":{"damaged":0,"indexed":0,"unanalyzed":0,"unavailable":0},"hits":[]})");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query, c.searched->query);
    EXPECT_EQ(calls[0].kind, c.searched->kind);
  }
}

// The hits keep the order of the search: w2, w1, w3. Index 1 gives the second claim, 沙滩. Index 5
// lies past the three claims, so the index is still reported but the text is null. Without an
// index both are null.
TEST(SearchMedia, AnswersCoverageAndHitsInRankOrderWithTheMatchedObservation) {
  Material m;
  ToolContext ctx = m.context();
  ctx.search = [](std::string_view, std::optional<MediaKind>) -> zo_contracts::Result<zo_search::SearchResult> {
    // Four different numbers, so two swapped coverage fields would show in the answer.
    zo_search::index::SearchCoverage coverage{7, 2, 1, 3};
    return zo_search::SearchResult{coverage, {hit("w2", 1), hit("w1", 5), hit("w3", std::nullopt)}};
  };
  EXPECT_EQ(shown(search_media(ctx, parsed(R"({"query": "浪"})"))),
            R"({"coverage":{"damaged":3,"indexed":7,"unanalyzed":2,"unavailable":1},"hits":[)"
            R"({"asset_id":"a1","matched_index":1,"matched_observation":"沙滩","name":"beach.mp4","range":{"end_us":3000000,"start_us":1000000},"title":"海边","window_id":"w2"},)"
            R"({"asset_id":"a1","matched_index":5,"matched_observation":null,"name":"beach.mp4","range":{"end_us":3000000,"start_us":1000000},"title":"海边","window_id":"w1"},)"
            R"({"asset_id":"a1","matched_index":null,"matched_observation":null,"name":"beach.mp4","range":{"end_us":3000000,"start_us":1000000},"title":"海边","window_id":"w3"}]})");
}

// Code, message and details are compared together, so wrapping or rewording the error would fail.
TEST(SearchMedia, PassesTheSearchErrorOnUnchanged) {
  Material m;
  ToolContext ctx = m.context();
  const auto failure = zo_contracts::ToolError("search_error", "搜索失败").with_details("index locked");
  ctx.search = [&](std::string_view, std::optional<MediaKind>) -> zo_contracts::Result<zo_search::SearchResult> {
    return std::unexpected(failure);
  };
  const auto r = search_media(ctx, parsed(R"({"query": "sea"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure);
}

}  // namespace
}  // namespace zo_creative_agent
