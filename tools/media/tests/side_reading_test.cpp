// A side reading (a probe, a first-frames look, a packet listing, a look for a frame) that failed
// tells nothing about the file: its tool short of descriptors (this process's or its own) or held
// past its time limit fails the work that needed it, named, nothing of it is remembered, and the
// next reading with the tool well gives the file's own picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../src/heif_still.hpp"
#include "../src/stated_size.hpp"
#include "../src/still_colour.hpp"
#include "../src/test_seams.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/files.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/render_still.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/seek.hpp"
#include "zo_test/descriptors.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/long_frames.hpp"
#include "zo_test/sanitizers.hpp"

// Named, as the tests are compiled in batches.
namespace side_reading_test {
namespace {

using namespace zo_test::media;
using zo_contracts::Result;
using zo_media::FfmpegBackend;

using zo_test::NoDescriptorsLeft;

// A tool that runs the real one, except for a run whose arguments hold `pattern`: while `dir`/hold
// exists it stands held (until its time limit kills it); while `dir`/killed exists it is ended by
// SIGKILL (as the kernel's OOM killer ends it); while `dir`/not-run exists it ends as a loader that
// could not run it does (exit 127); while `dir`/short exists it is started with no descriptor left
// past its standard ones, as under a process that has used them all (its loader cannot open its
// libraries).
fs::path failing_tool(const fs::path& dir, const std::string& name, const std::string& pattern) {
  return fake_tool(dir, name,
                   fmt::format("case \"$*\" in *{}*)\n"
                               "  [ -e {} ] && exec sleep 1000\n"
                               "  [ -e {} ] && kill -KILL $$\n"
                               "  [ -e {} ] && exit 127\n"
                               "  [ -e {} ] && ulimit -n 3;;\n"
                               "esac\n"
                               "exec {} \"$@\"",
                               pattern, quote(dir / "hold"), quote(dir / "killed"), quote(dir / "not-run"),
                               quote(dir / "short"), name));
}

// 4 s of 10 fps picture: in MPEG-TS (no index), and in an MP4 tagged HLG in BT.2020 (a tone map
// follows from its reading).
ZO_MEDIA_FIXTURE(fx_ts, "side-reading.ts", make_video(out, 4.0, 10, 10, false, "-f mpegts"))
ZO_MEDIA_FIXTURE(fx_hlg, "side-reading-hlg.mp4",
                 make_video(out, 1.0, 10, 10, false,
                            "-color_trc arib-std-b67 -color_primaries bt2020 -colorspace bt2020nc"))
// Interlaced MPEG-2 in NUT: no field order stated, its frames flagged interlaced, so only a look at
// its first frames tells.
ZO_MEDIA_FIXTURE(fx_unstated_fields, "side-reading-fields.nut",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=50:duration=0.6 "
                    "-vf interlace=scan=tff,setfield=tff -c:v mpeg2video -q:v 2 -g 12 -flags +ilme+ildct -top 1 " +
                    quote(out)))
// 6 s cut to 60 % of its bytes: its header states 6 s, its pictures end before.
ZO_MEDIA_FIXTURE(fx_cut, "side-reading-cut.mp4", {
  const fs::path whole = media_dir().path / "side-reading-whole.mp4";
  make_video(whole, 6.0, 10, 10, false, "-movflags +faststart");
  cut_off_copy(whole, out, 0.6);
})
// MPEG-2 in an MPEG program stream (a DVD's VOB): pictures that start inside a PES packet carry no
// time, one of them after the last key frame, so the probe decodes the last GOP for the end. One
// encoder thread: the slices of more make other picture sizes, so other packets, on other machines.
ZO_MEDIA_FIXTURE(fx_vob, "side-reading.vob",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
                    "-threads 1 -c:v mpeg2video -q:v 20 -g 12 -bf 2 -f vob " +
                    quote(out)))
