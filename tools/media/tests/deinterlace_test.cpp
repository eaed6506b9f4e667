// Interlaced camcorder and DVD footage decoded for output: deinterlaced on every path, one frame per
// frame at the frames' own times; progressive footage left as it was.
#include <gtest/gtest.h>

#include <regex>

#include "zo_media/analysis.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/interlace.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/seek.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_basics::Command;
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::RenderProfile;
using zo_media::FfmpegBackend;

constexpr std::size_t kWidth = 320;
constexpr std::size_t kHeight = 240;

// 1.2 s of moving testsrc2 at twice `rate`, woven into interlaced frames at `rate` with the
// given field first, and encoded interlaced: H.264 in M2TS (AVCHD), in MOV (starting at 0.5 s; an
// indexed file, sought exactly), MPEG-2 in MPEG-PS (DVD), DV in AVI (an ".avi": 720 x 576 at 25,
// 720 x 480 at 29.97, bottom field first by its format, its pixels shaped to show 4:3; no field
// order stated) or MPEG-2 in NUT (a ".nut": no field order stated, the frames flagged interlaced).
// With no field order the same pictures at `rate`, progressive.
void make_footage(const fs::path& out, const std::string& rate, const std::string& field, bool ps) {
  const bool interlaced = !field.empty();
  const bool dv = out.extension() == ".avi";
  const std::string source_rate = interlaced ? fmt::format("2*{}", rate) : rate;
  const std::string size = dv ? (rate == "25" ? "720x576" : "720x480") : fmt::format("{}x{}", kWidth, kHeight);
  std::string cmd =
      fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size={}:rate='{}':duration=1.2", size,
                  source_rate);
  // DV's pixels as its format defines them, so that it shows 4:3 as the other fixtures do.
  const std::string shape = dv ? fmt::format(",setsar={}", rate == "25" ? "16/15" : "8/9") : "";
  if (interlaced) cmd += fmt::format(" -vf interlace=scan={0},setfield={0}{1}", field, shape);
  if (dv) {
    cmd += fmt::format(" -pix_fmt {} -c:v dvvideo", rate == "25" ? "yuv420p" : "yuv411p");
  } else if (out.extension() == ".nut") {
    cmd += fmt::format(" -c:v mpeg2video -q:v 2 -g 12 -flags +ilme+ildct -top {}", field == "tff" ? 1 : 0);
  } else if (ps) {
    cmd += " -c:v mpeg2video -q:v 2 -g 12";
    if (interlaced) cmd += fmt::format(" -flags +ilme+ildct -top {}", field == "tff" ? 1 : 0);
    cmd += " -f vob";
  } else {
    cmd += " -c:v libx264 -preset veryfast -g 12 -pix_fmt yuv420p";
    if (interlaced) cmd += fmt::format(" -flags +ilme+ildct -x264-params {}=1", field);
    cmd += out.extension() == ".mov" ? " -output_ts_offset 0.5" : " -f mpegts -mpegts_m2ts_mode 1";
  }
  sh(cmd + " " + quote(out));
}

// idet's findings frame by frame over every frame of a file, at the fixtures' size (or their width
// and the file's own lines, where fewer would blend its fields).
struct FieldCount {
  int interlaced = 0;  // top or bottom field first
  int progressive = 0;
  int total() const { return interlaced + progressive; }
};

