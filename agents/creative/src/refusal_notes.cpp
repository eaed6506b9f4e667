#include "zo_creative_agent/refusal_notes.hpp"

#include <fmt/format.h>

#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace {

std::string cut_chars(std::string_view text, std::size_t limit) {
  std::u32string points = zo_contracts::text::decode(text);
  if (points.size() <= limit) return std::string(text);
  points.resize(limit);
  return zo_contracts::text::encode(points) + "…";
}

}  // namespace

void note_refusal(std::vector<std::string>& notes, std::string_view tool, std::string_view message) {
  notes.push_back(fmt::format("{}：{}", tool, cut_chars(message, kRefusalChars)));
  if (notes.size() > kKeptRefusals) notes.erase(notes.begin(), notes.end() - kKeptRefusals);
}

}  // namespace zo_creative_agent