// Frames at their own times, the last held from 4 s to 5.5 s (an MP4 states it in its last
// sample's length).
ZO_MEDIA_FIXTURE(fx_held_last, "side-reading-held-last.mp4",
                 fs::rename(zo_test::media::make_long_frames(media_dir().path, "mp4"), out))

// The same footage in Matroska, picture alone: its last frame's length stated by the track's
// length only, every byte its header states held.
ZO_MEDIA_FIXTURE(fx_held_last_mkv, "side-reading-held-last.mkv",
                 fs::rename(zo_test::media::make_long_frames(media_dir().path, "mkv", false), out))

struct ProfileDel {
  void operator()(void* p) const { cmsCloseProfile(p); }
};

// A Display P3 profile, made by Little CMS.
std::string p3_profile() {
  const double params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  std::unique_ptr<void, ProfileDel> profile(cmsCreateRGBProfile(&d65, &p3, curves));
  cmsFreeToneCurve(curve);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(profile.get(), nullptr, &n);
  std::string icc(n, '\0');
  cmsSaveProfileToMem(profile.get(), icc.data(), &n);
  return icc;
}

// One frame of testsrc2 at 64×48 as ffmpeg writes it with `options` into `out`.
void make_picture(const fs::path& out, const std::string& options = "") {
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 " + options + " " +
     quote(out));
}

std::string be32_bytes(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32_bytes(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A JPEG in Display P3: its profile in an APP2 segment after its start.
ZO_MEDIA_FIXTURE(fx_p3_photo, "side-reading-p3.jpg", {
  const fs::path plain = media_dir().path / "side-reading-plain.jpg";
  make_picture(plain);
  const std::string icc = p3_profile();
  const std::string bytes = zo_test::read_text(plain);
  const std::size_t seg = 2 + 12 + 2 + icc.size();
  const std::string app2 = std::string("\xFF\xE2", 2) + char(seg >> 8) + char(seg & 0xFF) +
                           std::string("ICC_PROFILE\0", 12) + char(1) + char(1) + icc;
  write_text(out, bytes.substr(0, 2) + app2 + bytes.substr(2));
})

// A JPEG whose EXIF orientation (6) shows its 64×48 pixels turned, as 48×64.
ZO_MEDIA_FIXTURE(fx_turned_photo, "side-reading-turned.jpg", {
  const fs::path plain = media_dir().path / "side-reading-unturned.jpg";
  make_picture(plain);
  // "Exif\0\0", a little-endian TIFF whose IFD0 holds the one SHORT tag 0x0112 of 6.
  const std::string exif = std::string("Exif\0\0", 6) + std::string("II*\0\x08\0\0\0", 8) +
                           std::string("\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 14) + std::string(4, '\0');
  const std::size_t seg = exif.size() + 2;
  const std::string bytes = zo_test::read_text(plain);
  write_text(out, bytes.substr(0, 2) + std::string("\xFF\xE1", 2) + char(seg >> 8) + char(seg & 0xFF) + exif +
                      bytes.substr(2));
})

// A transport stream and a Matroska file written to a pipe (stating no size): the end signs read
// their heads and tails.
ZO_MEDIA_FIXTURE(fx_stream_ts, "side-reading.ts",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                    "-f lavfi -i sine=duration=1 -c:v libx264 -c:a aac -f mpegts " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_live_mkv, "side-reading-live.mkv",
                 sh("(ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                    "-c:v libx264 -f matroska pipe:1 > " +
                    quote(out) + ")"))

// A PNG in Display P3: an iCCP chunk after its header chunk.
ZO_MEDIA_FIXTURE(fx_p3_png, "side-reading-p3.png", {
  const fs::path plain = media_dir().path / "side-reading-plain.png";
  make_picture(plain, "-update 1");
  const std::string icc = p3_profile();
  uLongf size = compressBound(uLong(icc.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(icc.data()),
           uLong(icc.size()));
  packed.resize(size);
  const std::string body = std::string("iCCP") + std::string("p3\0\0", 4) + packed;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  const std::string bytes = zo_test::read_text(plain);
  // The signature (8) and the header chunk (4 + 4 + 13 + 4).
  write_text(out, bytes.substr(0, 33) + be32_bytes(std::uint32_t(body.size() - 4)) + body +
                      be32_bytes(std::uint32_t(crc)) + bytes.substr(33));
})

// A WebP in Display P3: the extended form, its VP8X header naming the ICCP chunk that follows.
ZO_MEDIA_FIXTURE(fx_p3_webp, "side-reading-p3.webp", {
  const fs::path plain = media_dir().path / "side-reading-plain.webp";
  make_picture(plain, "-c:v libwebp -lossless 1");
  const std::string icc = p3_profile();
  const std::string bytes = zo_test::read_text(plain);
  const auto le24 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; };
  std::string chunks = "VP8X" + le32_bytes(10) + std::string(1, '\x20') + std::string(3, '\0') + le24(63) + le24(47) +
                       "ICCP" + le32_bytes(std::uint32_t(icc.size())) + icc;
  if (icc.size() % 2) chunks += '\0';
  chunks += bytes.substr(12);
  write_text(out, "RIFF" + le32_bytes(std::uint32_t(chunks.size() + 4)) + "WEBP" + chunks);
})

// A TIFF's first directory holding only the ICC tag, the Display P3 profile after it: all the
// profile reader looks at.
ZO_MEDIA_FIXTURE(fx_p3_tiff, "side-reading-p3.tif", {
  const std::string icc = p3_profile();
  const auto le16 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8)}; };
  write_text(out, std::string("II*\0", 4) + le32_bytes(8) + le16(1) + le16(34675) + le16(7) +
                      le32_bytes(std::uint32_t(icc.size())) + le32_bytes(8 + 2 + 12 + 4) + le32_bytes(0) + icc);
})