FieldCount idet(const fs::path& file, bool own_lines = false) {
  const std::string scale =
      own_lines ? fmt::format("scale={}:ih", kWidth) : fmt::format("scale={}:{}", kWidth, kHeight);
  auto out = zo_media::run_tool(Command("ffmpeg", {"-hide_banner", "-nostdin", "-v", "info", "-i", file.string(), "-an",
                                                   "-vf", scale + ",idet", "-f", "null", "-"}),
                                "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  FieldCount count;
  if (!out) return count;
  static const std::regex line(R"(Single frame detection: TFF: *(\d+) BFF: *(\d+) Progressive: *(\d+))");
  std::smatch m;
  const std::string text = out->stderr_bytes;
  EXPECT_TRUE(std::regex_search(text, m, line)) << text;
  if (m.empty()) return count;
  count.interlaced = std::stoi(m[1]) + std::stoi(m[2]);
  count.progressive = std::stoi(m[3]);
  return count;
}

// Woven frames read interlaced throughout and deinterlaced ones progressive, but for a few that
// idet takes either way.
bool reads_progressive(const FieldCount& c) { return c.total() > 0 && c.progressive * 4 >= c.total() * 3; }
bool reads_interlaced(const FieldCount& c) { return c.total() > 0 && c.interlaced * 4 >= c.total() * 3; }

std::ostream& operator<<(std::ostream& os, const FieldCount& c) {
  return os << c.interlaced << " interlaced, " << c.progressive << " progressive";
}

// Every frame of a file at the fixtures' size, through `filter` first.
std::vector<std::vector<std::uint8_t>> frames_through(const fs::path& file, const std::string& filter) {
  return shown_frames(file, kWidth, kHeight, filter);
}

TEST(Deinterlace, TheFieldOrdersOfInterlacedStreams) {
  struct Row {
    const char* order;
    bool interlaced;
  };
  const Row rows[] = {{"tt", true},           {"bb", true},       {"tb", true}, {"bt", true},
                      {"progressive", false}, {"unknown", false}, {"", false},  {"TT", false}};
  for (const Row& row : rows) EXPECT_EQ(zo_media::interlaced_field_order(row.order), row.interlaced) << row.order;
}

// A clip from inside a GOP is sought one lead before its in-point, the larger of the decoder's two
// frames and the deinterlacer's, not the one after the other: at 29.97 (a frame time not exact in
// µs) the deinterlacer's rounds up past the decoder's, and at a rate the asset does not know the
// decoder's tenth of a second is the larger. Progressive footage is sought where its picture is
// decoded from.
TEST(Deinterlace, AClipIsSoughtOneLeadBeforeItsInPoint) {
  struct Row {
    const char* name;
    const char* file;
    const char* rate;
    const char* field;  // empty: progressive
    bool ps;
    bool rate_known;
    std::int64_t in_us;
    std::int64_t seek_us;
  };
  const Row rows[] = {
      // Frame 15; two frames of 40,000 µs.
      {"25i in M2TS", "tff25.mts", "25", "tff", false, true, 600'000, 520'000},
      // Frame 16, 533,866.7 µs, taken up; the deinterlacer's 66,734 µs, the decoder's 66,732 µs.
      {"29.97i in MPEG-PS", "bff30.mpg", "30000/1001", "bff", true, true, 533'867, 467'133},
      // The deinterlacer's 80,000 µs without a rate, the decoder's 100,000 µs.
      {"25i in M2TS, its rate unknown", "tff25.mts", "25", "tff", false, false, 600'000, 500'000},
      {"29.97p in M2TS", "p30.mts", "30000/1001", "", false, true, 533'867, 467'135},
      // No field order stated: interlaced by its frames, or by its format (DV).
      {"25i MPEG-2 in NUT", "tff25.nut", "25", "tff", false, true, 600'000, 520'000},
      {"PAL DV in AVI", "dv25.avi", "25", "bff", false, true, 600'000, 520'000},
  };
  TempDir dir;
  FfmpegBackend backend("ffmpeg", "ffprobe");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = dir.path / row.file;
    if (!fs::exists(source)) make_footage(source, row.rate, row.field, row.ps);
    MediaAsset asset = probed_asset(backend, source);
    ASSERT_TRUE(asset.info.frame_rate);
    if (!row.rate_known) asset.info.frame_rate.reset();
    auto leading = zo_media::leading_filters_for(backend, asset);
    ASSERT_TRUE(leading) << leading.error().to_string();
    EXPECT_EQ(leading->filter.empty(), *row.field == '\0');
    EXPECT_EQ(zo_media::render::clip_seek_time(asset.info, *leading, row.in_us), row.seek_us);
  }
}

