// HDR video as a player shows it: a row of colour patches of known RGB, written as HLG and as PQ
// (10-bit HEVC in BT.2020, SDR white at the HDR reference white, as phones record), comes out of
// every path that decodes a source tone-mapped to SDR BT.709, each patch near ffmpeg's own
// tone-mapped picture of the same file; the same patches in SDR come out as they went in.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zo_media/analysis.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/lavfi_clips.hpp"

// Named, as the tests are compiled in batches.
namespace tone_map_test {
namespace {

using namespace zo_test::media;
using zo_media::FfmpegBackend;

// Grey, red, green, blue, light grey, dark grey, skin, yellow: 64 x 64 each, side by side.
constexpr std::array<std::uint32_t, 8> kPatches = {0x808080, 0xc81e1e, 0x28b43c, 0x283cbe,
                                                   0xdcdcdc, 0x323232, 0xd2a082, 0xe6c828};
constexpr std::uint32_t kSide = 64;
constexpr std::uint32_t kWidth = kSide * kPatches.size();

using Rgb = std::array<int, 3>;
using Patches = std::vector<Rgb>;

std::string patches_picture() {
  std::string graph, inputs;
  for (std::size_t i = 0; i < kPatches.size(); ++i) {
    graph += fmt::format("color=c=0x{:06x}:s={}x{}:r=25:d=0.4,format=gbrp[c{}];", kPatches[i], kSide, kSide, i);
    inputs += fmt::format("[c{}]", i);
  }
  return graph + inputs + fmt::format("hstack=inputs={}", kPatches.size());
}

// The patches taken as BT.709 RGB to linear light with SDR white at 203 cd/m² (BT.2408), in BT.2020,
// then in the row's transfer (HLG for a 1000 cd/m² display), 10-bit limited range.
std::string to_hdr(std::string_view transfer) {
  const std::string hdr = transfer == "arib-std-b67"
                              ? "zscale=t=smpte2084:npl=203,zscale=t=linear:npl=1000,zscale=t=arib-std-b67:npl=1000"
                              : "zscale=t=smpte2084:npl=203";
  return "setparams=color_trc=bt709:color_primaries=bt709:colorspace=gbr:range=pc,zscale=t=linear,"
         "format=gbrpf32le,zscale=p=bt2020," +
         hdr + ",zscale=m=bt2020nc:r=tv,format=yuv420p10le";
}

// ffmpeg's own tone map of an HDR file to SDR BT.709, run on the file by a bare ffmpeg.
constexpr std::string_view kReference =
    "zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,tonemap=mobius:param=0.5:peak=4.926:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

struct Row {
  std::string name;
  std::string file;
  // The transfer written and tagged; empty for SDR.
  std::string transfer;
  // Made of this row's file with its primaries and matrix no longer stated in the stream, as some
  // converters write it; the same pictures, so the same reference.
  std::string untagged_from;
};

// Each patch's mean colour over its middle half, of the first frame of `file` (read through
// `filter` first when given) as ffmpeg converts it to RGB by its tags, at the row's size.
Patches patches_of(const fs::path& file, const std::string& filter, const fs::path& raw) {
  const std::string chain = (filter.empty() ? "" : filter + ",") + fmt::format("scale={}:{},format=rgb24", kWidth, kSide);
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", file.string(), "-vf", chain,
                                    "-frames:v", "1", "-f", "rawvideo", raw.string()});
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  const std::string bytes = read_text(raw);
  fs::remove(raw);
  Patches got;
  if (bytes.size() != std::size_t(kWidth) * kSide * 3) {
    ADD_FAILURE() << file << ": " << bytes.size() << " bytes";
    return got;
  }
  for (std::size_t p = 0; p < kPatches.size(); ++p) {
    Rgb sum{};
    int n = 0;
    for (std::uint32_t y = kSide / 4; y < kSide * 3 / 4; ++y)
      for (std::uint32_t x = p * kSide + kSide / 4; x < p * kSide + kSide * 3 / 4; ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(bytes[(std::size_t(y) * kWidth + x) * 3 + c]);
    got.push_back({(sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n});
  }
  return got;
}

Patches known_patches() {
  Patches out;
  for (std::uint32_t c : kPatches) out.push_back({int(c >> 16), int((c >> 8) & 0xff), int(c & 0xff)});
  return out;
}

// The largest difference of one channel of one patch.
int largest_difference(const Patches& a, const Patches& b) {
  int most = 0;
  for (std::size_t p = 0; p < std::min(a.size(), b.size()); ++p) {
    for (int k = 0; k < 3; ++k) most = std::max(most, std::abs(a[p][k] - b[p][k]));
  }
  return a.size() == b.size() ? most : 255;
}

std::string shown(const Patches& patches) {
  std::string out;
  for (const Rgb& p : patches) out += fmt::format("({},{},{}) ", p[0], p[1], p[2]);
  return out;
}

// The mean luma of the first frame of `file` read through `filter` (ffmpeg's signalstats).
double mean_luma(const fs::path& file, const std::string& filter) {
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                                    filter + ",signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-",
                                    "-frames:v", "1", "-f", "null", "-"});
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  static const std::regex yavg(R"(lavfi\.signalstats\.YAVG=([0-9.]+))");
  std::smatch m;
  const std::string text = out ? out->stdout_bytes : std::string();
  if (!std::regex_search(text, m, yavg)) {
    ADD_FAILURE() << "no YAVG: " << text;
    return -1;
  }
  return std::stod(m[1]);
}

