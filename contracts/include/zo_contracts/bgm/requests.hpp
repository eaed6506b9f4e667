#pragma once
// The bodies of the studio's music requests: song import, lyrics and timeline restore. Read only,
// from the request's JSON text.

#include <optional>
#include <string>

#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/timeline.hpp"

namespace zo_contracts::bgm {

// A song from a Douyin share link (`link`) or a local media file (`path`), one of the two, with
// optional lyrics as text or as a file. Paths are the user's own files, opened as sent.
struct ImportBgmRequest {
  std::optional<std::string> link;
  std::optional<std::string> path;
  std::optional<std::string> lyrics;
  std::optional<std::string> lyrics_path;
  bool stage = false;  // true: the song is staged and the timeline is left alone

  friend bool operator==(const ImportBgmRequest&, const ImportBgmRequest&) = default;
};
ZO_RECORD(ImportBgmRequest, ZO_F(link).def(), ZO_F(path).def(), ZO_F(lyrics).def(), ZO_F(lyrics_path).def(),
          ZO_F(stage).def())

// Lyrics for the project's song; neither key given clears them.
struct LyricsRequest {
  std::optional<std::string> text;
  std::optional<std::string> path;

  friend bool operator==(const LyricsRequest&, const LyricsRequest&) = default;
};
ZO_RECORD(LyricsRequest, ZO_F(text).def(), ZO_F(path).def())

// A timeline the web interface saved earlier, with the song that belonged to it (none: the timeline
// was saved without a song).
struct RestoreTimelineRequest {
  Timeline timeline;
  std::optional<BgmAsset> bgm;

  friend bool operator==(const RestoreTimelineRequest&, const RestoreTimelineRequest&) = default;
};
ZO_RECORD(RestoreTimelineRequest, ZO_F(timeline), ZO_F(bgm).def())

// Whether a text field counts as given: present and not blank (Unicode white space). A given text
// is used untrimmed.
bool is_given(const std::optional<std::string>& text);

}  // namespace zo_contracts::bgm
