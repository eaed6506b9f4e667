#include "zo_editor/name_links.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <map>

#include "text.hpp"

namespace zo_editor::project {
namespace {
using text::decode;
using text::encode;
using text::trim_white;

// Full lower-casing (final sigma included), as UTF-16 for comparison only.
std::u16string lower(const std::string& utf8) {
  std::u16string src;
  for (char32_t c : decode(utf8)) {
    if (c <= 0xFFFF) {
      src.push_back(static_cast<char16_t>(c));
    } else {
      src.push_back(static_cast<char16_t>(U16_LEAD(c)));
      src.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  std::u16string out(src.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n = u_strToLower(out.data(), static_cast<std::int32_t>(out.size()), src.data(),
                                static_cast<std::int32_t>(src.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = u_strToLower(out.data(), n, src.data(), static_cast<std::int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return src;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string link_name(std::string_view name) {
  std::u32string s = decode(name);
  for (char32_t& c : s) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\') c = U'_';
  }
  trim_white(s);
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == U'.') ++b;
  while (e > b && s[e - 1] == U'.') --e;
  s = s.substr(b, e - b);
  trim_white(s);
  if (s.size() > 60) s.resize(60);
  trim_white(s);
  if (s.empty()) return "项目";
  return encode(s);
}

std::vector<std::pair<std::string, std::string>> name_links(
    const std::vector<std::pair<std::string, std::string>>& projects) {
  std::vector<std::string> safe;
  std::vector<std::u16string> folded;
  std::map<std::u16string, std::size_t> count;
  safe.reserve(projects.size());
  folded.reserve(projects.size());
  for (const auto& [name, id] : projects) {
    safe.push_back(link_name(name));
    folded.push_back(lower(safe.back()));
    ++count[folded.back()];
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::string& id = projects[i].second;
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
