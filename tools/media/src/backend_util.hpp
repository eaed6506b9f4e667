#pragma once
// Shared pieces of the ffmpeg command lines and of the files they write.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zo_contracts/tool_error.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/temp_folder.hpp"

namespace zo_media {
class FfmpegBackend;
namespace render {
struct EncodeJob;
}
}  // namespace zo_media

namespace zo_media::detail {

// ff_path and add_input: zo_media/ffmpeg_input.hpp.

// "-hide_banner" "-nostdin" "-y" "-v" and the level.
void common_args(zo_basics::Command& cmd, std::string_view level);

// Microseconds as seconds with exactly six decimals ("1.500000", "-0.000001").
std::string secs6(std::int64_t us);

// The sound of `source` with every frame where its stamp puts it, on a clock whose 0 is the file's
// own time `zero_us` (a stream's start, or a clip's in-point on the file's clock), read from where
// a seek to `seek_us` (on the file's clock from its start, as "-ss" reads it) lands, up to
// `length_us` past 0 when given (all of it otherwise), wherever before the in-point the seek lands
// (the key frame before it, seconds early where key frames lie far apart): a hole is silence,
// jitter of the stamps within a tolerance is laid end to end, an overlap is dropped, a
// sound that starts after 0 starts with silence, and what lies before 0 is dropped. ffmpeg places
// sound by its stamps only within one filter graph, and sets the graph up again where the stream
// changes part way (picture size, sound rate or layout), starting the new one at its first frame
// whatever the last one ended at; so a first pass writes the source's sound, stamps kept, in one
// rate and layout (`rate`, `channels`) to a temporary file, and the input add_sound_input makes of
// that file never changes, so that the one graph reading it lays every frame by its stamp. The
// filters that follow read the sound on that clock and need not pad or cut to 0 themselves.
// The decode's end is checked against the range's: a read that stopped short while the file holds
// sound after it fails (decode_stopped_short, led by `named`: "asset a (…)", a song's file). The
// temporary files are siblings of `beside` (the output the sound is for) under temporary names,
// where the start's sweep of an interrupted run's temporaries finds what a killed server left;
// they go with the value.
class PlacedSound {
 public:
  static zo_contracts::Result<PlacedSound> make(const FfmpegBackend& backend, const std::filesystem::path& source,
                                                std::string_view named, const std::filesystem::path& beside,
                                                std::int64_t zero_us, std::optional<std::int64_t> seek_us,
                                                std::optional<std::int64_t> length_us, std::uint64_t rate = 48000,
                                                std::uint64_t channels = 2);
  PlacedSound(PlacedSound&& o) noexcept;
  PlacedSound& operator=(PlacedSound&&) = delete;
  ~PlacedSound();
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit PlacedSound(const std::filesystem::path& beside);
  std::filesystem::path file_;
  // Where the first pass marks each decoded frame's end.
  std::filesystem::path marks_;
};

// A program to run in another working folder: a bare name is looked up on the search path, any
// other path made absolute.
zo_contracts::Result<std::filesystem::path> program_path(const std::filesystem::path& p);

// The sound of a clip's job from its in-point to its out-point (frame_pipes.cpp).
zo_contracts::Result<PlacedSound> place_sound(const FfmpegBackend& backend, const render::EncodeJob& job);

// The placed sound `placed` (PlacedSound::file) as ffmpeg's next input, each frame at its stamp
// from 0.
zo_contracts::Result<void> add_sound_input(zo_basics::Command& cmd, const std::filesystem::path& placed);

// The scale's "w=…:h=…" that fits a picture into W × H with its shape kept, as
// force_original_aspect_ratio=decrease does (a smaller one grows to meet the box), each side at
// least one pixel: that option rounds a side of a very long picture to none.
std::string fit_within(std::uint32_t w, std::uint32_t h);
// The scale's "w=…:h=…" for at most `width` columns and the height through the shape, even and at
// least two lines (the "-2" height rounds a very wide picture to none).
std::string even_height_at_most(std::uint32_t width);
// The scale's flags for the small grey pictures analyses compare (frame_at's Shrink::area, the
// shared pass's frame pictures and its tap), each made from the normalised frame: area averaging,
// every source pixel counted as the compare's own resampling counts it (a shrink by swscale's
// default bicubic costs several times more), on the graph's own thread: handing a 640-wide frame's
// slices to every core costs the pass more than the shrink itself.
inline constexpr std::string_view kAreaShrink = ":flags=area:threads=1";

// Creates the parent folder of `p` with its missing ancestors (io_error on failure).
zo_contracts::Result<void> create_parent(const std::filesystem::path& p);

// An output written under a temporary sibling name (the same extension, so that ffmpeg picks the
// same format) and renamed over the target only when the run succeeded; otherwise the temporary
// file, which only this value ever named, is removed. The commit makes the file durable under its
// name (zo_basics::make_durable) before it returns.
class StagedOutput {
 public:
  explicit StagedOutput(std::filesystem::path target);
  StagedOutput(const StagedOutput&) = delete;
  ~StagedOutput();
  const std::filesystem::path& temp() const { return temp_; }
  zo_contracts::Result<void> commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool done_ = false;
};

// A photo whose decoder had to make part of its picture up: `media_error` with the file and the
// codec's text in the details.
zo_contracts::ToolError damaged_photo(const std::filesystem::path& file, std::string_view codec_text);
// Reads all of the JPEG `f` (opened on `file`) from its start: damaged_photo when its data is cut
// short (its decode ends early). A picture the codec cannot read otherwise passes.
zo_contracts::Result<void> check_photo_data(const std::filesystem::path& file, std::FILE* f);

// Width and height from the header of a JPEG or PNG file; the reason as text on failure.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_size(const std::filesystem::path& p);

}  // namespace zo_media::detail
