// The analyses of footage of non-square pixels (a widescreen DVD, HDV) agree with those of its
// square-pixel equivalent, the same picture resampled to its display size: shake's frames and
// swing, the blur of the metadata pass, the face boxes, and a visual window's frames and size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_person/engine.hpp"
#include "zo_quality/quality.hpp"
#include "zo_shake/analysis.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/tiny_face_models.hpp"
#include "zo_understanding/context.hpp"
#include "zo_understanding_agent/visual.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_media::FfmpegBackend;

// A source stored at `width` × `height` with the sample aspect ratio `sar`, shown at
// `display_width` × `height`.
struct Shape {
  const char* name;
  std::uint32_t width, height;
  const char* sar;
  std::uint32_t display_width;
};

const Shape kShapes[] = {
    {"DVD 16:9", 720, 576, "64/45", 1024},
    {"HDV 1440x1080", 1440, 1080, "4/3", 1920},
};

// The two files of one picture: `anamorphic`, drawn at the display size by `design` (a lavfi graph
// whose source is written "{W}x{H}", and "{S}" a 144th of its height) and stored at the shape's
// size and sample aspect ratio; and `square`, that file resampled to its display size in square
// pixels.
struct Pair {
  MediaAsset anamorphic, square;
};

Pair make_pair(const FfmpegBackend& b, const fs::path& dir, const Shape& s, const std::string& name,
               const std::string& design, double seconds) {
  const fs::path a = dir / (name + "-anamorphic.mp4"), q = dir / (name + "-square.mp4");
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10";
  std::string graph = design;
  for (std::size_t at; (at = graph.find("{W}x{H}")) != std::string::npos;)
    graph.replace(at, 7, fmt::format("{}x{}", s.display_width, s.height));
  for (std::size_t at; (at = graph.find("{S}")) != std::string::npos;)
    graph.replace(at, 3, fmt::format("{}", s.height / 144.0));
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"{}\" -t {} -vf scale={}:{},setsar={} {} {}",
                 graph, seconds, s.width, s.height, s.sar, x264, quote(a)));
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -i {} -vf scale={}:{},setsar=1 {} {}", quote(a),
                 s.display_width, s.height, x264, quote(q)));
  Pair p{probed_asset(b, a, "asset-a"), probed_asset(b, q, "asset-q")};
  EXPECT_EQ(p.anamorphic.info.width, s.width);
  EXPECT_EQ(zo_contracts::display_size(p.anamorphic.info).width, s.display_width);
  EXPECT_FALSE(p.square.info.sample_aspect_ratio);
  return p;
}

// testsrc2 shaken up and down (24 pixels of the display, twice a second) and a little sideways.
constexpr const char* kShaken =
    "testsrc2=size={W}x{H}:rate=10,pad=iw+96:ih+96:48:48,"
    "crop=iw-96:ih-96:x='48+6*sin(2*PI*t*1.5)':y='48+24*sin(2*PI*t*2)'";

void expect_same_shake(const zo_contracts::analysis::ShakeResult& a, const zo_contracts::analysis::ShakeResult& q) {
  EXPECT_EQ(a.analysis_width, q.analysis_width);
  EXPECT_EQ(a.analysis_height, q.analysis_height);
  ASSERT_EQ(a.seconds.size(), q.seconds.size());
  ASSERT_FALSE(q.seconds.empty());
  for (std::size_t i = 0; i < q.seconds.size(); ++i) {
    SCOPED_TRACE(i);
    // The resampling of the square file moves the estimate a little, never by a third.
    EXPECT_GT(q.seconds[i].swing_pct, 0.5);
    EXPECT_NEAR(a.seconds[i].swing_pct, q.seconds[i].swing_pct, 0.1 * q.seconds[i].swing_pct);
  }
}

zo_contracts::analysis::ShakeOptions shake_options() {
  zo_contracts::analysis::ShakeOptions o;
  o.fps = 10;
  return o;
}

