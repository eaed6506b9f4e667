#pragma once
// Output frames of a timeline clip: how many it covers and which source instant each shows. Exact
// integer arithmetic with 128-bit intermediates; pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_render::timing {

// The output frame that starts nearest to t_us on the whole output's frame grid at num/den frames a
// second: (t num + den 500,000) / (den 1,000,000), truncated toward zero. Requires den > 0.
std::int64_t frame_at(std::int64_t t_us, std::uint32_t num, std::uint32_t den);

// The number of output frames the clip covers: frame_at(end) - frame_at(start), both ends on the
// same grid so that clips laid end to end share their boundary frames. An invalid profile gives
// invalid_profile; a count of 0 or less gives invalid_range
// "镜头区间未覆盖输出帧，请调整切点或输出帧率".
zo_contracts::Result<std::int64_t> clip_frames(const zo_contracts::Clip& clip,
                                               const zo_contracts::RenderProfile& profile);

// Which source frame stands at a slot (an output frame, a sample's time): the latest one whose own
// time lies less than half a frame after the slot; one exactly half a frame after it waits for the
// next slot. This is how ffmpeg's fps filter places frames (each in the slot nearest its own time,
// halves to the later, the later of two in one slot standing, held until the next frame's slot):
// a frame a container's ticks off its ideal time (whole milliseconds in Matroska, WebM and FLV)
// stays in its own slot, and the frame after a pause (a screen recorder writes none while the
// picture is still) shows at its own time, the one before it on screen until then. Before the first
// frame's slot the first frame stands. Frame times are whole microseconds, rounded from the file's
// ticks: a frame read within half a microsecond of the half-way point stands there exactly (as a
// 60 fps frame between two 30 fps slots does) and waits. An output frame's slot takes a frame at
// its place on the source's grid (SourceGrid), so that a tie within the stamps' precision waits
// too, where ffmpeg's fps splits such ties by its rounding. Every form of the rule, in C++ and as
// ffmpeg filters, is made here.

// Whether a frame `offset_us` after a grid's first slot stands by slot `slot` of a grid of num/den
// slots a second: (2 offset + 1) num < (2 slot + 1) den 1,000,000, exactly. Requires num, den > 0.
constexpr bool stands_by(std::int64_t offset_us, std::int64_t slot, std::uint32_t num, std::uint32_t den) {
  return (static_cast<__int128>(offset_us) * 2 + 1) * num < (static_cast<__int128>(slot) * 2 + 1) * den * 1'000'000;
}

// The frame grid of a source timed at a steady rate: its frames stand at whole multiples of its
// frame from the source axis' 0, and a frame's time within the stamps' precision of one of them
// (`tolerance_us`) is taken as that place exactly. Stamps rounded to a millisecond (Matroska, WebM,
// FLV, and an MP4 remuxed from them, whose finer clock keeps their milliseconds) put a 60 fps frame
// that lies exactly half a 30 fps slot after a slot a third of a millisecond either side of that
// line by turns; on its grid place it is a tie, resolved one way (it waits), so the steps between
// the frames shown stay even from any in-point. Without a rate (num 0) frames keep their own times.
struct SourceGrid {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  std::int64_t tolerance_us = 0;
};

// The grid of a source timed at `rate` (the rate of its dense stretches, ffprobe's r_frame_rate) on
// a clock of `time_base`: half a millisecond, or half a tick of a coarser clock, at most a quarter
// of a frame. No grid without a usable rate.
SourceGrid source_grid(const std::optional<zo_contracts::Rational>& rate,
                       const std::optional<zo_contracts::Rational>& time_base);

// The same for the clip's output frames at num/den: whether a decoded frame at `frame_us` on the
// source axis (at its place on `grid`) stands by output frame `frame_index` (0-based within the
// clip), its offset from source_in_us taken onto the timeline when the clip is retimed. A photo's
// one frame always does.
bool stands_by(const zo_contracts::Clip& clip, const SourceGrid& grid, std::int64_t frame_us, std::int64_t frame_index,
               std::uint32_t num, std::uint32_t den);

// The ffmpeg form of that stands_by for frames on a microsecond time base, on the source axis: each
// frame put at the start of the first output frame it stands by (its slot counted from `first_us`,
// the clip's in-point, at its place on `grid`), then the fps filter at num/den, which shows in each
// slot the latest frame put there, the first frame before any frame. Ends without a comma.
std::string slot_filter(std::int64_t first_us, std::uint32_t num, std::uint32_t den, const SourceGrid& grid);

// At a time of the source itself (a sample, a single frame, the analyses' pictures) the slot is the
// source's own frame: a frame stands at `time_us` when it lies less than half a source frame after
// it. A file that pauses states a mean rate below the one its frames come at, so the source frame
// is its nominal one (`rate`, when known) or the spacing from the frame before (`previous_us`, none
// for the first frame), whichever is shorter: inside a pause the frame before it stands, and whole
// milliseconds name their own frame.
bool stands_at(std::int64_t frame_us, std::optional<std::int64_t> previous_us, std::int64_t time_us,
               const std::optional<zo_contracts::Rational>& rate);

// The frame standing at each ascending time among `frames_us` (in the order they are decoded): the
// one before the first frame that does not stand at it (stands_at with the frame before it, both at
// their places on `grid`, exactly), the first frame when that is the first, the last when every
// frame does. None without frames.
std::vector<std::optional<std::size_t>> standing_frames(const std::vector<std::int64_t>& frames_us,
                                                        const std::vector<std::int64_t>& times_us,
                                                        const std::optional<zo_contracts::Rational>& rate,
                                                        const SourceGrid& grid);

// The ffmpeg form of standing_frames' test, for a frame on a microsecond time base: grid_registers
// keeps the frame's time and the one before it (PTS and PREV_INPTS) at their places on `grid`, and
// after it stands_at_expr is 1 where the frame stands at `time_us`. A time between two frames'
// whole microseconds is a tie with the half-way line within half a microsecond, as stands_at has it.
std::string grid_registers(const SourceGrid& grid);
std::string stands_at_expr(std::int64_t time_us, const std::optional<zo_contracts::Rational>& rate);

}  // namespace zo_render::timing