// An ffmpeg that refuses one of the two export paths: the rendered one's raw frames, or the
// one-process trim's graph.
fs::path refusing_ffmpeg(const fs::path& dir, const std::string& pattern) {
  fs::create_directories(dir);
  return fake_tool(dir, "ffmpeg", "case \"$*\" in *" + pattern + "*) exit 1;; esac\nexec ffmpeg \"$@\"");
}

struct Output {
  std::string name;
  fs::path file;
};

// The pictures of `asset` that every path that decodes a source makes, in `dir`: both export paths,
// a proxy, a thumbnail, a sample and frame_at, each of the first frame at the picture's own size.
std::vector<Output> outputs_of(const FfmpegBackend& one_process, const FfmpegBackend& rendered,
                               const zo_contracts::MediaAsset& asset, const std::string& name, const fs::path& dir) {
  std::vector<Output> outputs;
  const fs::path file = asset.source_path;
  const zo_contracts::Clip clip = video_clip(0, asset.info.duration_us);
  const zo_contracts::RenderProfile profile{kWidth, kSide, {25, 1}};
  for (const bool direct : {true, false}) {
    const fs::path out = dir / fmt::format("{}-{}.mp4", name, direct ? "one-process" : "rendered");
    auto done = zo_media::render::trim(direct ? one_process : rendered, asset, clip, profile, out);
    EXPECT_TRUE(done) << done.error().to_string();
    outputs.push_back({direct ? "one-process export" : "rendered export", out});
  }
  const fs::path proxy = dir / (name + "-proxy.mp4");
  auto made = rendered.create_proxy(asset, proxy);
  EXPECT_TRUE(made) << made.error().to_string();
  outputs.push_back({"proxy", proxy});
  const fs::path thumbnail = dir / (name + "-thumbnail.png");
  auto thumb = rendered.thumbnail(file, thumbnail);
  EXPECT_TRUE(thumb) << thumb.error().to_string();
  outputs.push_back({"thumbnail", thumbnail});
  zo_contracts::SampleRequest req;
  req.max_width = kWidth;
  req.max_height = kSide;
  req.timestamps_us = std::vector<std::int64_t>{0};
  const fs::path samples = dir / (name + "-samples");
  auto taken = rendered.sample_frames(asset, req, samples);
  EXPECT_TRUE(taken && taken->size() == 1u) << (taken ? "" : taken.error().to_string());
  if (taken && !taken->empty()) outputs.push_back({"sample", taken->front().image_path});
  const fs::path single = dir / (name + "-frame.jpg");
  auto grabbed = rendered.frame_at(asset, 0, kWidth, single);
  EXPECT_TRUE(grabbed) << grabbed.error().to_string();
  outputs.push_back({"frame_at", single});
  return outputs;
}

