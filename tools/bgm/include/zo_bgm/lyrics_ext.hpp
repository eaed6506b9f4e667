#pragma once
// Lyrics read from text in SubRip, LRC or plain form, and cut to a range of the song. Pure
// functions over text and records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_bgm::lyrics {

// The most lines one text may give; every LRC time tag counts as one.
inline constexpr std::size_t kMaxLines = 600;
// How long the last LRC line lasts.
inline constexpr std::int64_t kLastLrcLineUs = 4'000'000;

// Reads lyrics text: leading byte-order marks and every carriage return are dropped first; a text
// with "-->" anywhere is SubRip, else one with a line led by an LRC time tag is LRC, else plain.
// Refusals are invalid_lyrics: blank text, a bad SubRip timing line or block, no line read, more
// than 600 lines.
zo_contracts::Result<zo_contracts::bgm::Lyrics> parse(std::string_view text);

// The lyrics cut to [start_us, end_us) of song time, times counted from start_us; plain lyrics
// come back whole.
zo_contracts::bgm::Lyrics within(const zo_contracts::bgm::Lyrics& lyrics, std::int64_t start_us, std::int64_t end_us);

// The steps of `parse`, on text already freed of byte-order marks and carriage returns. SubRip
// refuses a timing line whose start or end is no timestamp and a block that ends before it starts;
// LRC never fails. Neither checks the line count.
zo_contracts::Result<zo_contracts::bgm::Lyrics> parse_srt(std::string_view text);
zo_contracts::bgm::Lyrics parse_lrc(std::string_view text);

// The text inside an LRC tag's brackets as a time ("mm:ss.xx", both parts numbers, fractions
// allowed, seconds past 59 allowed), or nothing for metadata and malformed tags.
std::optional<std::int64_t> lrc_time_us(std::string_view tag);
// One side of a SubRip timing line ("hh:mm:ss,mmm", "." also accepted), or nothing.
std::optional<std::int64_t> srt_time_us(std::string_view stamp);

}  // namespace zo_bgm::lyrics
