/*
 * Turns a list of sampled frames into one person analysis document. Each frame goes through the
 * engine's detector, then every face found is aligned into its own PNG under the output folder and
 * embedded from that file. Observations gather in frame order, and the finished document is
 * written to the same folder and returned. A failing step or a stop request ends the run with an
 * error before the document is written, while timings and counts add up on the engine across
 * calls.
 */
#include <chrono>

#include <fmt/format.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/clock.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/sample_times.hpp"
#include "zo_person/align.hpp"
#include "zo_person/person.hpp"

namespace zo_person {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using namespace zo_contracts::analysis;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<void> validate_options(const PersonOptions& options) { return options.validate(); }

Result<AnalysisDocument> analyze_with_progress(engine::PersonEngine& engine, const zo_contracts::MediaAsset& asset,
                                               const std::vector<zo_contracts::FrameSample>& frames,
                                               const fs::path& data_root, const PersonOptions& options,
                                               std::string_view run_id, const fs::path& output,
                                               const Progress& progress, const std::atomic<bool>* stop) {
  // A null flag means the run cannot be stopped.
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_acquire); };
  if (frames.size() > zo_media::kMaxSampleTimes)
    return std::unexpected(ToolError("invalid_analysis", "人物分析采样与阈值无效")
                               .with_details(fmt::format("more than {} frames", zo_media::kMaxSampleTimes)));
  const std::size_t n = frames.size();
  PersonResult result;
  for (std::size_t k = 0; k < n; ++k) {
    // Reports frames finished so far: three frames give 0, 1 and 2 of 3 here, and 3 of 3 after the
    // loop.
    if (progress) progress(k, n);
    if (stopped()) return std::unexpected(zo_media::cancelled());
    auto started = Clock::now();
    std::vector<FaceObservation> faces = ZO_TRY(engine.detect(asset, frames[k], data_root, options, output));
    engine.detect_ms += zo_basics::elapsed_ms(started);
    engine.detected_frames += 1;

    started = Clock::now();
    for (auto& face : faces) {
      // Asked again for each face, so a crowded frame does not delay a stop; PNGs already written
      // stay on disk.
      if (stopped()) return std::unexpected(zo_media::cancelled());
      const fs::path file = output / fmt::format("aligned-{}.png", face.id);
      const std::string file_text = ZO_TRY(path_text(file));
      // Must come before embed, which reads the PNG written here.
      ZO_TRY(align(face, data_root, file));
      face.embedding = ZO_TRY(engine.embed(file));
      face.aligned_path = file_text;
    }
    engine.embed_ms += zo_basics::elapsed_ms(started);
    engine.embedded_faces += faces.size();
    std::move(faces.begin(), faces.end(), std::back_inserter(result.observations));
  }
  if (progress) progress(n, n);

  zo_contracts::json::Value parameters = ZO_TRY(zo_contracts::to_json_value(options));
  // Set before result is moved into the document; it keeps the frames in which no face was found.
  result.samples = frames;
  AnalysisDocument doc =
      zo_basics::make_analysis_document(AnalysisTool::person, &asset, run_id, std::move(parameters), std::move(result));
  // On an equal key the engine's version replaces the one already in the document.
  for (const auto& [key, value] : engine.versions) doc.versions.insert_or_assign(key, value);
  ZO_TRY(write_document(output, doc));
  return doc;
}

Result<void> write_document(const fs::path& folder, const AnalysisDocument& doc) {
  return zo_basics::write_analysis_document(folder, doc);
}

fs::path model_directory(const fs::path& resources_root) { return zo_contracts::layout::models(resources_root); }

}  // namespace zo_person
