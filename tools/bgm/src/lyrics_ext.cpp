/*
 * Turns lyrics text into timed or plain lines. parse strips marks and carriage returns, picks the
 * format, hands the text to parse_srt or parse_lrc or collects plain lines itself, and then
 * applies the checks on the number of lines to whichever result came back. Both timed readers
 * split text with lines_of, convert stamps through seconds_to_us and sort stably by start. The
 * pieces they work on are views into the caller's text, copied into strings only when a line is
 * stored.
 */
#include "zo_bgm/lyrics_ext.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_bgm::lyrics {

using zo_contracts::bgm::LyricLine;
using zo_contracts::bgm::Lyrics;
using zo_contracts::bgm::LyricsFormat;
using zo_contracts::text::trim_white_space;

namespace {

zo_contracts::ToolError refusal(const char* message) { return zo_contracts::ToolError("invalid_lyrics", message); }

// The pieces between line feeds; a final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Seconds as a time: finite and not negative, rounded to whole microseconds.
std::optional<std::int64_t> seconds_to_us(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // Saturating keeps a huge but finite stamp within 64 bits, where a plain cast would be
  // undefined.
  return zo_contracts::saturating_round<std::int64_t>(seconds * 1'000'000.0);
}

// The text of a line after "[" up to the first "]" (or the end), when it begins with "[".
bool led_by_time_tag(std::string_view line) {
  line = trim_white_space(line);
  if (line.empty() || line.front() != '[') return false;
  line.remove_prefix(1);
  // Without a "]" the find gives npos, and substr then takes the rest of the line.
  return lrc_time_us(line.substr(0, line.find(']'))).has_value();
}

std::string without_marks(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

}  // namespace

std::optional<std::int64_t> lrc_time_us(std::string_view tag) {
  const std::size_t colon = tag.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto minutes = zo_contracts::parse_f64(trim_white_space(tag.substr(0, colon)));
  auto seconds = zo_contracts::parse_f64(trim_white_space(tag.substr(colon + 1)));
  if (!minutes || !seconds) return std::nullopt;
  // Seconds past 59 simply add up: "01:75.5" is 60 + 75.5 = 135.5 s, or 135500000 us.
  return seconds_to_us(*minutes * 60.0 + *seconds);
}

std::optional<std::int64_t> srt_time_us(std::string_view stamp) {
  std::string text(trim_white_space(stamp));
  // After this "00:00:05,640" reads as 5.64 seconds, giving 5640000 us.
  std::replace(text.begin(), text.end(), ',', '.');
  const std::string_view s = text;
  const std::size_t first = s.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = s.find(':', first + 1);
  // Exactly two colons are accepted, so "00:05,640" and a stamp of four parts both give nothing.
  if (second == std::string_view::npos || s.find(':', second + 1) != std::string_view::npos) return std::nullopt;
  auto hours = zo_contracts::parse_f64(s.substr(0, first));
  auto minutes = zo_contracts::parse_f64(s.substr(first + 1, second - first - 1));
  auto seconds = zo_contracts::parse_f64(s.substr(second + 1));
  if (!hours || !minutes || !seconds) return std::nullopt;
  return seconds_to_us(*hours * 3600.0 + *minutes * 60.0 + *seconds);
}

zo_contracts::Result<Lyrics> parse_srt(std::string_view text) {
  Lyrics out{LyricsFormat::srt, {}};
  std::size_t at = 0;
  // The last block moves `at` to two past the end, which stops the loop. A text ending in a blank
  // line gives one more, empty block, skipped below for want of a timing line.
  while (at <= text.size()) {
    std::size_t cut = text.find("\n\n", at);
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view block = text.substr(at, cut - at);
    at = cut + 2;

    std::vector<std::string_view> lines;
    for (auto line : lines_of(block)) {
      line = trim_white_space(line);
      if (!line.empty()) lines.push_back(line);
    }
    // Lines above the timing line, such as the block's number, are ignored, and a block with no
    // timing line is skipped rather than refused.
    auto timing = std::find_if(lines.begin(), lines.end(),
                               [](std::string_view l) { return l.find("-->") != std::string_view::npos; });
    if (timing == lines.end()) continue;

    const std::size_t arrow = timing->find("-->");
    auto start = srt_time_us(timing->substr(0, arrow));
    // Only the first word after the arrow is the end; position settings may follow it.
    auto end = srt_time_us(zo_contracts::text::first_word(timing->substr(arrow + 3)));
    if (!start || !end) return std::unexpected(refusal("字幕时间格式无效，应为 00:00:05,640 --> 00:00:11,640"));

    std::string words;
    for (auto it = timing + 1; it != lines.end(); ++it) {
      if (!words.empty()) words.push_back(' ');
      words.append(*it);
    }
    // Tested before the empty words are skipped, so a reversed block is refused even when it has
    // no text. An end equal to the start passes.
    if (*end < *start) return std::unexpected(refusal("字幕的结束时间早于开始时间"));
    if (words.empty()) continue;
    out.lines.push_back({*start, *end, std::move(words)});
  }
  // Blocks may stand in any order in the text; those with the same start keep the order they were
  // read in.
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const LyricLine& a, const LyricLine& b) { return a.start_us < b.start_us; });
  return out;
}