// Shake by either of its feeds, its own frame pipe and the shared metadata pass's grey tap (as the
// local run feeds it): the analysis size and every second's swing agree.
TEST(DisplayShape, ShakeByEitherFeedMeasuresTheDisplayedPicture) {
  using zo_contracts::analysis::ShakeResult;
  TempDir dir;
  FfmpegBackend b;
  const auto result = [](const auto& doc) {
    EXPECT_TRUE(doc) << doc.error().to_string();
    return doc ? *doc->data.template get<ShakeResult>() : ShakeResult{};
  };
  const auto own_pipe = [&](const MediaAsset& asset) {
    return result(zo_shake::analysis::analyze(asset, b, shake_options(), "run-1", dir.path / "out" / asset.id));
  };
  const auto shared_pass = [&](const MediaAsset& asset) {
    auto c = zo_shake::analysis::Collector::make(asset, shake_options());
    EXPECT_TRUE(c) << c.error().to_string();
    if (!c) return ShakeResult{};
    const auto tap = c->frame_tap();
    auto pass = zo_media::analysis::paired_video_metadata_with_frames(b, asset, "signalstats", "signalstats", tap);
    EXPECT_TRUE(pass) << pass.error().to_string();
    return result(std::move(*c).finish(asset, b, "run-1", dir.path / "out" / asset.id));
  };
  const struct {
    const char* name;
    std::function<ShakeResult(const MediaAsset&)> run;
  } feeds[] = {{"own pipe", own_pipe}, {"shared pass", shared_pass}};
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const Pair p = make_pair(b, dir.path, s, "shake", kShaken, 2.1);
    for (const auto& feed : feeds) {
      SCOPED_TRACE(feed.name);
      const ShakeResult q = feed.run(p.square), a = feed.run(p.anamorphic);
      EXPECT_EQ(q.analysis_width, 160u);
      EXPECT_EQ(q.analysis_height, 90u);
      expect_same_shake(a, q);
    }
  }
}

// The metadata pass sees the displayed picture: the blur of soft horizontal bars, whose edges are
// measured across the rows, agrees (its stored shape has more rows in the pass's 640 box).
TEST(DisplayShape, TheMetadataPassMeasuresTheDisplayedPicture) {
  TempDir dir;
  FfmpegBackend b;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const Pair p = make_pair(b, dir.path, s, "bars",
                             "color=c=black:size={W}x{H}:rate=10,"
                             "drawbox=x=0:y=ih/6:w=iw:h=ih/10:color=white:t=fill,"
                             "drawbox=x=0:y=ih/2:w=iw:h=ih/7:color=white:t=fill,gblur=sigma={S}",
                             1.0);
    auto blur = [&](const MediaAsset& asset) {
      auto doc = zo_quality::analyze(asset, b, {}, "run-1", dir.path / "out" / asset.id);
      EXPECT_TRUE(doc) << doc.error().to_string();
      double sum = 0;
      std::size_t n = 0;
      if (doc)
        for (const auto& point : doc->data.get<zo_contracts::analysis::QualityResult>()->metrics)
          if (auto it = point.values.find("lavfi.blur"); it != point.values.end()) {
            sum += it->second;
            ++n;
          }
      EXPECT_GT(n, 0u);
      return n ? sum / static_cast<double>(n) : 0.0;
    };
    const double q = blur(p.square), a = blur(p.anamorphic);
    EXPECT_NEAR(a, q, 0.06 * q);
  }
}