// The fixtures: interlaced both ways round, at both rates, in camcorder and DVD containers, and a
// progressive control.
struct Footage {
  const char* name;
  const char* file;
  const char* rate;
  const char* field;  // empty: progressive
  bool ps;
  // Whether the file's clock starts after 0.
  bool starts_late = true;
  bool interlaced() const { return *field != '\0'; }
};
constexpr Footage kFootage[] = {
    {"25i top field first in M2TS", "tff25.mts", "25", "tff", false},
    {"25i top field first in MOV", "tff25.mov", "25", "tff", false},
    {"29.97i bottom field first in M2TS", "bff30.mts", "30000/1001", "bff", false},
    {"25i bottom field first in MPEG-PS", "bff25.mpg", "25", "bff", true},
    {"29.97i top field first in MPEG-PS", "tff30.mpg", "30000/1001", "tff", true},
    // No field order stated: DV by its definition and its frames.
    {"PAL DV in AVI", "dv25.avi", "25", "bff", false, false},
    {"NTSC DV in AVI", "dv30.avi", "30000/1001", "bff", false, false},
    {"progressive 29.97p in M2TS", "p30.mts", "30000/1001", "", false},
};

// Frames whose times are whole microseconds at both rates (every third at 29.97). The clip runs
// from the frame at its in-point, in the middle of a GOP.
constexpr std::size_t kInFrame = 15;
constexpr std::size_t kClipFrames = 12;

// One fixture made and probed, with its frames as ffmpeg shows them woven and deinterlaced (for a
// progressive source both are its own frames), through a backend whose ffmpeg logs its command lines
// and refuses the one-process export while `refuse` exists.
struct Made {
  TempDir dir;
  fs::path log = dir.path / "commands.txt";
  fs::path refuse = dir.path / "refuse";
  FfmpegBackend backend{path_switching_ffmpeg(dir.path, refuse, log), "ffprobe"};
  fs::path source;
  MediaAsset asset;
  std::vector<std::vector<std::uint8_t>> woven, shown;

  explicit Made(const Footage& f) : source(dir.path / f.file) {
    make_footage(source, f.rate, f.field, f.ps);
    asset = probed_asset(backend, source);
    woven = frames_through(source, "");
    shown = frames_through(source, f.interlaced() ? "bwdif=mode=send_frame:parity=auto:deint=all," : "");
  }
  // The time of frame n, rounded up to the microsecond.
  std::int64_t at_frame(std::size_t n) const {
    const auto rate = asset.info.frame_rate.value_or(zo_contracts::Rational{25, 1});
    return static_cast<std::int64_t>((n * 1'000'000 * rate.den + rate.num - 1) / rate.num);
  }
  // Whether a command line with a deinterlacer ran since the log was last cleared.
  bool deinterlaced() const { return read_text(log).find("bwdif") != std::string::npos; }
};

// Each of `got` is frame first + i of the source, nearer its deinterlaced picture than its woven one.
void expect_deinterlaced_frames(const Made& m, const Footage& f, const std::vector<std::vector<std::uint8_t>>& got,
                                std::size_t first) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nearest_frame(got[i], m.shown), first + i);
    if (f.interlaced() && first + i < m.shown.size()) {
      EXPECT_LT(rgba_distance(got[i], m.shown[first + i]), rgba_distance(got[i], m.woven[first + i]));
    }
  }
}

void expect_progressive(const Footage& f, const fs::path& file) {
  if (!f.interlaced()) return;
  const FieldCount read = idet(file);
  EXPECT_TRUE(reads_progressive(read)) << read;
}

