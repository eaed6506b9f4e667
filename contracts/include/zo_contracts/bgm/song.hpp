#pragma once
// A song imported into a project, and its lyrics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::bgm {

// How a song came into the project: a Douyin share link or a local audio file.
enum class BgmSource { douyin, file };
ZO_ENUM(BgmSource, "douyin", "file")

enum class LyricsFormat { srt, lrc, plain };
ZO_ENUM(LyricsFormat, "srt", "lrc", "plain")

// One line of lyrics; the times are 0 in plain lyrics.
struct LyricLine {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  std::string text;

  friend bool operator==(const LyricLine&, const LyricLine&) = default;
};
ZO_RECORD(LyricLine, ZO_F(start_us), ZO_F(end_us), ZO_F(text))

// Lines in the order of the text. In a song the times count from the start of the song, in the
// brief's music from the start of the chosen range.
struct Lyrics {
  LyricsFormat format = LyricsFormat::plain;
  std::vector<LyricLine> lines;

  friend bool operator==(const Lyrics&, const Lyrics&) = default;
};
ZO_RECORD(Lyrics, ZO_F(format), ZO_F(lines))

// The lyrics cut to [start_us, end_us) of song time, times counted from start_us: the lines that
// end after the start and begin before the end. Plain lyrics come back whole.
Lyrics lyrics_within(const Lyrics& lyrics, std::int64_t start_us, std::int64_t end_us);

// What a song's local source file was when its converted copy was made: its size and modification
// time in whole milliseconds, and its identity and change time ("inode {n} on device {n}, changed
// {s}.{ns}"), which a copy keeping the file's times cannot restore.
struct SongSourceKey {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::string mark;

  friend bool operator==(const SongSourceKey&, const SongSourceKey&) = default;
};
ZO_RECORD(SongSourceKey, ZO_F(size), ZO_F(modified_ms), ZO_F(mark))

// One song of a project. `file`, `original_file` and `analysis` are references: paths relative to
// the data root with "/" between components, beginning with the media-artifact folder, then the
// project id, "bgm", the song id and the file name. They are stored as given; whoever opens one
// checks it against the data root first.
struct BgmAsset {
  std::string id;
  BgmSource source = BgmSource::file;
  std::string title;
  std::optional<std::string> source_url;
  std::vector<std::string> topics;
  std::int64_t duration_us = 0;
  std::string file;                          // the converted "audio.wav"
  std::optional<std::string> original_file;  // the source as received
  std::optional<std::string> analysis;       // "beats.json", once an analysis succeeded
  std::optional<Lyrics> lyrics;
  // A song converted from a local file: that file's path and its key when the copy was made. A song
  // without them (fetched, or stored before they were kept) is never judged changed.
  std::optional<std::string> source_path;
  std::optional<SongSourceKey> source_key;

  friend bool operator==(const BgmAsset&, const BgmAsset&) = default;
};
ZO_RECORD(BgmAsset, ZO_F(id), ZO_F(source), ZO_F(title), ZO_F(source_url).def(), ZO_F(topics).def(), ZO_F(duration_us),
          ZO_F(file), ZO_F(original_file).def(), ZO_F(analysis).def(), ZO_F(lyrics).def(),
          ZO_F(source_path).def().skip(), ZO_F(source_key).def().skip())

// The one rule for a song's share link, wherever it comes from (a request, the fetcher's answer,
// a song's "meta.json"): an http or https address, never another scheme ("file:" included) and
// never something a tool could take for an option.
bool web_link(std::string_view link);

// The length of converted audio ("audio.wav": 48,000 Hz, 2 channels, 16-bit PCM) from its size in
// bytes: (size - 44, not below 0) * 1,000,000 / 192,000.
std::int64_t wav_duration_us(std::uint64_t file_size);

}  // namespace zo_contracts::bgm
