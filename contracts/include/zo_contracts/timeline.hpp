#pragma once
// A project's edit: the clips in play order, the output profile, the music under them and whether
// the clips' own sound is muted under the music.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/bgm/clip.hpp"
#include "zo_contracts/clip.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts {

struct Timeline {
  std::string project_id{};
  std::uint32_t version = 0;  // raised by one with every change of the stored timeline
  RenderProfile output{};
  std::vector<Clip> clips{};
  std::optional<bgm::BgmClip> bgm{};
  bool original_audio_muted = false;

  // What a plan review depends on: 16 lower-case hex digits of the 64-bit FNV-1a hash of the
  // compact text [clips, bgm or null, original_audio_muted]. project_id, version and output do not
  // enter it. Fails only when the timeline cannot be written (text that is not UTF-8, a
  // non-finite music gain).
  Result<std::string> fingerprint() const;

  friend bool operator==(const Timeline&, const Timeline&) = default;
};
// The array form may end after `clips`.
ZO_RECORD(Timeline, ZO_F(project_id), ZO_F(version), ZO_F(output), ZO_F(clips), ZO_F(bgm).def().skip(),
          ZO_F(original_audio_muted).def().skip())

// 64-bit FNV-1a with the published offset basis and prime.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace zo_contracts