Lyrics parse_lrc(std::string_view text) {
  struct Entry {
    std::int64_t t_us;
    std::string_view text;
  };
  std::vector<Entry> entries;
  for (auto line : lines_of(text)) {
    std::string_view rest = trim_white_space(line);
    std::vector<std::int64_t> times;
    // One line may carry several times: "[00:10][00:40]la" gives "la" at 10 s and at 40 s. The
    // first tag that is no time ends the loop and stays in `rest` as part of the words.
    while (rest.starts_with('[')) {
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) break;
      auto t = lrc_time_us(rest.substr(1, close - 1));
      if (!t) break;
      times.push_back(*t);
      // The line is trimmed at its end already: trimming the rest only strips its start.
      rest = trim_white_space(rest.substr(close + 1));
    }
    // A timed line without words makes no entry, so the line before it lasts until the next one
    // that has words.
    if (times.empty() || rest.empty()) continue;
    for (auto t : times) entries.push_back({t, rest});
  }
  // Ends are taken from the following entry, so the entries must be in time order first; repeated
  // lines come out of the loop above unsorted.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.t_us < b.t_us; });
  Lyrics out{LyricsFormat::lrc, {}};
  out.lines.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::int64_t start = entries[i].t_us;
    // LRC gives starts only. Entries at 10 s and 12 s yield 10 to 12 s and 12 to 16 s, and of two
    // entries with the same time the first gets no length.
    const std::int64_t end =
        i + 1 < entries.size() ? entries[i + 1].t_us : zo_contracts::saturating_add(start, kLastLrcLineUs);
    out.lines.push_back({start, end, std::string(entries[i].text)});
  }
  return out;
}

zo_contracts::Result<Lyrics> parse(std::string_view raw) {
  // This string must outlive every view taken below, since `lines` and the timed readers point
  // into it.
  const std::string text = without_marks(raw);
  if (zo_contracts::text::is_blank(text)) return std::unexpected(refusal("歌词内容为空"));

  Lyrics out;
  // Tested first, so a text holding both an arrow and LRC tags is read as SubRip.
  if (text.find("-->") != std::string::npos) {
    out = ZO_TRY(parse_srt(text));
  } else {
    const auto lines = lines_of(text);
    if (std::any_of(lines.begin(), lines.end(), led_by_time_tag)) {
      out = parse_lrc(text);
    } else {
      out.format = LyricsFormat::plain;
      for (auto line : lines) {
        line = trim_white_space(line);
        // Plain lines have no times; the zeros only fill the fields.
        if (!line.empty()) out.lines.push_back({0, 0, std::string(line)});
      }
    }
  }
  if (out.lines.empty()) return std::unexpected(refusal("没有读到任何歌词行"));
  if (out.lines.size() > kMaxLines) return std::unexpected(refusal("歌词行数过多"));
  return out;
}

Lyrics within(const Lyrics& lyrics, std::int64_t start_us, std::int64_t end_us) {
  return zo_contracts::bgm::lyrics_within(lyrics, start_us, end_us);
}

}  // namespace zo_bgm::lyrics
