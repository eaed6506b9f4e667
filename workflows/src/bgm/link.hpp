#pragma once
// The one rule for a song's share link, wherever it comes from (a request, the fetcher's answer,
// a song's "meta.json"): an http or https address, never another scheme ("file:" included) and
// never something a tool could take for an option.

#include <algorithm>
#include <string>
#include <string_view>

#include "zo_contracts/text.hpp"

namespace zo_workflows::bgm::detail {

inline bool web_link(std::string_view link) {
  std::string_view t = zo_contracts::text::trim_white_space(link);
  if (t.empty() || t.front() == '-') return false;
  std::string lower = zo_contracts::text::lower(t.substr(0, std::min<std::size_t>(t.size(), 8)));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

}  // namespace zo_workflows::bgm::detail
