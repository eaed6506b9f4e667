/*
 * Supplies the shared index error, the limits on a query, the comparison of names and the JSON
 * form of a search hit. The pieces keep no state and work only on their arguments.
 */
#include <cmath>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"
#include "zo_search/index.hpp"

namespace zo_search::index {

using zo_contracts::ToolError;

// Code and message are the same for every index failure; only the details tell causes apart.
ToolError index_error(std::string_view details) {
  return ToolError("search_index_error", "素材搜索索引不可用").with_details(details);
}

std::optional<zo_contracts::ToolError> query_out_of_bounds(std::string_view query) {
  const std::string_view trimmed = zo_contracts::text::trim_white_space(query);
  const zo_contracts::ToolError too_long("invalid_query", "搜索内容过长，请缩短后再试");
  std::size_t characters = 0;
  // Counts decoded characters, not bytes: "素材" in UTF-8 is 6 bytes but 2 characters. It stops at
  // the first one over the limit, before the terms are computed.
  for (std::size_t i = 0; i < trimmed.size(); i += zo_contracts::text::decode_at(trimmed, i).length)
    if (++characters > max_query_characters)
      return too_long.with_details(fmt::format("最多 {} 个字符", max_query_characters));
  const std::string terms = text_terms(trimmed);
  std::size_t count = 0;
  for (std::size_t start = 0; start < terms.size();) {
    std::size_t end = terms.find(' ', start);
    if (end == std::string::npos) end = terms.size();
    // Empty pieces are not counted: "a  b" with two spaces gives pieces at 0, 2 and 3, of which
    // the one at 2 is empty, so the count is 2.
    if (end > start && ++count > max_query_terms)
      return too_long.with_details(fmt::format("最多 {} 个检索词", max_query_terms));
    start = end + 1;
  }
  return std::nullopt;
}

bool name_matches(std::string_view name, std::string_view query) {
  if (name.size() != query.size()) return false;
  // Folds ASCII letters only, whatever the locale; other bytes must be equal, so "É" and "é"
  // differ. Folding keeps the length, which is why unequal sizes are rejected first.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < name.size(); ++i)
    if (fold(name[i]) != fold(query[i])) return false;
  return true;
}

}  // namespace zo_search::index

namespace {

// JSON has no form for NaN or infinity, so they are written as null.
void write_float(zo_contracts::json::Writer& w, double v) {
  if (std::isfinite(v))
    w.f64(v);
  else
    w.null();
}

}  // namespace

void zo_contracts::json::Custom<zo_search::index::SearchHit>::read(In& in, const Value&, zo_search::index::SearchHit&) {
  in.fail("search hits are written only");
}

// Every key is written for every hit, with null for a missing value, so readers see a fixed shape.
void zo_contracts::json::Custom<zo_search::index::SearchHit>::write(Writer& w, const zo_search::index::SearchHit& hit) {
  w.begin_object();
  w.member("window", hit.window);
  w.key("score");
  write_float(w, hit.score);
  w.key("semantic_similarity");
  write_float(w, hit.semantic_similarity);
  w.key("matched_claim_index");
  // Tests presence and not value, so index 0 is written as 0.
  if (hit.matched_claim_index)
    w.u64(*hit.matched_claim_index);
  else
    w.null();
  w.key("matched_claim_similarity");
  if (hit.matched_claim_similarity)
    write_float(w, *hit.matched_claim_similarity);
  else
    w.null();
  w.key("rerank_score");
  // Null here means either no score or one that is not finite.
  if (hit.rerank_score)
    write_float(w, *hit.rerank_score);
  else
    w.null();
  w.end_object();
}
