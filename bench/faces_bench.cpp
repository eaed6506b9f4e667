// The face pipeline on 100 frames of 640 × 360 (JPEG, as the media backend samples them) with the
// tiny stand-in models of the tests (python3-onnx), which have the real models' inputs and outputs
// but almost no arithmetic: the figures show the pipeline's own cost around the models.
//   - faces per second through PersonEngine::detect + zo_person::align + PersonEngine::embed,
//     annotated and aligned files written as in an analysis;
//   - the split of that work: decoding the frames, running the two models, and post-processing
//     (tensor filling, output decoding, suppression, the alignment warp, the normalisation).
// Each frame holds five blue squares that the tiny detector reports as faces (nine each survive
// the suppression, so 45 a frame). In the pipeline figure alignment decodes the face's frame again
// for every face, as it reads the observation's image itself; the split decodes each frame once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "image.hpp"
#include "session.hpp"
#include "zo_basics/ids.hpp"
#include "zo_person/align.hpp"
#include "zo_person/engine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zo_person::engine::PersonEngine;

constexpr int kFrames = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "faces_bench: %s\n", what.c_str());
  std::exit(1);
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
T must(zo_contracts::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  return std::move(*r);
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("zo-faces-bench-" + zo_basics::new_id());
  fs::create_directories(work / "models");
  fs::create_directories(work / "frames");
  sh(fmt::format("'{}' '{}' '{}'", ZO_PYTHON3, ZO_TINY_MODELS, (work / "models").string()));
  // The manifest over the two tiny models, digests by sha256sum.
  auto digest = [&](const char* file) {
    const fs::path out = work / "digest.txt";
    sh(fmt::format("sha256sum '{}' | cut -c1-64 > '{}'", (work / "models" / file).string(), out.string()));
    std::FILE* f = std::fopen(out.c_str(), "r");
    char buf[65] = {};
    if (!f || std::fread(buf, 1, 64, f) != 64) die("cannot read a digest");
    std::fclose(f);
    return std::string(buf, 64);
  };
  {
    const std::string manifest =
        fmt::format(R"({{"models":[{{"name":"yunet","file":"yunet.onnx","sha256":"{}"}},)"
                    R"({{"name":"sface","file":"sface.onnx","sha256":"{}"}}]}})",
                    digest("yunet.onnx"), digest("sface.onnx"));
    std::FILE* f = std::fopen((work / "models/manifest.json").c_str(), "w");
    if (!f) die("cannot write the manifest");
    std::fputs(manifest.c_str(), f);
    std::fclose(f);
  }
  std::string boxes;
  for (int i = 0; i < 5; ++i)
    boxes += fmt::format(",drawbox=x={}:y={}:w=32:h=32:color=blue:t=fill", 40 + 112 * i, 64 + 40 * (i % 3));
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i color=c=black:s=640x360:r=25:d=4{} -frames:v {} -q:v 3 '{}/f-%03d.jpg'",
                 boxes, kFrames, (work / "frames").string()));

  PersonEngine engine = must(PersonEngine::open(work / "models"), "open");
  zo_contracts::MediaAsset asset;
  asset.id = "bench";
  asset.info.width = 1920;
  asset.info.height = 1080;
  std::vector<zo_contracts::FrameSample> frames;
  for (int i = 1; i <= kFrames; ++i) {
    zo_contracts::FrameSample s;
    s.asset_id = "bench";
    s.image_path = (work / "frames" / fmt::format("f-{:03d}.jpg", i)).string();
    frames.push_back(s);
  }
  const zo_contracts::analysis::PersonOptions options;

  // The whole pipeline as the person analysis runs it.
  std::size_t faces = 0;
  auto t0 = Clock::now();
  for (const auto& frame : frames) {
    auto found = must(engine.detect(asset, frame, work, options, work / "out"), "detect");
    for (const auto& face : found) {
      const fs::path aligned = work / "out" / fmt::format("aligned-{}.png", face.id);
      if (auto ok = zo_person::align(face, work, aligned); !ok) die("align: " + ok.error().to_string());
      must(engine.embed(aligned), "embed");
      ++faces;
    }
  }
  const double total = seconds_since(t0);

  // The same work split into its steps.
  double decode = 0, inference = 0, post = 0;
  for (const auto& frame : frames) {
    auto t = Clock::now();
    const auto rgb = must(zo_person::detail::read_image(frame.image_path), "decode");
    decode += seconds_since(t);

    t = Clock::now();
    const std::uint32_t w32 = (rgb.width + 31) / 32 * 32, h32 = (rgb.height + 31) / 32 * 32;
    auto tensor = zo_person::detail::channel_planes(rgb.pixels.data(), rgb.width, rgb.height, w32, h32, true);
    post += seconds_since(t);

    t = Clock::now();
    const std::array<std::int64_t, 4> shape{1, 3, h32, w32};
    auto outputs = must(zo_person::detail::run(engine.detector, shape, tensor), "detector");
    inference += seconds_since(t);

    t = Clock::now();
    std::vector<zo_person::engine::FaceCandidate> candidates;
    for (int s : {8, 16, 32}) {
      std::array<std::span<const float>, 4> lists;
      const char* keys[] = {"cls", "obj", "bbox", "kps"};
      for (std::size_t k = 0; k < 4; ++k)
        lists[k] = must(outputs.floats(outputs.find(fmt::format("{}_{}", keys[k], s))), "output");
      if (!zo_person::engine::decode_stride(s, w32 / s, h32 / s, {lists[0], lists[1], lists[2], lists[3]}, rgb.width,
                                            rgb.height, options.score_threshold, candidates))
        die("decode");
    }
    const auto kept = zo_person::engine::suppress_duplicates(std::move(candidates), options.nms_threshold);
    std::vector<std::vector<float>> face_tensors;
    for (const auto& c : kept) {
      std::array<std::array<double, 2>, 5> points{};
      for (int k = 0; k < 5; ++k) points[k] = {c.landmarks[k][0], c.landmarks[k][1]};
      const auto m = must(zo_person::fit_similarity(points), "fit");
      const auto face = zo_person::warp_face(rgb.pixels, rgb.width, rgb.height, m);
      face_tensors.push_back(zo_person::detail::channel_planes(face.data(), 112, 112, 112, 112, false));
    }
    post += seconds_since(t);

    for (auto& ft : face_tensors) {
      t = Clock::now();
      const std::array<std::int64_t, 4> fshape{1, 3, 112, 112};
      auto out = must(zo_person::detail::run(engine.recognizer, fshape, ft), "recogniser");
      auto values = must(out.floats(out.at(0)), "feature");
      inference += seconds_since(t);
      t = Clock::now();
      must(zo_person::engine::normalize_feature(std::vector<float>(values.begin(), values.end())), "normalise");
      post += seconds_since(t);
    }
  }

  std::printf("faces_bench: %d frames of 640x360, %zu faces\n", kFrames, faces);
  std::printf("  pipeline (detect + align + embed, files written): %.3f s, %.1f faces/s, %.1f frames/s\n", total,
              faces / total, kFrames / total);
  const double split = decode + inference + post;
  std::printf("  split: decode %.3f s (%.0f%%), inference %.3f s (%.0f%%), post-processing %.3f s (%.0f%%)\n", decode,
              100 * decode / split, inference, 100 * inference / split, post, 100 * post / split);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
