/*
 * Reads what requests carry: an edited script inside a JSON body, and the fields of a URL query.
 * form_pairs splits and decodes a query into pairs, and the two query readers pick their own field
 * from them, ignore other keys and refuse a field given twice. A missing query gives the defaults.
 */
#include "zo_studio/requests.hpp"

#include "zo_creative_tools/script_ext.hpp"
#include "zo_studio/http.hpp"

void zo_contracts::json::Custom<zo_studio::EditedScript>::read(In& in, const Value& v, zo_studio::EditedScript& out) {
  auto script = zo_creative_tools::CreativeScriptExt::from_value(v);
  // The next line dereferences script, so this relies on fail not returning.
  if (!script) in.fail(std::move(script).error().message);
  out.value = std::move(*script);
}

void zo_contracts::json::Custom<zo_studio::EditedScript>::write(Writer& w, const zo_studio::EditedScript& s) {
  w.write(s.value);
}

namespace zo_studio {

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  // Plus signs become spaces before the percent decoding, so an encoded plus survives: "a+b%2Bc"
  // gives "a b+c".
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  std::vector<std::pair<std::string, std::string>> out;
  // Empty pieces are skipped and a key without "=" gets an empty value: "a=1&&b" gives (a, 1) and
  // (b, "").
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(piece), std::string());
      else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::expected<AssetMediaQuery, std::string> read_asset_media_query(std::optional<std::string_view> query) {
  AssetMediaQuery q;
  if (!query) return q;
  bool seen = false;
  for (const auto& [key, value] : form_pairs(*query)) {
    if (key != "original") continue;
    // A second `original` is refused even when it repeats the same value.
    if (seen) return std::unexpected(std::string("duplicate field `original`"));
    seen = true;
    if (value == "true") q.original = true;
    else if (value == "false") q.original = false;
    else return std::unexpected(std::string("provided string was not `true` or `false`"));
  }
  return q;
}

std::expected<ModelStatusQuery, std::string> read_model_status_query(std::optional<std::string_view> query) {
  ModelStatusQuery q;
  if (!query) return q;
  for (auto& [key, value] : form_pairs(*query)) {
    if (key != "provider") continue;
    // The optional doubles as the mark of a field seen: "provider=" sets it to an empty string,
    // and a second one is then a duplicate.
    if (q.provider) return std::unexpected(std::string("duplicate field `provider`"));
    q.provider = std::move(value);
  }
  return q;
}

}  // namespace zo_studio
