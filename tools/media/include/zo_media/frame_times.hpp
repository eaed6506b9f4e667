#pragma once
// Frame times: where a frame stands on the source axis, its time as ffmpeg's log names it, which
// frame a time shows (zo_render::timing's rule, in each form the media tools use: an ffmpeg filter
// for the outputs' frames, a C++ reading of the samples' frames), and where the decoded frames end.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/stated_video_stream.hpp"
#include "zo_render/timing.hpp"

namespace zo_media {

class ProbeRunner;

// One frame at the probed rate in µs; 0 without a usable rate.
std::int64_t nominal_frame_us(const zo_contracts::MediaInfo& info);

// The setpts expression that puts a frame on the source axis of clips and analyses: the file's
// presentation time with the stream's start time (`start_time_us` of the info) taken off. Not the
// first decoded frame's time: that lies later when the first packets give no picture (packed
// B-frames, an open GOP), and every time counted from it would be early by that much.
std::string start_shift(const zo_contracts::MediaInfo& info);

// The exact time of a metadata or showinfo line from its "pts:" field and the stream's time base:
// (num × pts × 1,000,000 + ⌊den / 2⌋) / den, truncated. Absent without a usable time base or pts,
// or when the value leaves the int64 range.
std::optional<std::int64_t> exact_time_us(std::string_view line, const std::optional<zo_contracts::Rational>& time_base);

// The source time of a "showinfo" line: the exact time from its "pts:" stamp when the time base is
// known, else the word after "pts_time:" in seconds, rounded to microseconds with halves away from
// zero. None for any other line, and for a line whose seconds are no finite number.
std::optional<std::int64_t> showinfo_time_us(std::string_view line,
                                             const std::optional<zo_contracts::Rational>& time_base);

// The filters that place frames on the source axis (microseconds, in ffmpeg's rounding) onto output
// frames at num/den a second, the first at `first_us`, by the rule of zo_render::timing::stands_by:
// each output frame shows the latest frame less than half an output frame after it (a frame on
// that line within the stamps' precision, at its place on `grid`, waits), the first frame before
// any frame and the last one after them. Frames before the first one's place that others replace
// are dropped here. Ends without a comma.
std::string slot_frames(std::int64_t first_us, std::uint32_t num, std::uint32_t den,
                        const zo_render::timing::SourceGrid& grid);

// The frame grid of a video's source (zo_render::timing::source_grid): the rate its frames are
// timed at as the file states it (stated_video_stream; the probed rate without one) on its clock.
// None for a still; a reading that fails is the error.
zo_contracts::Result<zo_render::timing::SourceGrid> source_grid(const ProbeRunner& runner,
                                                                const zo_contracts::MediaAsset& asset);

// The time of the frame standing at each requested time (ascending; zo_render::timing::stands_at
// with the source's `rate`, the frames at their places on `grid`) among every frame a sampling pass
// saw, in their order; none for a time at or after the last frame's end: a source frame after it
// (its own time, without a rate), or the video stream's own end `stream_end_us` when that lies
// later (a held last frame).
std::vector<std::optional<std::int64_t>> standing_frame_times(const std::vector<std::int64_t>& times_us,
                                                              const std::vector<std::int64_t>& frames_us,
                                                              const std::optional<zo_contracts::Rational>& rate,
                                                              const zo_render::timing::SourceGrid& grid,
                                                              std::optional<std::int64_t> stream_end_us = std::nullopt);

// The video stream's own end on the source axis: where the file states the stream ends (its own
// duration, its track's length: `stated_us`, as video_stream_duration_us reads it) and
// the import read it (the info's `duration_us`, which ends a file cut short with its last picture),
// the earlier of the two; the info's alone when the file states none. A still: INT64_MAX.
std::int64_t stream_end_us(const zo_contracts::MediaInfo& info, std::optional<std::int64_t> stated_us);
// What the first video stream (not a cover picture) of `file` states of itself: its length, as
// video_stream_duration_us reads it, and the rate its frames are timed at (ffprobe's r_frame_rate:
// the rate of its dense stretches, where a variable-rate file's mean rate counts its pauses too).
// Both none when ffprobe refuses the file; a reading that fails otherwise is the error. Read once
// per file as it stands, with what the seeks and the leading filters read of it (the import's probe
// when it ran in this process).
zo_contracts::Result<StatedVideoStream> stated_video_stream(const ProbeRunner& runner,
                                                            const std::filesystem::path& file);
// The duration the first video stream (not a cover picture) of `file` reports of itself, if any:
// its own duration, else the span its Matroska track tag states; none when ffprobe refuses the file.
// A reading that fails otherwise is the error (side_reading).
zo_contracts::Result<std::optional<std::int64_t>> video_stream_duration_us(const ProbeRunner& runner,
                                                                           const std::filesystem::path& file);
// The same, the stated length read with video_stream_duration_us (an estimate left out); a file
// ffprobe refuses leaves the info's, and a reading that fails otherwise is the error.
zo_contracts::Result<std::int64_t> video_stream_end_us(const ProbeRunner& backend,
                                                       const zo_contracts::MediaAsset& asset);

// The filter, ending with a comma, that keeps only a frame later than every one before it: where
// the stamps go back (pieces joined by `cat` whose stamps overlap) the later piece's overlapped
// frames are dropped, as the outputs' slots drop them, and the frames after it keep their own
// times, where a variable-rate output would put each a frame after the one before.
inline constexpr std::string_view kLaterFramesOnly = "select='isnan(prev_selected_pts)+gt(pts\\,prev_selected_pts)',";

// The filter, ending with a comma, that logs each frame a decoder gives before a range's cut: how
// far the decode read, past the range's end when the file goes on; and whether a log line is one
// of its.
inline constexpr std::string_view kReadFrames = "showinfo@read=checksum=0,";
bool is_read_frame_line(std::string_view line);

// What a decode that failed to reach its range's end says: media_error with this message, and
// the error itself, `details` after it (every decode's check, picture and sound, gives this one).
inline constexpr std::string_view kDecodeStoppedShort = "视频没有完整解码，文件可能不完整";
zo_contracts::ToolError decode_stopped_short(std::string details);

// Where a decode ended, as decoded_stream_end_us judges it: the stream's own end, or, for a decode
// that stopped short of its range, the time of a packet the file holds after its last frame, one
// the decoder never gave.
struct DecodedEnd {
  std::int64_t end_us = 0;
  std::optional<std::int64_t> unread_us;
};

// The video stream's own end once a decode has ended on the frame at `last_us` on the source axis,
// judged by what the decode read: `read_until_us` is the latest frame its decoder gave before any
// cut of the range (none: none). A decoder that gave a frame at or after `until_us` read past the
// range, and its last frame within stands until that one. One that did not ended on that frame:
// a picture the file holds after it (a packet of the picture's stream) is one it never reached,
// the decode stopped short (`unread_us`), for a file that looks whole afterwards as well as for
// one cut short. Else the frame is the stream's last: video_stream_end_us, but no later than the
// end of the file's packets (of any stream, each its time and duration) from that frame up to
// `until_us`: a file cut short ends with its packets, however long its index, its header or an
// older record says it is. A listing ffprobe refuses tells nothing; one that fails otherwise (a
// stop, a shortage, its time limit) is the error.
zo_contracts::Result<DecodedEnd> decoded_stream_end_us(const ProbeRunner& backend, const zo_contracts::MediaAsset& asset,
                                                       std::int64_t last_us, std::int64_t until_us,
                                                       std::optional<std::int64_t> read_until_us);

// The first packet of the first sound stream of `file` that starts at `from_us` or after it and
// before `until_us` (none: the file's end), both on the
// file's own clock, within the stamps' rounding: sound the file holds past where a decode of it
// ended at `from_us`. None when it holds none there or ffprobe refuses the file; a listing that
// fails otherwise is the error.
zo_contracts::Result<std::optional<std::int64_t>> sound_held_past(const ProbeRunner& backend,
                                                                  const std::filesystem::path& file,
                                                                  std::int64_t from_us,
                                                                  std::optional<std::int64_t> until_us);

// Until when the last frame of a video's decode, at `last_us` on the source axis, is on screen: a
// frame is on screen until the next frame's time, so the last one until the stream's own end
// (`stream_end_us`, above: the last sample's length, the track's length), or one frame at the
// probed rate after its time when that lies later (no frame without a rate). A held last frame (a
// screen recording that ends on a still screen) thus lasts to the stream's end, while a file cut
// short, whose length the import read where its pictures end, ends with its last picture.
std::int64_t last_frame_end_us(const zo_contracts::MediaInfo& info, std::int64_t stream_end_us, std::int64_t last_us);

// The filter form of last_frame_end_us for a video's frames on the source axis: the last frame
// cloned up to `until_us` (the stream's own end, or a range's end before it), so that the filters
// after it see it on screen until then however soon the decoder ends it (Matroska's decoder ends
// it one frame after its time). The clones come only once the frames have ended. Ends with a
// comma; empty for a time at or below 0 or at INT64_MAX (a still).
std::string held_to_stream_end(std::int64_t until_us);

// The video's last frame, when a whole-file output (a proxy) must clone it: from its time (that of
// the stream's last packet) until the stream's own end (video_stream_end_us, at the slot of the
// stated rate nearest it, as the fps filter ends a stream), when it stays on
// screen more than a frame and a half at the probed rate there (a held last frame, which a decoder
// may end one frame after its time). None otherwise, so that an output that already ends with its
// last frame gains none, and for a still or a file ffprobe refuses; a listing that fails otherwise
// (a stop, a shortage, its time limit) is the error.
struct HeldLastFrame {
  std::int64_t from_us = 0;
  std::int64_t until_us = 0;
};
zo_contracts::Result<std::optional<HeldLastFrame>> held_last_frame(const ProbeRunner& backend,
                                                                   const zo_contracts::MediaAsset& asset);
// Its filter form: the last frame cloned a frame apart at the stream's rate up to the stream's end,
// the clones before it kept, so that the output's picture (whose last frame an encoder gives one
// frame) ends there, as ffmpeg's fps filter shows the source, and its MP4 track states that length.
// Ends with a comma; empty without one.
std::string held_last_frame_clones(const std::optional<HeldLastFrame>& held);

// Where the decoded frames end: the end (time plus duration, in microseconds, on the file's axis) of the last of the
// frames that the "showinfo" lines of an ffmpeg decode log, in presentation order: their times as showinfo_time_us
// reads them, the last lasting as long as the gap before it (one alone ends where it starts). None when no line gives a
// time.
std::optional<std::int64_t> decoded_end_by_last_gap_us(std::string_view log,
                                                       const std::optional<zo_contracts::Rational>& time_base);

}  // namespace zo_media
