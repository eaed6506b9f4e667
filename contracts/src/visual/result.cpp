#include "zo_contracts/visual/result.hpp"

#include <string_view>

namespace zo_contracts::visual {
namespace {

// The code point that ends at `end` (exclusive) or starts at `begin`, with its byte length; texts
// here are valid UTF-8, anything else counts as one non-space byte.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s.front()));
    if (len == 0 || len > s.size() || !is_white_space(decode(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = sequence_length(static_cast<unsigned char>(s[start]));
    if (len != s.size() - start || !is_white_space(decode(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

VisualSummary video_summary(const std::vector<VisualSegment>& segments) {
  VisualSummary out;
  for (const VisualSegment& s : segments) {
    out.summary_segment_ids.push_back(s.id);
    std::string_view title = trim_white_space(s.output.title);
    if (title.empty()) continue;
    if (!out.asset_summary.empty()) out.asset_summary += "\xEF\xBC\x9B";  // U+FF1B
    out.asset_summary += title;
  }
  return out;
}

VisualSummary photo_summary(const std::vector<VisualSegment>& segments) {
  VisualSummary out;
  if (segments.empty()) return out;
  out.asset_summary = segments.front().output.description;
  out.summary_segment_ids.push_back(segments.front().id);
  return out;
}

}  // namespace zo_contracts::visual
