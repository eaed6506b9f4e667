#pragma once
// The effect report of a planning run: mechanical checks of the delivered candidates and the
// totals of the agent's transcript. Pure: reads nothing and cannot fail.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/project.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_workflows::effect_report {

// Asset id → ascending evidence frame times (µs) of its visual result.
using FrameTimes = std::map<std::string, std::vector<std::int64_t>>;

zo_contracts::json::Value effect_report(const zo_contracts::creative::ScriptFill& fill,
                                        const zo_contracts::creative::PlanCatalog& catalog,
                                        const FrameTimes& frame_times,
                                        const std::vector<zo_contracts::json::Value>& transcript,
                                        std::string_view prompt_version, std::uint64_t elapsed_ms);

// The frame times of every project asset that some candidate of the fill uses, from its visual
// result's evidence (source times); assets whose result cannot be read are left out.
FrameTimes frame_times(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                       const zo_contracts::creative::ScriptFill& fill);

// Writes the report as "effect-report.json" in the plan folder through the plan-file writer and
// as the fields of the event "creative_effect_report"; both best effort, a failure only noted on
// stderr.
void record_effect_report(const std::filesystem::path& plan_folder, const zo_contracts::json::Value& report,
                          const zo_observability::RunLog& log);

}  // namespace zo_workflows::effect_report