template <class T, void (*F)(T*)>
struct HeifDel {
  void operator()(T* p) const { F(p); }
};

// A HEIC whose colour box names Display P3 primaries; the failing step's message, empty on success.
std::string encode_p3_heic(const fs::path& out) {
  auto failed = [](heif_error e) { return e.code != heif_error_Ok; };
  std::unique_ptr<heif_context, HeifDel<heif_context, heif_context_free>> ctx(heif_context_alloc());
  heif_encoder* enc = nullptr;
  if (heif_error e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &enc); failed(e))
    return e.message;
  std::unique_ptr<heif_encoder, HeifDel<heif_encoder, heif_encoder_release>> encoder(enc);
  heif_image* raw = nullptr;
  if (heif_error e = heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw); failed(e))
    return e.message;
  std::unique_ptr<heif_image, HeifDel<const heif_image, heif_image_release>> img(raw);
  if (heif_error e = heif_image_add_plane(raw, heif_channel_interleaved, 64, 48, 8); failed(e)) return e.message;
  int stride = 0;
  std::uint8_t* px = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64 * 3; ++x) px[y * stride + x] = std::uint8_t(x + y);
  std::unique_ptr<heif_color_profile_nclx, HeifDel<heif_color_profile_nclx, heif_nclx_color_profile_free>> nclx(
      heif_nclx_color_profile_alloc());
  nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
  nclx->full_range_flag = 1;
  nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
  if (heif_error e = heif_nclx_color_profile_set_color_primaries(nclx.get(), 12); failed(e)) return e.message;
  if (heif_error e = heif_image_set_nclx_color_profile(raw, nclx.get()); failed(e)) return e.message;
  std::unique_ptr<heif_encoding_options, HeifDel<heif_encoding_options, heif_encoding_options_free>> opts(
      heif_encoding_options_alloc());
  opts->output_nclx_profile = nclx.get();
  opts->macOS_compatibility_workaround_no_nclx_profile = 0;
  if (heif_error e = heif_context_encode_image(ctx.get(), raw, enc, opts.get(), nullptr); failed(e)) return e.message;
  if (heif_error e = heif_context_write_to_file(ctx.get(), out.c_str()); failed(e)) return e.message;
  return {};
}

