#include "zo_contracts/bgm/song.hpp"

#include <algorithm>
#include <limits>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_contracts::bgm {

Lyrics lyrics_within(const Lyrics& lyrics, std::int64_t start_us, std::int64_t end_us) {
  if (lyrics.format == LyricsFormat::plain) return lyrics;
  Lyrics out{lyrics.format, {}};
  for (const auto& l : lyrics.lines) {
    if (!(l.end_us > start_us && l.start_us < end_us)) continue;
    out.lines.push_back(
        {std::max<std::int64_t>(saturating_sub(l.start_us, start_us), 0),
         saturating_sub(std::min(l.end_us, end_us), start_us), l.text});
  }
  return out;
}

std::int64_t wav_duration_us(std::uint64_t file_size) {
  const std::uint64_t data = file_size > 44 ? file_size - 44 : 0;
  // data * 1,000,000 / 192,000 == data * 125 / 24, in 128 bits so that it cannot overflow.
  const unsigned __int128 us = static_cast<unsigned __int128>(data) * 125 / 24;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(us > kMax ? kMax : us);
}

bool web_link(std::string_view link) {
  std::string_view t = text::trim_white_space(link);
  if (t.empty() || t.front() == '-') return false;
  std::string lower = text::lower(t.substr(0, std::min<std::size_t>(t.size(), 8)));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

}  // namespace zo_contracts::bgm