// A clip from inside the file comes out progressive on both export paths (the one-process path at
// the source's size and rate, the rendered path at another size) with every frame in its place:
// frame i of the clip is the deinterlaced source frame at in + i. A progressive source is exported
// by the commands it ran before, without a deinterlacer.
TEST(Deinterlace, ClipsOfInterlacedFootageAreProgressiveOnBothExportPaths) {
  for (const Footage& f : kFootage) {
    SCOPED_TRACE(f.name);
    Made m(f);
    ASSERT_TRUE(m.asset.info.frame_rate);
    if (f.starts_late) {
      ASSERT_GT(m.asset.info.start_time_us, 0);
    }
    // idet takes testsrc2's sharp lines for fields: only the interlaced sources are read by it.
    if (f.interlaced()) {
      const FieldCount read = idet(m.source, true);
      EXPECT_TRUE(reads_interlaced(read)) << read;
    }
    ASSERT_GT(m.shown.size(), kInFrame + kClipFrames);
    ASSERT_EQ(m.shown.size(), m.woven.size());
    const Clip clip = video_clip(m.at_frame(kInFrame), m.at_frame(kInFrame + kClipFrames));
    const auto rate = *m.asset.info.frame_rate;
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "one process" : "rendered");
      fs::remove(m.log);
      take_export_path(m.refuse, direct);
      const RenderProfile profile = direct ? RenderProfile{kWidth, kHeight, rate} : RenderProfile{640, 480, rate};
      const fs::path out = m.dir.path / fmt::format("{}.mp4", direct);
      auto done = zo_media::render::trim(m.backend, m.asset, clip, profile, out);
      ASSERT_TRUE(done) << done.error().to_string();
      expect_progressive(f, out);
      const auto got = frames_through(out, "");
      ASSERT_EQ(got.size(), kClipFrames);
      expect_deinterlaced_frames(m, f, got, kInFrame);
      EXPECT_EQ(m.deinterlaced(), f.interlaced());
    }
  }
}

// A trim reads the source's fields once, for its seek and its picture on either export path, and a
// decoder left to seek on its own once for both: when that reading fails, the whole clip is
// decoded as progressive, even though a later reading would succeed. The fixture's ffprobe fails its
// first reading of the fields and no other.
TEST(Deinterlace, OneReadingOfTheFieldsServesTheSeekAndThePicture) {
  enum class Way { one_process, rendered, decoder };
  struct Row {
    const char* name;
    Way way;
  };
  const Row rows[] = {
      {"trim, one process", Way::one_process},
      {"trim, rendered", Way::rendered},
      {"decoder seeking on its own", Way::decoder},
  };
  const Footage& f = kFootage[0];
  ASSERT_TRUE(f.interlaced());
  Made m(f);
  ASSERT_GT(m.woven.size(), kInFrame + kClipFrames);
  const Clip clip = video_clip(m.at_frame(kInFrame), m.at_frame(kInFrame + kClipFrames));
  const auto rate = *m.asset.info.frame_rate;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    // An ffprobe of its own for each row, so that no reading is remembered from the row before.
    const fs::path failed = m.dir.path / fmt::format("failed-{}", r);
    const fs::path probe = fake_tool(m.dir.path, fmt::format("ffprobe-{}", r),
                                     "case \"$*\" in *field_order*) [ -e " + quote(failed) + " ] || { : > " +
                                         quote(failed) + "; exit 1; };; esac\nexec ffprobe \"$@\"");
    FfmpegBackend backend(m.backend.ffmpeg(), probe);
    fs::remove(m.log);
    std::vector<std::vector<std::uint8_t>> got;
    if (row.way == Way::decoder) {
      auto decoder = zo_media::render::Decoder::open(backend, m.asset, clip.source_in_us, clip.source_out_us);
      ASSERT_TRUE(decoder) << decoder.error().to_string();
      for (;;) {
        auto frame = decoder->next_frame();
        ASSERT_TRUE(frame) << frame.error().to_string();
        if (!*frame) break;
        got.push_back(std::move((*frame)->pixels));
      }
    } else {
      const bool direct = row.way == Way::one_process;
      take_export_path(m.refuse, direct);
      const RenderProfile profile = direct ? RenderProfile{kWidth, kHeight, rate} : RenderProfile{640, 480, rate};
      const fs::path out = m.dir.path / fmt::format("{}.mp4", r);
      auto done = zo_media::render::trim(backend, m.asset, clip, profile, out);
      ASSERT_TRUE(done) << done.error().to_string();
      got = frames_through(out, "");
    }
    EXPECT_TRUE(fs::exists(failed));
    EXPECT_FALSE(m.deinterlaced());
    ASSERT_EQ(got.size(), kClipFrames);
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(nearest_frame(got[i], m.woven), kInFrame + i);
      EXPECT_LT(rgba_distance(got[i], m.woven[kInFrame + i]), rgba_distance(got[i], m.shown[kInFrame + i]));
    }
  }
}