// The mean luma of the first frame as the metadata pass sees it.
double analysed_luma(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset) {
  auto metadata = zo_media::analysis::video_metadata(backend, asset, "signalstats");
  EXPECT_TRUE(metadata) << metadata.error().to_string();
  if (!metadata || metadata->points.empty()) return -1;
  const auto& values = metadata->points.front().values;
  const auto yavg = values.find("lavfi.signalstats.YAVG");
  return yavg == values.end() ? -1 : yavg->second;
}

// Within this of the reference: the exports' H.264 and 4:2:0 colour, the samples' JPEG.
constexpr int kNear = 8;
// The tone map's figure against the patches as they were made: HDR reference white as SDR white,
// the light above half of it rolled off.
constexpr int kNearKnown = 16;

TEST(ToneMap, HdrSourcesComeOutOfEveryDecodeAsFfmpegTonemapsThemAndSdrAsItWas) {
  TempDir dir;
  const FfmpegBackend one_process(refusing_ffmpeg(dir.path / "one-process", "rawvideo"), "ffprobe");
  const FfmpegBackend rendered(refusing_ffmpeg(dir.path / "rendered", "trim=end_frame="), "ffprobe");
  const std::vector<Row> rows = {
      {"HLG", "hlg.mp4", "arib-std-b67", ""},
      {"PQ", "pq.mp4", "smpte2084", ""},
      {"HLG, primaries and matrix not stated", "hlg-untagged.mp4", "arib-std-b67", "hlg.mp4"},
      {"SDR", "sdr.mp4", "", ""},
  };
  const Patches known = known_patches();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.file;
    const bool hdr = !row.transfer.empty();
    if (!row.untagged_from.empty()) {
      sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -i {} -c copy -bsf:v "
                     "hevc_metadata=colour_primaries=2:matrix_coefficients=2 -color_primaries unknown "
                     "-colorspace unknown {}",
                     quote(dir.path / row.untagged_from), quote(file)));
    } else if (hdr) {
      sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"{}\" -vf \"{}\" -c:v libx265 "
                     "-x265-params log-level=error -color_trc {} -color_primaries bt2020 -colorspace bt2020nc "
                     "-color_range tv {}",
                     patches_picture(), to_hdr(row.transfer), row.transfer, quote(file)));
    } else {
      sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"{}\" -vf format=yuv420p -c:v libx264 {}",
                     patches_picture(), quote(file)));
    }
    const auto asset = probed_asset(rendered, file);
    ASSERT_EQ(asset.info.width, kWidth);
    if (hdr) {
      ASSERT_EQ(asset.info.color_transfer, std::optional<std::string>(row.transfer));
    }
    if (!row.untagged_from.empty()) {
      zo_basics::Command probe("ffprobe", {"-v", "error", "-show_entries", "stream=color_primaries,color_space", "-of",
                                           "csv=p=0", file.string()});
      auto tags = zo_media::run_tool(probe, "ffprobe");
      ASSERT_TRUE(tags) << tags.error().to_string();
      EXPECT_EQ(tags->stdout_bytes, "unknown,unknown\n");
    }
    // SDR: the file as ffmpeg shows it.
    const std::string reference_chain = hdr ? std::string(kReference) : std::string();
    const fs::path pictures = row.untagged_from.empty() ? file : dir.path / row.untagged_from;
    const Patches reference = patches_of(pictures, reference_chain, dir.path / "reference.raw");
    EXPECT_LE(largest_difference(reference, known), hdr ? kNearKnown : 4) << shown(reference);

    const std::vector<Output> outputs = outputs_of(one_process, rendered, asset, row.name, dir.path);
    for (const Output& out : outputs) {
      SCOPED_TRACE(out.name);
      const Patches got = patches_of(out.file, "", dir.path / "got.raw");
      EXPECT_LE(largest_difference(got, reference), kNear)
          << "got " << shown(got) << "reference " << shown(reference);
    }

    // The analyses' frames: the metadata pass sees the reference's light.
    EXPECT_NEAR(analysed_luma(rendered, asset),
                mean_luma(pictures, hdr ? std::string(kReference) : std::string("null")), 2.0);
  }
}

