#include "zo_creative_agent/refusal_notes.hpp"

#include <fmt/format.h>

#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace {

// The message whole, or its first `limit` characters (ill-formed bytes replaced) and an ellipsis.
std::string cut_chars(std::string_view text, std::size_t limit) {
  namespace t = zo_contracts::text;
  if (t::char_count(text) <= limit) return std::string(text);
  return t::lossy_utf8(t::first_chars(text, limit)) + "…";
}

}  // namespace

void note_refusal(std::vector<std::string>& notes, std::string_view tool, std::string_view message) {
  notes.push_back(fmt::format("{}：{}", tool, cut_chars(message, kRefusalChars)));
  if (notes.size() > kKeptRefusals) notes.erase(notes.begin(), notes.end() - kKeptRefusals);
}

}  // namespace zo_creative_agent