// The face boxes of a frame are in pixels of the displayed picture: the tiny detector's faces over
// a white square (32 × 32 of a 640 × 360 frame) have the same box in both files.
TEST(DisplayShape, FaceBoxesAreInPixelsOfTheDisplayedPicture) {
  TempDir root;
  zo_test::faces::install_models(root.path / "models");
  auto engine = zo_person::engine::PersonEngine::open(root.path / "models");
  ASSERT_TRUE(engine) << engine.error().to_string();
  FfmpegBackend b;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const Pair p = make_pair(b, root.path, s, "face",
                             "color=c=black:size={W}x{H}:rate=10,"
                             "drawbox=x=iw/2:y=ih*4/9:w=iw/20:h=ih*4/45:color=white:t=fill",
                             0.5);
    // The union of the boxes found, in the source's pixels, and the source size they are in.
    struct Found {
      float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
      std::uint32_t width = 0, height = 0;
    };
    auto faces = [&](const MediaAsset& asset) {
      Found f;
      const zo_contracts::analysis::PersonOptions options;
      zo_contracts::SampleRequest request;
      request.interval_us = options.interval_us;
      request.max_width = options.max_width;
      request.max_height = options.max_height;
      request.timestamps_us = std::vector<std::int64_t>{0};
      auto frames = b.sample_frames(asset, request, root.path / "frames" / asset.id);
      EXPECT_TRUE(frames) << frames.error().to_string();
      if (!frames) return f;
      EXPECT_EQ(frames->front().width, 640u);
      auto seen = engine->detect(asset, frames->front(), root.path, options, root.path / "faces" / asset.id);
      EXPECT_TRUE(seen) << seen.error().to_string();
      if (!seen) return f;
      EXPECT_FALSE(seen->empty());
      for (const auto& o : *seen) {
        f.left = std::min(f.left, o.bbox[0]);
        f.top = std::min(f.top, o.bbox[1]);
        f.right = std::max(f.right, o.bbox[0] + o.bbox[2]);
        f.bottom = std::max(f.bottom, o.bbox[1] + o.bbox[3]);
        f.width = o.source_width;
        f.height = o.source_height;
      }
      return f;
    };
    const Found q = faces(p.square), a = faces(p.anamorphic);
    EXPECT_EQ(a.width, s.display_width);
    EXPECT_EQ(a.height, s.height);
    EXPECT_EQ(q.width, s.display_width);
    // Within one cell of the finest stride (8 pixels of the frame).
    const float cell = 8.0f * static_cast<float>(s.height) / 360.0f;
    EXPECT_NEAR(a.left, q.left, cell);
    EXPECT_NEAR(a.top, q.top, cell);
    EXPECT_NEAR(a.right, q.right, cell);
    EXPECT_NEAR(a.bottom, q.bottom, cell);
  }
}

// A visual window's frames are fitted by the displayed size (a limit above the stored width lets
// them grow to it) and its context gives that size.
TEST(DisplayShape, AVisualWindowSeesTheDisplayedPicture) {
  TempDir dir;
  FfmpegBackend b;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const Pair p = make_pair(b, dir.path, s, "window", "testsrc2=size={W}x{H}:rate=10", 0.3);
    zo_contracts::visual::VisualOptions options;
    options.max_dimension = s.display_width;
    zo_understanding_agent::visual::FrameTimes times;
    times.times = std::vector<std::int64_t>{0};
    auto frame = [&](const MediaAsset& asset) {
      const auto request = zo_understanding_agent::visual::frame_request(asset, options, times);
      auto frames = b.sample_frames(asset, request, dir.path / "frames" / asset.id);
      EXPECT_TRUE(frames) << frames.error().to_string();
      return frames ? frames->front() : zo_contracts::FrameSample{};
    };
    const auto a = frame(p.anamorphic), q = frame(p.square);
    EXPECT_EQ(a.width, q.width);
    EXPECT_EQ(a.height, q.height);
    EXPECT_EQ(q.width, s.display_width);

    auto context = [&](const MediaAsset& asset, const zo_contracts::FrameSample& sample) {
      auto c = zo_understanding::build_context(asset, "w1", {0, asset.info.duration_us}, {{"f1", sample}}, {}, {});
      EXPECT_TRUE(c) << c.error().to_string();
      return c ? std::pair{c->width, c->height} : std::pair<std::uint32_t, std::uint32_t>{};
    };
    EXPECT_EQ(context(p.anamorphic, a), context(p.square, q));
  }
}

}  // namespace
