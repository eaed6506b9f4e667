// A side reading (a probe, a first-frames look, a packet listing, a look for a frame) that failed
// tells nothing about the file: its tool short of descriptors (this process's or its own) or held
// past its time limit fails the work that needed it, named, nothing of it is remembered, and the
// next reading with the tool well gives the file's own picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zo_media/analysis.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/seek.hpp"
#include "zo_test/descriptors.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/long_frames.hpp"
#include "zo_test/sanitizers.hpp"
#include "../src/stated_size.hpp"
#include "../src/still_colour.hpp"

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

// A JPEG in Display P3: its profile (made by Little CMS) in an APP2 segment after its start.
ZO_MEDIA_FIXTURE(fx_p3_photo, "side-reading-p3.jpg", {
  const fs::path plain = media_dir().path / "side-reading-plain.jpg";
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 " + quote(plain));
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
  const std::string bytes = zo_test::read_text(plain);
  const std::size_t seg = 2 + 12 + 2 + icc.size();
  const std::string app2 = std::string("\xFF\xE2", 2) + char(seg >> 8) + char(seg & 0xFF) +
                           std::string("ICC_PROFILE\0", 12) + char(1) + char(1) + icc;
  write_text(out, bytes.substr(0, 2) + app2 + bytes.substr(2));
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
  // The tool the reading runs ("ffprobe" or "ffmpeg") and what only that reading's arguments hold;
  // none for a reading of this process's own (a header, a profile), which only a shortage here fails.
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
      // A decode that ended before the length the file states: is there a frame after it?
      {"the look for a frame past a decode's end", "ffmpeg", "framemd5", false,
       cut_clip},
      // The packets from a decode's last frame to the clip's end: does the file end with them?
      {"the packets after a decode's last frame: the check of a clip's decode", "ffprobe",
       "packet=pts_time,duration_time", false,
       cut_clip},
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
