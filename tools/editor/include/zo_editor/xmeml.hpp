#pragma once
// The timeline as one XMEML version 4 sequence (what Premiere Pro and DaVinci Resolve import): one
// video track of the cut clips pointing at the original files, one audio track of their own sound,
// and the music on a second audio track with its level and fades. Written from fixed templates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/bgm/clip.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_editor::handoff {

// The source file of every asset the timeline uses, in the order they were located.
using LocatedSources = std::vector<std::pair<std::string, std::filesystem::path>>;

// The music as copied beside the sequence, and the timeline's music clip.
struct SequenceMusic {
  std::filesystem::path file;
  zo_contracts::bgm::BgmClip clip;
};

// The sequence's frame rate as XMEML writes it: a whole timebase, or NTSC (timebase × 1000/1001).
struct SequenceRate {
  std::uint32_t timebase = 0;
  bool ntsc = false;

  friend bool operator==(const SequenceRate&, const SequenceRate&) = default;
};

// num/den when it is whole (30/1, 60/2) or NTSC (30000/1001); else unsupported_frame_rate
// "Premiere 的 XML 只能写整数帧率或 NTSC 帧率，当前输出帧率为 {num}/{den}".
zo_contracts::Result<SequenceRate> sequence_rate(const zo_contracts::Rational& rate);

// The sequence length in output frames: the frame at the end of the last clip; 0 without clips.
std::int64_t sequence_frames(const zo_contracts::Timeline& timeline);

// Text for an XML element: & < > " ' as entities; C0 controls but tab, line feed and carriage
// return dropped, and U+FFFE, U+FFFF, which XML cannot hold either; invalid UTF-8 replaced.
std::string escape_xml(std::string_view text);

// "file://localhost" + the path, every byte but ASCII letters, digits and - . / _ ~ as %XX, escaped.
std::string file_url(const std::filesystem::path& path);

// The document; asset_not_found "素材不存在" or source_missing "原片不存在" (details the asset id)
// for a clip whose asset or source is unknown, the clip frame count's error for a clip covering no
// frame or a bad profile.
zo_contracts::Result<std::string> build_xmeml(const zo_contracts::Project& project, const LocatedSources& located,
                                              const std::optional<SequenceMusic>& music);

}  // namespace zo_editor::handoff