// The fields an import's probe read serve the trims after it: a trim runs no ffprobe of its own for
// them, whether the stream states its field order, its frames tell or its format does, and still
// deinterlaces what is interlaced. A file changed after the probe is read again.
TEST(Deinterlace, TheImportsProbeIsTheReadingOfTheFields) {
  struct Row {
    const char* name;
    Footage footage;
    bool frames_read;  // whether the probe decodes the first frames to tell
  };
  const Row rows[] = {
      {"field order stated", {"", "tff25.mts", "25", "tff", false}, false},
      {"progressive", {"", "p30.mts", "30000/1001", "", false}, false},
      {"the frames tell", {"", "tff25.nut", "25", "tff", false, false}, true},
      {"DV by its format", {"", "dv25.avi", "25", "bff", false, false}, false},
  };
  // Lines of the log naming the field order's own reading and the first frames'.
  const auto readings = [](const fs::path& log) {
    const std::string text = read_text(log);
    std::size_t fields = 0, frames = 0;
    for (std::size_t at = 0; (at = text.find("field_order", at)) != std::string::npos; ++at) ++fields;
    for (std::size_t at = 0; (at = text.find("interlaced_frame", at)) != std::string::npos; ++at) ++frames;
    return std::pair{fields, frames};
  };
  using Count = std::pair<std::size_t, std::size_t>;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Count after_probe{0, row.frames_read ? 1 : 0};
    Made m(row.footage);
    const fs::path probes = m.dir.path / "probes.txt";
    const fs::path probe =
        fake_tool(m.dir.path, "ffprobe-logged", "echo \"$*\" >> " + quote(probes) + "\nexec ffprobe \"$@\"");
    FfmpegBackend backend(m.backend.ffmpeg(), probe);
    MediaAsset asset = probed_asset(backend, m.source);
    EXPECT_EQ(readings(probes), after_probe);
    fs::remove(m.log);
    const Clip clip = video_clip(m.at_frame(kInFrame), m.at_frame(kInFrame + kClipFrames));
    const RenderProfile profile{kWidth, kHeight, *asset.info.frame_rate};
    auto done = zo_media::render::trim(backend, asset, clip, profile, m.dir.path / "out.mp4");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(readings(probes), after_probe);
    EXPECT_EQ(m.deinterlaced(), row.footage.interlaced());
    if (row.footage.interlaced()) continue;
    // The progressive file replaced by interlaced footage after its probe.
    make_footage(m.source, "25", "tff", false);
    fs::remove(m.log);
    done = zo_media::render::trim(backend, asset, clip, profile, m.dir.path / "again.mp4");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(readings(probes).first, 1u);
    EXPECT_TRUE(m.deinterlaced());
  }
}

// The proxy of the whole file: progressive, frame for frame.
TEST(Deinterlace, ProxiesOfInterlacedFootageAreProgressive) {
  for (const Footage& f : kFootage) {
    SCOPED_TRACE(f.name);
    Made m(f);
    const fs::path proxy = m.dir.path / "proxy.mp4";
    auto made = m.backend.create_proxy(m.asset, proxy);
    ASSERT_TRUE(made) << made.error().to_string();
    expect_progressive(f, proxy);
    const auto got = frames_through(proxy, "");
    ASSERT_EQ(got.size(), m.shown.size());
    expect_deinterlaced_frames(m, f, got, 0);
    EXPECT_EQ(m.deinterlaced(), f.interlaced());
  }
}

