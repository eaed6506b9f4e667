#pragma once
// Resumable planning progress: a planning run that ends without a plan ("agent_incomplete",
// "agent_invalid_plan") keeps what it reached in "partial.json" of its plan folder; a later run of
// the same project with the same brief key and the same visual runs takes it up.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::resume {

// The file name of saved progress in a plan folder.
inline constexpr std::string_view kPartialFile = "partial.json";

// "partial.json": all nine keys written, in this order; a missing "script"/"draft" reads as absent,
// a missing "fills" as an empty list.
struct Saved {
  std::uint32_t version = 1;  // only 1 is ever taken up
  std::string run_id;
  std::uint64_t saved_at_ms = 0;  // wall clock, ms since the epoch
  std::string brief_key;
  std::map<std::string, std::string> visual_runs;  // asset id -> visual understanding run id
  std::string failure;                             // "agent_incomplete" or "agent_invalid_plan"
  std::optional<zo_contracts::creative::CreativeScript> script;  // the accepted script
  std::vector<zo_contracts::creative::BeatFill> fills;           // the fills accepted so far
  std::optional<zo_creative_agent::ScriptDraft> draft;           // the last refused submission

  friend bool operator==(const Saved&, const Saved&) = default;
};
ZO_RECORD(Saved, ZO_F(version), ZO_F(run_id), ZO_F(saved_at_ms), ZO_F(brief_key), ZO_F(visual_runs), ZO_F(failure),
          ZO_F(script), ZO_F(fills).def(), ZO_F(draft))

// The brief's JSON value without "previous_plan", "requirements", "from_scratch", "feedback" and
// "skip_understanding", compact with keys in byte order ("null" when the brief cannot be written).
std::string brief_key(const zo_contracts::creative::CreativeBrief& brief);

// Asset id -> visual run id for every asset of the planning catalog.
std::map<std::string, std::string> visual_runs(const zo_contracts::creative::PlanCatalog& catalog);

// Whether a run may look for saved progress at all: no edited script, not `from_scratch`, and no
// feedback beyond white space.
bool may_resume(const zo_contracts::creative::CreativeBrief& brief, bool has_edited_script);

// Saved progress through the plan-file writer.
zo_contracts::Result<void> write_partial(const std::filesystem::path& target, const Saved& saved);

// Writes "partial.json" into the run's plan folder: true when written, false (disk untouched) when
// `last` holds neither an accepted script nor a draft; the folder's or the write's error otherwise.
zo_contracts::Result<bool> save_partial(const DataRoot& root, std::string_view project_id, std::string_view run_id,
                                        const zo_contracts::creative::CreativeBrief& brief,
                                        const std::map<std::string, std::string>& visual_runs,
                                        std::string_view failure, const zo_creative_agent::AgentProgress& last);

// Saved progress taken up with its accepted script: the script, the fills still usable for it, and
// the file they came from.
struct Resumed {
  zo_contracts::creative::CreativeScript script;
  std::vector<zo_contracts::creative::BeatFill> fills;
  std::filesystem::path path;
};

// The newest matching saved state with a script, when its script still passes the checks for this
// catalog and brief (under the second generation it needs a cut plan and a story); its fills kept
// beat by beat unless a recommended candidate repeats footage of an earlier one. Never fails.
std::optional<Resumed> load_resumed(const DataRoot& root, std::string_view project_id, std::string_view brief_key,
                                    const std::map<std::string, std::string>& visual_runs,
                                    const zo_contracts::creative::PlanCatalog& catalog,
                                    const zo_contracts::creative::CreativeBrief& brief);

// Saved progress taken up as a refused draft.
struct PartialDraft {
  zo_creative_agent::ScriptDraft draft;
  std::filesystem::path path;
};

// The newest matching saved state without a script that keeps a draft. Never fails.
std::optional<PartialDraft> load_partial(const DataRoot& root, std::string_view project_id, std::string_view brief_key,
                                         const std::map<std::string, std::string>& visual_runs);

// The error a run ends with after saving `saved`: the agent's code and details, the message
// "{agent message}（{note}）" whose note says what was kept.
zo_contracts::ToolError saved_failure(const zo_contracts::ToolError& agent_error, const Saved& saved);

// Removes a taken-up "partial.json"; a failure (also a file already gone) is ignored.
void remove_partial(const std::filesystem::path& path);

}  // namespace zo_workflows::resume
