#include "zo_creative_agent/search_tools.hpp"

#include <string>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;

Result<json::Value> search_media(const ToolContext& context, const json::Value& arguments) {
  const std::string query(zo_contracts::text::trim_white_space(text_argument(arguments, "query")));
  if (query.empty()) return std::unexpected(ToolError("invalid_query", "请提供搜索内容"));
  const std::string_view kind_text = text_argument(arguments, "kind");
  std::optional<MediaKind> kind;
  if (kind_text == "video") kind = MediaKind::video;
  else if (kind_text == "image") kind = MediaKind::image;

  auto found = context.search(query, kind);
  if (!found) return std::unexpected(std::move(found).error());
  const auto& [coverage, hits] = *found;

  json::Value counts = json::Value::object();
  counts.set("damaged", coverage.damaged);
  counts.set("indexed", coverage.indexed);
  counts.set("unanalyzed", coverage.unanalyzed);
  counts.set("unavailable", coverage.unavailable);

  json::Value listed = json::Value::array();
  for (const auto& hit : hits) {
    const auto& w = hit.window;
    json::Value h = json::Value::object();
    h.set("asset_id", w.asset_id);
    h.set("name", w.asset_name);
    h.set("window_id", w.window_id);
    h.set("range", zo_contracts::to_json_value(w.range).value_or(json::Value()));
    h.set("title", w.title);
    const auto& index = hit.matched_claim_index;
    h.set("matched_observation", index && *index < w.claims.size() ? json::Value(w.claims[*index].text) : json::Value());
    h.set("matched_index", index ? json::Value(*index) : json::Value());
    listed.push(std::move(h));
  }

  json::Value out = json::Value::object();
  out.set("coverage", std::move(counts));
  out.set("hits", std::move(listed));
  return out;
}

}  // namespace zo_creative_agent