// The thumbnail, a review frame at the in-point and frame samples show the deinterlaced frame at
// their time, not the woven one.
TEST(Deinterlace, PicturesOfInterlacedFootageShowTheDeinterlacedFrame) {
  for (const Footage& f : kFootage) {
    SCOPED_TRACE(f.name);
    Made m(f);
    const auto shows = [&](const fs::path& picture, std::size_t frame) {
      const auto got = frames_through(picture, "");
      ASSERT_EQ(got.size(), 1u);
      expect_deinterlaced_frames(m, f, got, frame);
    };
    {
      SCOPED_TRACE("thumbnail");
      const fs::path thumb = m.dir.path / "thumb.jpg";
      ASSERT_TRUE(m.backend.thumbnail(m.source, thumb));
      shows(thumb, 0);
    }
    {
      SCOPED_TRACE("review frame");
      const fs::path picture = m.dir.path / "frame.jpg";
      auto taken = m.backend.frame_at(m.asset, m.at_frame(kInFrame), kWidth, picture);
      ASSERT_TRUE(taken) << taken.error().to_string();
      shows(picture, kInFrame);
    }
    {
      SCOPED_TRACE("samples");
      const std::size_t frames[] = {3, kInFrame, 24};
      zo_contracts::SampleRequest req;
      req.max_width = kWidth;
      req.max_height = kHeight;
      req.timestamps_us =
          std::vector<std::int64_t>{m.at_frame(frames[0]), m.at_frame(frames[1]), m.at_frame(frames[2])};
      auto samples = m.backend.sample_frames(m.asset, req, m.dir.path / "samples");
      ASSERT_TRUE(samples) << samples.error().to_string();
      ASSERT_EQ(samples->size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) shows((*samples)[i].image_path, frames[i]);
    }
    EXPECT_EQ(m.deinterlaced(), f.interlaced());
  }
}

// The analyses' decode passes see the deinterlaced frames, one frame per frame at the frames' own
// times: the metadata pass (quality), the shared pass with its grey tap (shake) and its frame
// pictures (the cut checks), and a progressive source without a deinterlacer.
TEST(Deinterlace, AnalysisPassesSeeTheDeinterlacedFrames) {
  enum class Pass { metadata, shared };
  struct Row {
    const char* name;
    Pass pass;
  };
  const Row rows[] = {{"metadata pass", Pass::metadata}, {"shared pass with tap and pictures", Pass::shared}};
  for (const Footage& f : {kFootage[0], kFootage[std::size(kFootage) - 1]}) {
    SCOPED_TRACE(f.name);
    Made m(f);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      fs::remove(m.log);
      std::vector<zo_contracts::analysis::MetricPoint> points;
      std::size_t tapped = 0, pictures = 0;
      if (row.pass == Pass::metadata) {
        auto got = zo_media::analysis::video_metadata(m.backend, m.asset, "signalstats");
        ASSERT_TRUE(got) << got.error().to_string();
        points = got->points;
      } else {
        zo_media::analysis::FrameTap tap{[&](std::span<const std::uint8_t>) { ++tapped; }, 32, 24, 25};
        const std::string_view chains[] = {"signalstats"};
        auto got = zo_media::analysis::shared_video_pass(m.backend, m.asset, chains, &tap, 160);
        ASSERT_TRUE(got) << got.error().to_string();
        points = got->chains.at(0).points;
        ASSERT_TRUE(got->pictures);
        pictures = got->pictures->size();
        EXPECT_GT(tapped, 0u);
        EXPECT_EQ(pictures, m.woven.size());
      }
      ASSERT_EQ(points.size(), m.woven.size());
      for (std::size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(points[i].source_time_us, m.at_frame(i), 1) << i;
      EXPECT_EQ(m.deinterlaced(), f.interlaced());
    }
  }
}

}  // namespace