// Encoded in a child: x265 keeps allocations past its release, which the leak check would count.
ZO_MEDIA_FIXTURE(fx_p3_heic, "side-reading-p3.heic", {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string error = encode_p3_heic(out);
    if (!error.empty()) std::fprintf(stderr, "encoding a HEIC: %s\n", error.c_str());
    ::_exit(error.empty() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the HEIC fixture could not be encoded");
})

// What the rows read, made and probed (by the tools well) before any tool fails.
struct Fixtures {
  zo_contracts::MediaAsset ts, vob, long_video, cut, held_last, tagged;
  std::int64_t tag_clock = 0;
};

const Fixtures& fixtures() {
  static const Fixtures f = [] {
    const FfmpegBackend well("ffmpeg", "ffprobe");
    Fixtures out;
    (void)fx_hlg();
    (void)fx_unstated_fields();
    (void)fx_held_last_mkv();
    (void)fx_p3_photo();
    out.ts = probed_asset(well, fx_ts());
    out.vob = probed_asset(well, fx_vob());
    out.long_video = probed_asset(well, fx_long());
    out.cut = probed_asset(well, fx_cut());
    out.held_last = probed_asset(well, fx_held_last());
    out.tagged.id = "v1";
    out.tagged.name = "tagged.mov";
    out.tagged.source_path = fx_tagged().string();
    out.tagged.source_size = 10;
    out.tagged.source_modified_ms = 20;
    out.tagged.info.kind = zo_contracts::MediaKind::video;
    out.tag_clock = *zo_media::parse_capture_time("2023-05-06T04:34:56Z");
    return out;
  }();
  return f;
}

// What a row's work has: the backend over the failing tools, a folder of its own and the media files
// of a data root in it.
struct Work {
  const FfmpegBackend& backend;
  const fs::path& dir;
  const zo_media::files::MediaFiles& files;
};

struct Row {
  std::string name;
  // The tool the reading runs ("ffprobe" or "ffmpeg") and what only that reading's arguments hold
  // (a shell pattern, without spaces); none for a reading of this process's own (a header, a profile), which only a shortage here fails.
  std::string tool;
  std::string pattern;
  // Whether the reading is the first child the work starts, so that descriptors short in this
  // process fail it (and not some run before it).
  bool first_child;
  // The work that needs the reading; with the tool well, its check of the file's own picture (empty
  // when right).
  std::function<Result<std::string>(const Work&)> work;
  // After a failed reading: what of it was kept (empty when nothing).
  std::function<std::string(const Work&)> kept = [](const Work&) { return std::string(); };
};

Result<std::string> check(bool right, const std::string& wrong) { return right ? std::string() : wrong; }

constexpr std::string_view kCutShort = "视频没有完整解码，文件可能不完整";

std::vector<Row> rows() {
  static const zo_contracts::RenderProfile kProfile{64, 48, {10, 1}};
  const Fixtures& f = fixtures();
  // A clip that reaches 2 s past the pictures of the cut file: fails, named, as cut short.
  const auto cut_clip = [&f](const Work& w) -> Result<std::string> {
    const std::int64_t in = f.cut.info.duration_us - 2'000'000;
    auto done = zo_media::render::trim(w.backend, f.cut, video_clip(in, 6'000'000), kProfile, w.dir / "clip.mp4");
    if (!done && done.error().message != kCutShort) return std::unexpected(done.error());
    return check(!done, "a clip past the pictures of a cut file exported");
  };
  // A clip over the held last frame, from 4 s to the stream's end at 5.5 s: made.
  const auto held_clip = [&f](const Work& w) -> Result<std::string> {
    ZO_TRY(zo_media::render::trim(w.backend, f.held_last, video_clip(3'500'000, 5'500'000), kProfile,
                                  w.dir / "clip.mp4"));
    return std::string();
  };
  // The held last frame a proxy clones: from 4 s to the stream's end at 5.5 s.
  const auto held_frame = [&f](const Work& w) -> Result<std::string> {
    const auto held = ZO_TRY(zo_media::held_last_frame(w.backend, f.held_last));
    return check(held && held->until_us > held->from_us + 1'000'000, "no held last frame");
  };
  return {
      {"the file's reading (fields, colour): the tone map", "ffprobe", "format=format_name:stream=field_order", true,
       [](const Work& w) -> Result<std::string> {
         const auto d = ZO_TRY(zo_media::leading_filters_for(w.backend, fx_hlg()));
         return check(d.filter.find("tonemap=") != std::string::npos, "no tone map: " + d.filter);
       }},
      {"the file's reading (container): the seek of a file without an index", "ffprobe",
       "format=format_name:stream=field_order", true,
       [](const Work& w) -> Result<std::string> {
         return check(ZO_TRY(zo_media::detail::without_index(w.backend, fx_ts())), "taken as indexed");
       }},
      {"the first-frames look: the deinterlacer", "ffprobe", "-show_frames", false,
       [](const Work& w) -> Result<std::string> {
         const auto d = ZO_TRY(zo_media::leading_filters_for(w.backend, fx_unstated_fields()));
         return check(d.filter.find("bwdif=") != std::string::npos, "no deinterlacer: " + d.filter);
       }},
      {"the landing key frame of a seek without an index", "ffmpeg", "-skip_frame", false,
       [&f](const Work& w) -> Result<std::string> {
         const std::int64_t at = ZO_TRY(zo_media::detail::seek_for(w.backend, f.ts, 2'500'000));
         return check(at > 0 && at <= 2'500'000, fmt::format("sought to {} µs", at));
       }},
      {"the packet listing of the import's probe", "ffprobe", "packet=stream_index", false,
       [&f](const Work& w) -> Result<std::string> {
         const auto info = ZO_TRY(w.backend.probe(fx_ts()));
         return check(info.duration_us == f.ts.info.duration_us, fmt::format("{} µs long", info.duration_us));
       }},
      {"the decode of the last GOP: the import's probe of an MPEG program stream", "ffmpeg", "showinfo=checksum=0",
       false,
       [&f](const Work& w) -> Result<std::string> {
         const auto info = ZO_TRY(w.backend.probe(fx_vob()));
         return check(info.duration_us == f.vob.info.duration_us, fmt::format("{} µs long", info.duration_us));
       }},
      {"the file's reading (the stream's own length): the check of an analysis's decode", "ffprobe", "format=format_name:stream=field_order", true,
       [&f](const Work& w) -> Result<std::string> {
         auto checked = zo_media::analysis::check_decoded_span(w.backend, f.long_video, 0);
         if (!checked && checked.error().message != kCutShort) return std::unexpected(checked.error());
         return check(!checked, "a decode that stopped at 0 s taken as whole");
       }},
      {"the file's reading (the stream's own length): the check of a clip's decode", "ffprobe", "format=format_name:stream=field_order", false,
       cut_clip},
      // A decode that ended before the length the file states: does the file hold a picture after it?
      {"the pictures after a decode's last frame: the check of a clip's decode", "ffprobe",
       "v:0*packet=pts_time,duration_time", false, cut_clip},
      // The packets of every stream from a decode's last frame, the file's last picture, to the
      // clip's end: does the file end with them?
      {"the packets after a decode's last frame: the check of a clip's decode", "ffprobe",
       "packet=pts_time,duration_time*%[0-9]", false, held_clip},
      {"the file's reading (the stream's own length): a proxy's held last frame", "ffprobe", "format=format_name:stream=field_order", true,
       held_frame},
      {"the last picture packet: a proxy's held last frame", "ffprobe", "packet=pts_time,duration_time", false,
       held_frame},
      // The probe the refresh of earlier records runs: a failure it remembers of the file must tell
      // of the file.
      {"the probe of the refresh of an earlier record", "ffprobe", "-show_format", true,
       [&f](const Work& w) -> Result<std::string> {
         const auto info = ZO_TRY(w.backend.probe(fx_ts()));
         return check(info.duration_us == f.ts.info.duration_us, fmt::format("{} µs long", info.duration_us));
       }},
      // A whole Matroska file whose held last frame its packets do not reach: the size its header
      // states tells that it is no copy cut short.
      {"the stated size of a Matroska file", "", "", true,
       [](const Work&) -> Result<std::string> {
         const auto whole = ZO_TRY(zo_media::detail::holds_stated_size(fx_held_last_mkv()));
         return check(whole == true, "the header's stated size not read");
       }},
      {"the colour profile of a still", "", "", true,
       [](const Work&) -> Result<std::string> {
         const auto stage = ZO_TRY(zo_media::detail::StillColourStage::of(fx_p3_photo()));
         return check(!stage.filter.empty(), "the photo's Display P3 profile not read");
       }},
      {"the capture reading of a video's tags", "ffprobe", "format_tags", true,
       [&f](const Work& w) -> Result<std::string> {
         auto captures = ZO_TRY(w.backend.captures(w.files, "proj", {f.tagged}));
         return check(captures.at("v1").wall_clock == f.tag_clock, "the tags' time not read");
       },
       [](const Work& w) {
         return w.files.load_capture_cache("proj").count("v1") ? std::string("its entry cached") : std::string();
       }},
  };
}

// One reading-limit held child takes this long; every other run of the fixtures takes far less.
constexpr auto kReadLimit = std::chrono::seconds(3);

TEST(SideReading, AFailedReadingFailsTheWorkNamedKeepsNothingAndTheNextReadingIsRight) {
  enum class Failing { descriptors_here, descriptors_of_the_tool, time_limit, killed, not_run };
  struct Mode {
    Failing failing;
    const char* how;
    const char* mark;  // the file that makes the tool fail so
  };
  static constexpr Mode kModes[] = {{Failing::descriptors_here, "descriptors short here", ""},
                                    {Failing::descriptors_of_the_tool, "descriptors short for the tool", "short"},
                                    {Failing::time_limit, "past its time limit", "hold"},
                                    {Failing::killed, "ended by SIGKILL", "killed"},
                                    {Failing::not_run, "not run by its loader (exit 127)", "not-run"}};
  for (const Row& row : rows()) {
    for (const auto& [failing, how, mark] : kModes) {
      if (failing == Failing::descriptors_here && (!row.first_child || !zo_test::kDescriptorsCanRunOut)) continue;
      if (row.tool.empty() && failing != Failing::descriptors_here) continue;
      SCOPED_TRACE(row.name + ", " + how);
      TempDir dir;
      const bool probe = row.tool == "ffprobe";
      const fs::path ffmpeg = failing_tool(dir.path, "ffmpeg", probe ? "never-in-a-command" : row.pattern);
      const fs::path ffprobe = failing_tool(dir.path, "ffprobe", probe ? row.pattern : "never-in-a-command");
      write_text(dir.path / "root/config/paths.json", R"({"inbox":"inbox","artifacts":"media","runs":"runs"})");
      auto files = zo_media::files::MediaFiles::open(dir.path / "root");
      ASSERT_TRUE(files) << files.error().to_string();
      zo_media::ToolLimits limits;
      limits.read = kReadLimit;
      const FfmpegBackend b(ffmpeg, ffprobe, limits);
      const Work work{b, dir.path, *files};

      Result<std::string> failed = std::string();
      if (failing == Failing::descriptors_here) {
        NoDescriptorsLeft none;
        failed = row.work(work);
      } else {
        write_text(dir.path / mark, "");
        failed = row.work(work);
        fs::remove(dir.path / mark);
      }
      if (failed) {
        ADD_FAILURE() << "the work did not fail: " << (failed->empty() ? "it went on" : *failed);
      } else {
        // Nothing of it is to be remembered of the file.
        EXPECT_FALSE(zo_media::tells_of_file(failed.error())) << failed.error().to_string();
        if (failing == Failing::time_limit) {
          EXPECT_EQ(failed.error().code, "media_error") << failed.error().to_string();
          EXPECT_TRUE(failed.error().message.starts_with("读取文件 ") && failed.error().message.ends_with(" 用时过长"))
              << failed.error().to_string();
        } else if (failing == Failing::killed) {
          EXPECT_NE(failed.error().details.value_or("").find("SIGKILL"), std::string::npos)
              << failed.error().to_string();
        } else if (failing != Failing::not_run) {
          EXPECT_EQ(failed.error().code, "resource_exhausted") << failed.error().to_string();
        }
      }
      EXPECT_EQ(row.kept(work), "");

      // The tool well: the file's own picture, nothing of the failed reading kept.
      auto well = row.work(work);
      ASSERT_TRUE(well) << well.error().to_string();
      EXPECT_EQ(*well, "");
    }
  }
}

// A reader of a file's bytes in this process (a still's header, orientation, profile or brand,
// libheif's reads, the look for an animation) whose open failed for any reason but a missing file,
// or whose read failed (once, from the start or part way), fails the work that needed it, named as
// the file's I/O error, and keeps nothing of it: never a photo unturned, a codec unknown or a
// profile left out as a success. Each row's reading is the `passed`th open of its file by the work.
TEST(SideReading, AFailedReadOfAFileInThisProcessFailsTheWorkNamed) {
  struct Row {
    std::string name;
    std::function<fs::path()> file;
    int passed;
    std::function<Result<std::string>(const fs::path&)> work;
    // Whether the reading goes on to the file's end (a JPEG's picture data decoded).
    bool to_the_end = false;
  };
  const FfmpegBackend b("ffmpeg", "ffprobe");
  const auto probed_turned = [&b](const fs::path& f) -> Result<std::string> {
    const auto info = ZO_TRY(b.probe(f));
    return check(info.width == 48 && info.height == 64, fmt::format("{}×{}", info.width, info.height));
  };
  const auto profiled = [](const fs::path& f) -> Result<std::string> {
    const auto stated = ZO_TRY(zo_media::detail::stated_colour(f));
    return check(stated.icc.size() == p3_profile().size(), "the profile not read");
  };
  const auto heic_probed = [&b](const fs::path& f) -> Result<std::string> {
    const auto info = ZO_TRY(b.probe(f));
    return check(info.width == 64 && info.video_codec == "hevc",
                 fmt::format("{} wide, codec {}", info.width, info.video_codec));
  };
  const auto rendered = [](const fs::path& f) -> Result<std::string> {
    zo_contracts::MediaAsset asset;
    asset.source_path = f.string();
    asset.info.kind = zo_contracts::MediaKind::image;
    asset.info.width = 48;
    asset.info.height = 64;
    asset.info.rotation_degrees = 90;
    const auto frame = ZO_TRY(zo_media::render::decoded_still(asset, {48, 64}));
    return check(frame && frame->width == 48 && frame->height == 64, "not decoded turned");
  };
  // What a file's format says of its end (the import's watch, the probe's cut copy).
  const auto end_told = [](zo_media::EndSign want) {
    return [want](const fs::path& f) -> Result<std::string> {
      return check(ZO_TRY(zo_media::end_sign(f, true)) == want, "another sign of its end");
    };
  };
  const std::vector<Row> rows = {
      {"the end sign of a transport stream", fx_stream_ts, 0, end_told(zo_media::EndSign::none), true},
      {"the end sign of a Matroska file of unknown size", fx_live_mkv, 0, end_told(zo_media::EndSign::none), true},
      {"the end sign of a PNG", fx_p3_png, 0, end_told(zo_media::EndSign::whole), true},
      {"the look for an animation (the probe of a photo)", fx_turned_photo, 0, probed_turned},
      {"the EXIF orientation and the picture data (the probe of a photo)", fx_turned_photo, 1, probed_turned, true},
      {"the EXIF orientation and the picture data of a photo decoded for the renderer", fx_turned_photo, 0, rendered,
       true},
      {"the profile of a JPEG", fx_p3_photo, 0, profiled},
      {"the profile of a PNG", fx_p3_png, 0, profiled},
      {"the profile of a WebP", fx_p3_webp, 0, profiled},
      {"the profile of a TIFF", fx_p3_tiff, 0, profiled},
      {"the colour box of a HEIC", fx_p3_heic, 0,
       [](const fs::path& f) -> Result<std::string> {
         const auto stated = ZO_TRY(zo_media::detail::stated_colour(f));
         return check(stated.primaries_xy && std::abs((*stated.primaries_xy)[0] - 0.68f) < 1e-3f,
                      "the colour box not read");
       }},
      {"libheif's reading of a HEIC's header (the probe)", fx_p3_heic, 1, heic_probed},
      {"the brand of a HEIC (the probe)", fx_p3_heic, 2, heic_probed},
      {"libheif's decode of a HEIC", fx_p3_heic, 0,
       [](const fs::path& f) -> Result<std::string> {
         const auto picture = ZO_TRY(zo_media::detail::HeifPicture::decode(f, "ffmpeg thumbnail"));
         return check(fs::file_size(picture.path()) > 0, "no picture");
       }},
  };
  struct Mode {
    const char* how;
    zo_media::ScopedReadFault::At at;
    int error;
    std::uint64_t from;
    bool from_the_end = false;  // `from` counted back from the file's end
  };
  using At = zo_media::ScopedReadFault::At;
  const Mode modes[] = {{"the open fails with EIO", At::open, EIO, 0},
                        {"the open is refused (EACCES)", At::open, EACCES, 0},
                        {"the reads fail with EIO from the start", At::read, EIO, 0},
                        {"the reads time out (ETIMEDOUT) part way", At::read, ETIMEDOUT, 12},
                        {"the device is gone (ENXIO) part way", At::read, ENXIO, 12},
                        {"the reads fail with EIO in the picture data", At::read, EIO, 64, true}};
  for (const Row& row : rows) {
    const fs::path file = row.file();
    for (const Mode& mode : modes) {
      if (mode.from_the_end && !row.to_the_end) continue;
      SCOPED_TRACE(row.name + ", " + mode.how);
      const std::uint64_t from = mode.from_the_end ? fs::file_size(file) - mode.from : mode.from;
      Result<std::string> failed = std::string();
      {
        const zo_media::ScopedReadFault fault(file, mode.at, mode.error, from, row.passed);
        failed = row.work(file);
      }
      if (failed) {
        ADD_FAILURE() << "the work did not fail: " << (failed->empty() ? "it went on" : *failed);
      } else {
        EXPECT_EQ(failed.error().code, "io_error") << failed.error().to_string();
        const std::string details = failed.error().details.value_or("");
        EXPECT_NE(details.find(file.string()), std::string::npos) << failed.error().to_string();
        EXPECT_NE(details.find(std::strerror(mode.error)), std::string::npos) << failed.error().to_string();
        EXPECT_FALSE(zo_media::tells_of_file(failed.error())) << failed.error().to_string();
      }
      // The file read well: its own reading, nothing of the failed one kept.
      auto well = row.work(file);
      ASSERT_TRUE(well) << well.error().to_string();
      EXPECT_EQ(*well, "");
    }
  }
}

// A file the tool itself refuses (its own error, as a file that is no media gives) is the file's
// "no": the work goes on as for a file that states nothing.
TEST(SideReading, AFileTheToolRefusesReadsAsStatingNothing) {
  TempDir dir;
  const fs::path junk = dir.path / "junk.mp4";
  write_text(junk, "not a video at all");
  const FfmpegBackend b("ffmpeg", "ffprobe");
  auto d = zo_media::leading_filters_for(b, junk);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->filter, "");
  auto indexless = zo_media::detail::without_index(b, junk);
  ASSERT_TRUE(indexless) << indexless.error().to_string();
  EXPECT_FALSE(*indexless);
}

}  // namespace
}  // namespace side_reading_test
