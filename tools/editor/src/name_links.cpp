/*
 * Turns project names into link names, one result per project in input order, by cleaning each
 * name and then adding the start of the project id wherever cleaned names are equal apart from
 * case.
 */
#include "zo_editor/name_links.hpp"

#include <map>
#include <string>

#include "zo_contracts/text.hpp"

namespace zo_editor::project {
namespace {
using zo_contracts::text::decode;
using zo_contracts::text::encode;

void trim_white(std::u32string& s) { s = std::u32string(zo_contracts::text::trim_white_space(std::u32string_view(s))); }

}  // namespace

std::string link_name(std::string_view name) {
  std::u32string s = decode(name);
  std::erase_if(s, zo_contracts::text::reorders_text);
  for (char32_t& c : s) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\') c = U'_';
  }
  trim_white(s);
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == U'.') ++b;
  while (e > b && s[e - 1] == U'.') --e;
  s = s.substr(b, e - b);
  trim_white(s);
  // The cut can land just after a space, so white space is trimmed once more below.
  if (s.size() > 60) s.resize(60);
  trim_white(s);
  if (s.empty()) return "项目";
  return encode(s);
}

std::vector<std::pair<std::string, std::string>> name_links(
    const std::vector<std::pair<std::string, std::string>>& projects) {
  std::vector<std::string> safe;
  std::vector<std::string> folded;
  std::map<std::string, std::size_t> count;
  safe.reserve(projects.size());
  folded.reserve(projects.size());
  for (const auto& [name, id] : projects) {
    safe.push_back(link_name(name));
    // Counted in lower case because "Trip" and "trip" would be the same entry on a file system
    // that ignores case.
    folded.push_back(zo_contracts::text::lower(safe.back()));
    ++count[folded.back()];
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::string& id = projects[i].second;
    // Every member of a colliding group gets the suffix, the first included: "Trip-1a2b3c4d" and
    // "trip-9f8e7d6c". A name therefore does not depend on the order of the list.
    if (count[folded[i]] > 1) {
      std::u32string prefix = decode(id);
      if (prefix.size() > 8) prefix.resize(8);
      out.emplace_back(safe[i] + "-" + encode(prefix), id);
    } else {
      out.emplace_back(safe[i], id);
    }
  }
  return out;
}

}  // namespace zo_editor::project