// SDR footage in wide primaries (a camera's or a phone's BT.2020 mode, Display P3) as a player
// shows it: the patches converted to the row's primaries and tagged so come out of every path near
// ffmpeg's own zscale conversion of the same file to BT.709; BT.709 and BT.601 files come out as
// they are, with nothing put before their pictures.
TEST(ToneMap, SdrSourcesInWidePrimariesComeOutOfEveryDecodeConvertedToBt709) {
  TempDir dir;
  const FfmpegBackend one_process(refusing_ffmpeg(dir.path / "one-process", "rawvideo"), "ffprobe");
  const FfmpegBackend rendered(refusing_ffmpeg(dir.path / "rendered", "trim=end_frame="), "ffprobe");
  struct WideRow {
    std::string name;
    // zscale's names of the primaries, transfer and matrix written, and ffmpeg's of their tags.
    std::string primaries, transfer, matrix;
    std::string encoder;
    std::string pix_fmt;
    // Converted on decoding: the reference is ffmpeg's zscale to BT.709, else the file as it is
    // (a BT.601 file's pictures are written in BT.709's primaries, as players show BT.601 ones).
    bool converted;
  };
  const std::vector<WideRow> rows = {
      {"BT.2020, BT.709 transfer, 8-bit H.264", "bt2020", "bt709", "bt2020nc", "libx264", "yuv420p", true},
      {"BT.2020, BT.2020 10-bit transfer, 10-bit HEVC", "bt2020", "bt2020-10", "bt2020nc",
       "libx265 -x265-params log-level=error", "yuv420p10le", true},
      {"Display P3, BT.709 transfer and matrix, H.264", "smpte432", "bt709", "bt709", "libx264", "yuv420p", true},
      {"BT.709", "bt709", "bt709", "bt709", "libx264", "yuv420p", false},
      {"BT.601", "smpte170m", "smpte170m", "smpte170m", "libx264", "yuv420p", false},
  };
  const Patches known = known_patches();
  for (const WideRow& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / fmt::format("{}-{}-{}.mp4", row.primaries, row.transfer, row.pix_fmt);
    sh(
        fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"{}\" -vf "
                    "\"setparams=color_trc=bt709:color_primaries=bt709:colorspace=gbr:range=pc,zscale=t=linear,"
                    "format=gbrpf32le,zscale=p={},zscale=t={}:m={}:r=tv,format={}\" -c:v {} -color_primaries {} "
                    "-color_trc {} -colorspace {} -color_range tv {}",
                    patches_picture(), row.converted ? row.primaries : "bt709", row.transfer, row.matrix, row.pix_fmt,
                    row.encoder, row.primaries, row.transfer, row.matrix, quote(file)));
    const auto asset = probed_asset(rendered, file);
    ASSERT_EQ(asset.info.width, kWidth);
    auto leading = zo_media::leading_filters_for(rendered, asset);
    ASSERT_TRUE(leading) << leading.error().to_string();
    // The plain SDR path stays as it was: nothing before its pictures.
    if (!row.converted) {
      EXPECT_EQ(leading->filter, "");
    }
    const std::string reference_chain = row.converted ? "zscale=t=bt709:p=bt709:m=bt709:r=tv" : "";
    const Patches reference = patches_of(file, reference_chain, dir.path / "reference.raw");
    EXPECT_LE(largest_difference(reference, known), kNear) << shown(reference);
    for (const Output& out : outputs_of(one_process, rendered, asset, row.name, dir.path)) {
      SCOPED_TRACE(out.name);
      const Patches got = patches_of(out.file, "", dir.path / "got.raw");
      EXPECT_LE(largest_difference(got, reference), kNear) << "got " << shown(got) << "reference " << shown(reference);
    }
    EXPECT_NEAR(analysed_luma(rendered, asset),
                mean_luma(file, row.converted ? reference_chain + ",format=yuv420p" : std::string("format=yuv420p")),
                2.0);
  }
}

}  // namespace
}  // namespace tone_map_test
