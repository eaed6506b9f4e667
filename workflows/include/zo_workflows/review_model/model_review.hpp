#pragma once
// The model layer of a plan review: contact sheets of the judged cuts and the plan as a whole are
// shown to a vision model through a provider worker of its own; what it finds becomes review
// issues of source "model", and the run is summed up in the review's `model_review`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::review_frames {
struct CutFrames;
}

namespace zo_workflows::review_model {

// Judged cuts shown to the model in one call.
inline constexpr std::size_t kCutsPerCall = 8;

// A review prompt: the version from its first line "<!-- version: … -->" and the text after it.
struct Prompt {
  std::string version;
  std::string body;

  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// "prompts/review/<name>" under the resources folder when one is fixed, else under `root`.
// prompt_missing "缺少提示词 prompts/review/<name>" when it cannot be read as UTF-8 text,
// prompt_invalid "提示词 <name> 缺少版本行" without a version line.
zo_contracts::Result<Prompt> load_prompt(const std::filesystem::path& root, std::string_view name);

// The answer schema of a cut call ("cut" required) or of the plan call ("shot", "beat_id",
// "requirement_id" as places).
zo_contracts::json::Value cut_schema();
zo_contracts::json::Value semantic_schema();

// Replaces the review's model issues by the model's findings on the judged `cuts` (groups of
// kCutsPerCall, one contact sheet "sheet-NNN.jpg" per cut in `frames_folder`, removed afterwards)
// and on the plan as a whole, and stores the summary in `review.model_review`. Provider and
// model failures end up in the summary; an error comes back only for a missing or malformed
// prompt, a failure of the run log, or a frames folder that cannot be listed.
zo_contracts::Result<void> model_review(const std::filesystem::path& root, const zo_contracts::Project& project,
                                        const DataRoot& data, const zo_contracts::creative::CreativeScript& script,
                                        const zo_contracts::creative::ScriptFill& fill,
                                        std::optional<std::int64_t> target_duration_us,
                                        const std::vector<review_frames::CutFrames>& cuts,
                                        const std::filesystem::path& frames_folder,
                                        zo_contracts::creative::PlanReview& review,
                                        const zo_observability::RunLog* log);

}  // namespace zo_workflows::review_model
