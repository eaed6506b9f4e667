/*
 * Answers a media search for a model: it reads the query and an optional media kind from the
 * arguments, runs the search held by the tool context and flattens the hits into a fixed record.
 * The coverage reported by the search is passed along with the hits, in their original order. A
 * blank query is refused before any search runs, and an error from the search is returned as it
 * is.
 */
#include "zo_creative_agent/search_tools.hpp"

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// One hit of "search_media"; the matched observation and its index are null when none matched.
struct SearchHitAnswer {
  std::string asset_id;
  std::string name;
  std::string window_id;
  zo_contracts::analysis::TimeRange range;
  std::string title;
  std::optional<std::string> matched_observation;
  std::optional<std::uint64_t> matched_index;
};
ZO_RECORD(SearchHitAnswer, ZO_F(asset_id), ZO_F(name), ZO_F(window_id), ZO_F(range), ZO_F(title),
          ZO_F(matched_observation), ZO_F(matched_index))
ZO_RECORD_DEFINE(SearchHitAnswer)

struct SearchAnswer {
  zo_search::index::SearchCoverage coverage;
  std::vector<SearchHitAnswer> hits;
};
ZO_RECORD(SearchAnswer, ZO_F(coverage), ZO_F(hits))
ZO_RECORD_DEFINE(SearchAnswer)

}  // namespace

Result<json::Value> search_media(const ToolContext& context, const json::Value& arguments) {
  // Trimmed first, so a query of nothing but white space is refused like an empty one.
  const std::string query(zo_contracts::text::trim_white_space(text_argument(arguments, "query")));
  if (query.empty()) return std::unexpected(ToolError("invalid_query", "请提供搜索内容"));
  const std::string_view kind_text = text_argument(arguments, "kind");
  // Stays empty for any text other than "video" or "image". An unknown kind therefore searches
  // both instead of failing.
  std::optional<MediaKind> kind;
  if (kind_text == "video") kind = MediaKind::video;
  else if (kind_text == "image") kind = MediaKind::image;

  auto found = context.search(query, kind);
  if (!found) return std::unexpected(std::move(found).error());
  const auto& [coverage, hits] = *found;

  SearchAnswer out{coverage, {}};
  for (const auto& hit : hits) {
    // The index is checked against the window's claims before use. If it lies past the end, the
    // observation is null but the index is still reported; without an index both are null.
    const auto& w = hit.window;
    const auto& index = hit.matched_claim_index;
    out.hits.push_back({w.asset_id, w.asset_name, w.window_id, w.range, w.title,
                        index && *index < w.claims.size() ? std::optional(w.claims[*index].text) : std::nullopt,
                        index});
  }
  // Integers and texts only: the conversion cannot fail.
  return json::value_of(out);
}

}  // namespace zo_creative_agent
