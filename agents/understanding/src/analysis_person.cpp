/*
 * Produces one asset's person document: it chooses sample times from the temporal result, extracts
 * those frames, runs the face engine over them and writes the outcome. Frames go to a directory of
 * their own, apart from the result folder, and a stop during extraction or detection removes that
 * directory before the error is passed up. Image paths are turned into artifact references before
 * anything is saved, so the sample list and the document agree.
 */
#include <algorithm>

#include <fmt/format.h>

#include "analysis_steps.hpp"
#include "zo_basics/clock.hpp"
#include "zo_contracts/analysis/person.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/sample_times.hpp"
#include "zo_person/person.hpp"
#include "zo_understanding_agent/analysis_person.hpp"

namespace zo_understanding_agent::analysis {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using detail::Clock;
using zo_contracts::MediaAsset;
using zo_contracts::Result;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::PersonResult;
using zo_contracts::analysis::TemporalResult;

namespace {

// `result`, after removing `folder` (this run's own) when it is a stop.
template <class T>
Result<T> removed_on_stop(Result<T> result, const fs::path& folder) {
  // Only a stop clears the folder; after other errors its files stay. A failed removal is ignored
  // so that the caller still receives the stop.
  if (!result && result.error().code == "cancelled") {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return result;
}

}  // namespace

// Merges a regular grid with each shot's representative time, sorted and without duplicates. With
// an interval of 1000000, a duration of 2500000, the last change at 1800000 and one representative
// at 900000, the grid 0, 1000000, 2000000 loses its last entry and the result is 0, 900000,
// 1000000.
std::vector<std::int64_t> person_sample_times(const MediaAsset& asset, const TemporalResult& temporal,
                                              std::int64_t interval_us) {
  std::vector<std::int64_t> times;
  // An image gets the single time 0. For other kinds, an interval of zero or less gives no grid,
  // leaving just the shot times.
  if (asset.info.kind == zo_contracts::MediaKind::image) {
    times.push_back(0);
  } else if (interval_us > 0) {
    // One time past what a sampling accepts is enough for it to refuse the request.
    for (std::int64_t t = 0; t < asset.info.duration_us && times.size() <= zo_media::kMaxSampleTimes;
         t = zo_contracts::saturating_add(t, interval_us)) {
      times.push_back(t);
      if (t == std::numeric_limits<std::int64_t>::max()) break;
    }
    if (!temporal.changes.empty()) {
      // Taking the back element as the latest change relies on the changes being in time order. A
      // grid time equal to it is kept.
      const std::int64_t last = temporal.changes.back().source_time_us;
      std::erase_if(times, [&](std::int64_t t) { return t > last; });
    }
  }
  // Added after the trim, so a representative later than the last change survives.
  for (const auto& shot : temporal.shots) times.push_back(shot.representative_time_us);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

Result<AnalysisDocument> analyze_person(const PersonContext& c, zo_person::engine::PersonEngine& engine,
                                        const MediaAsset& asset, const TemporalResult& temporal,
                                        const zo_contracts::analysis::PersonOptions& options, const fs::path& folder) {
  // Bad options end the step here, before the frames directory is requested.
  ZO_TRY(zo_person::validate_options(options));
  zo_contracts::SampleRequest request;
  request.interval_us = options.interval_us;
  request.start_us = 0;
  request.end_us = std::nullopt;
  request.max_width = options.max_width;
  request.max_height = options.max_height;
  request.timestamps_us = person_sample_times(asset, temporal, options.interval_us);
  // The tolerance is the interval plus a tenth, so 1000000 gives 1100000; the saturating sum keeps
  // a huge interval from overflowing.
  request.keyframe_tolerance_us = zo_contracts::saturating_add(options.interval_us, options.interval_us / 10);

  const fs::path frames_dir =
      ZO_TRY(c.files.artifact_dir(c.project_id, fmt::format("frames/{}/{}", asset.id, c.log.run_id())));
  ZO_TRY(c.log.step_active("person", fmt::format("{} · 抽取画面", asset.name), std::nullopt));

  auto sampling_started = Clock::now();
  std::vector<zo_contracts::FrameSample> samples =
      ZO_TRY(removed_on_stop(c.backend.sample_frames(asset, request, frames_dir), frames_dir));
  // Frames that decode to the same moment one after another are searched once.
  samples.erase(std::unique(samples.begin(), samples.end(),
                            [](const auto& a, const auto& b) { return a.source_time_us == b.source_time_us; }),
                samples.end());
  const std::uint64_t sampling_ms = zo_basics::elapsed_ms(sampling_started);

  // The engine outlives one asset, so its counters are cleared here to make the timing entry below
  // cover this asset alone.
  engine.detect_ms = 0;
  engine.embed_ms = 0;
  engine.detected_frames = 0;
  engine.embedded_faces = 0;
  // Progress at most every 0.3 s, always for the last frame; the first call always reports.
  Clock::time_point last_report = Clock::now() - std::chrono::seconds(1);
  auto progress = [&](std::size_t done, std::size_t total) {
    const auto now = Clock::now();
    if (done != total && now - last_report < std::chrono::milliseconds(300)) return;
    last_report = now;
    // An empty total counts as finished, which also avoids dividing by zero.
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    (void)c.log.step_active("person", fmt::format("{} · 检测人脸 {}/{}", asset.name, done, total), fraction);
  };
  auto analysis_started = Clock::now();
  // A stop here removes the frames directory; the result folder is left to the caller, which
  // deletes it on the same error code.
  AnalysisDocument document = ZO_TRY(removed_on_stop(
      zo_person::analyze_with_progress(engine, asset, samples, c.files.root(), options, c.log.run_id(), folder,
                                       progress, c.stop),
      frames_dir));

  json::Value timing = json::object_of({{"phase", "local"},
                                        {"tool", "person_detail"},
                                        {"asset_id", asset.id},
                                        {"asset", asset.name},
                                        {"sampling_ms", sampling_ms},
                                        {"analysis_ms", zo_basics::elapsed_ms(analysis_started)},
                                        {"detect_ms", engine.detect_ms},
                                        {"embed_ms", engine.embed_ms},
                                        {"frames", engine.detected_frames},
                                        {"faces", engine.embedded_faces}});
  ZO_TRY(c.log.timing(std::move(timing)));

  if (auto* result = std::get_if<PersonResult>(&document.data.result)) {
    // From here on the paths are references, so this must follow the analysis and precede both
    // writes below.
    for (auto& sample : result->samples) sample.image_path = ZO_TRY(c.files.artifact_reference(sample.image_path));
    for (auto& face : result->observations) {
      face.image_path = ZO_TRY(c.files.artifact_reference(face.image_path));
      if (face.aligned_path) face.aligned_path = ZO_TRY(c.files.artifact_reference(*face.aligned_path));
      if (face.annotated_path) face.annotated_path = ZO_TRY(c.files.artifact_reference(*face.annotated_path));
    }
    ZO_TRY(c.files.save_samples(frames_dir, result->samples));
  }
  ZO_TRY(zo_person::write_document(folder, document));
  return document;
}

}  // namespace zo_understanding_agent::analysis
