/*
 * Keeps the progress of a planning run that failed, so that a later run with the same needs can go
 * on from it. save_partial writes one state file into the run's plan folder, and the two load
 * functions look through those folders for the newest match. A match needs the same brief key and
 * the same visual runs as when the state was saved. States with a script go to load_resumed, which
 * checks script and fills again against the current catalog; states with only a draft go to
 * load_partial. Both hand back the file's path, which remove_partial can take once the state is no
 * longer needed.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/script_ext.hpp"
#include "zo_workflows/resume.hpp"

namespace zo_workflows::resume {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::BeatCandidate;
using zo_contracts::creative::BeatFill;
using zo_contracts::creative::CreativeBrief;
using zo_contracts::creative::PlanCatalog;

namespace {

// A saved state stays far below this; a larger file is not read.
constexpr std::uintmax_t kPartialMaxBytes = 64u << 20;
// Plan folders looked at per project; past it the rest are not read.
constexpr std::size_t kMaxPlanFolders = 10000;

struct Found {
  Saved saved;
  fs::path path;
};

// The newest saved state in the project's plan folders that matches the key and the visual runs
// and that `wanted` accepts; the first one listed wins on equal stamps. Nothing on any failure.
template <class Wanted>
std::optional<Found> newest(const DataRoot& root, std::string_view project_id, std::string_view key,
                            const std::map<std::string, std::string>& runs, Wanted wanted) {
  auto plans = root.artifact_dir(project_id, "plans");
  if (!plans) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*plans, ec);
  if (ec) return std::nullopt;
  std::optional<Found> best;
  std::size_t seen = 0;
  // Each directory entry counts towards the limit, including folders that hold no saved state.
  for (; it != fs::directory_iterator() && seen < kMaxPlanFolders; it.increment(ec), ++seen) {
    if (ec) break;
    fs::path file = it->path() / std::string(kPartialFile);
    auto bytes = zo_basics::read_regular(file, kPartialMaxBytes);
    if (!bytes) continue;
    auto saved = zo_contracts::from_json<Saved>(*bytes);
    // The maps of visual runs must be equal as a whole: one asset added, removed or given another
    // visual run makes the state unusable, since its script was planned on different material.
    if (!saved || saved->version != 1 || saved->brief_key != key || saved->visual_runs != runs || !wanted(*saved))
      continue;
    if (!best || saved->saved_at_ms > best->saved.saved_at_ms) best = Found{std::move(*saved), std::move(file)};
  }
  return best;
}

// Of the kept fills, beat by beat, those whose recommended candidates repeat no footage that an
// earlier beat, or an earlier candidate of the same beat, recommends; a clash drops the whole beat.
std::vector<BeatFill> without_repeated_footage(const zo_contracts::creative::CreativeScript& script,
                                               const std::vector<BeatFill>& kept, const PlanCatalog& catalog) {
  const auto steps = zo_creative_tools::steps_apply(script);
  // These pointers lead into the caller's kept fills, so that vector must stay unchanged while the
  // loop runs.
  std::vector<const BeatCandidate*> accepted;
  std::vector<BeatFill> out;
  for (const auto& beat : script.beats) {
    std::vector<const BeatFill*> fills;
    std::vector<const BeatCandidate*> candidates;
    bool clash = false;
    for (const auto& fill : kept) {
      if (fill.beat_id != beat.id) continue;
      fills.push_back(&fill);
      const BeatCandidate* c = zo_creative_tools::BeatFillExt::recommended_candidate(fill);
      // A fill without a recommended candidate uses no footage and cannot clash; it stays with its
      // beat.
      if (!c || clash) continue;
      const bool photo = zo_creative_tools::PlanCatalogExt::asset_kind(catalog, c->asset_id) ==
                         zo_contracts::MediaKind::image;
      auto overlaps = [&](const BeatCandidate* other) {
        return zo_creative_tools::overlaps(*c, *other, photo, steps.apply, steps.step_us);
      };
      if (std::any_of(accepted.begin(), accepted.end(), overlaps) ||
          std::any_of(candidates.begin(), candidates.end(), overlaps)) {
        clash = true;
        continue;
      }
      candidates.push_back(c);
    }
    if (clash) continue;
    // Only beats that are kept claim their footage. If beat 2 clashes with beat 1, and beat 3
    // overlaps only beat 2, then beat 2 is dropped and beat 3 stays.
    accepted.insert(accepted.end(), candidates.begin(), candidates.end());
    for (const BeatFill* f : fills) out.push_back(*f);
  }
  return out;
}

}  // namespace

// save_partial stores this text, so the key passed to the load functions has to be built the same
// way or no state will match. When no resume key can be made, the text "null" takes its place.
std::string brief_key(const CreativeBrief& brief) {
  if (auto key = zo_contracts::creative::resume_key(brief)) return std::move(*key);
  return "null";
}

// If an asset id occurs twice, emplace keeps the run of the first one.
std::map<std::string, std::string> visual_runs(const PlanCatalog& catalog) {
  std::map<std::string, std::string> runs;
  for (const auto& asset : catalog.assets) runs.emplace(asset.asset_id, asset.visual_run_id);
  return runs;
}

// An edited script, a request to start from scratch or feedback with real text each rule out
// resuming, because the old state would not reflect them. Feedback that is missing or has no text
// does not.
bool may_resume(const CreativeBrief& brief, bool has_edited_script) {
  if (has_edited_script || brief.from_scratch) return false;
  return !zo_contracts::text::has_text(brief.feedback);
}

Result<void> write_partial(const fs::path& target, const Saved& saved) { return plans::write_json_file(target, saved); }

Result<bool> save_partial(const DataRoot& root, std::string_view project_id, std::string_view run_id,
                          const CreativeBrief& brief, const std::map<std::string, std::string>& runs,
                          std::string_view failure, const zo_creative_agent::AgentProgress& last) {
  // False means there was nothing worth saving and is not an error; it is returned before a plan
  // folder is asked for.
  if (!last.script && !last.draft) return false;
  fs::path folder = ZO_TRY(plans::plan_folder(root, project_id, run_id));
  Saved saved;
  saved.version = 1;
  saved.run_id = std::string(run_id);
  saved.saved_at_ms = zo_basics::now_ms();
  saved.brief_key = brief_key(brief);
  saved.visual_runs = runs;
  saved.failure = std::string(failure);
  saved.script = last.script;
  saved.fills = last.fills;
  saved.draft = last.draft;
  ZO_TRY(write_partial(folder / std::string(kPartialFile), saved));
  return true;
}

std::optional<Resumed> load_resumed(const DataRoot& root, std::string_view project_id, std::string_view key,
                                    const std::map<std::string, std::string>& runs, const PlanCatalog& catalog,
                                    const CreativeBrief& brief) {
  // Only the newest state with a script is tried. If it fails the checks below, the result is
  // empty and older states are not looked at.
  auto found = newest(root, project_id, key, runs, [](const Saved& s) { return s.script.has_value(); });
  if (!found) return std::nullopt;
  const auto& script = *found->saved.script;
  // A v2 brief needs both the cut plan and the story, so a script lacking either cannot be
  // continued.
  if (brief.planner == zo_contracts::creative::PlannerVersion::v2 && (!script.cut_plan || !script.story))
    return std::nullopt;
  if (!zo_creative_tools::CreativeScriptExt::validate(script, catalog, brief)) return std::nullopt;
  // Fills that no longer hold are dropped first, so an invalid one cannot claim footage and push
  // out a valid beat in the next step.
  auto kept = zo_creative_tools::keep_valid_fills(found->saved.fills, {}, script, catalog);
  auto fills = without_repeated_footage(script, kept, catalog);
  return Resumed{std::move(*found->saved.script), std::move(fills), std::move(found->path)};
}

std::optional<PartialDraft> load_partial(const DataRoot& root, std::string_view project_id, std::string_view key,
                                         const std::map<std::string, std::string>& runs) {
  // A state that has a script is passed over here even if it also carries a draft; it belongs to
  // load_resumed.
  auto found = newest(root, project_id, key, runs,
                      [](const Saved& s) { return !s.script.has_value() && s.draft.has_value(); });
  if (!found) return std::nullopt;
  return PartialDraft{std::move(*found->saved.draft), std::move(found->path)};
}

ToolError saved_failure(const ToolError& agent_error, const Saved& saved) {
  std::string note =
      saved.script
          ? fmt::format("已保存已通过的脚本和 {} 个镜头位，需求不变时再次生成会接着做；要从头开始请勾选“从头重新规划”",
                        saved.fills.size())
          : std::string("脚本一直没有通过，已保存最后一次提交的脚本草稿和没解决的问题，需求不变时再次生成会让助手从它接着改；"
                        "要从头开始请勾选“从头重新规划”");
  ToolError out(agent_error.code, fmt::format("{}（{}）", agent_error.message, note));
  // The new error starts with only a code and a message, so the agent's details have to be carried
  // over by hand.
  if (agent_error.details) out = std::move(out).with_details(*agent_error.details);
  return out;
}

void remove_partial(const fs::path& path) {
  std::error_code ec;
  // The error code is dropped: a file that is already gone or cannot be deleted does not disturb
  // the caller.
  fs::remove(path, ec);
}

}  // namespace zo_workflows::resume
