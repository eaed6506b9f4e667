#pragma once
// Confirming a plan into the project's timeline, bringing an earlier plan back, and the copy of the
// timeline each plan keeps in its folder ("applied-timeline.json" as confirmed,
// "current-timeline.json" as the timeline stood while the plan was the active one).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::creative {

// Makes a draft plan the project's timeline: checks the fill against today's footage, keeps the
// outgoing plan's copy of the timeline, writes both timeline files and applies the plan (the
// project's write last: a failure of any of them changes nothing), then the rules review (the rule
// layer of the installed reviewer), records "plan_confirmed". A review that fails after the plan
// was applied does not fail the confirm: it is noted as the plan's `review_error`.
zo_contracts::Result<zo_contracts::Project> confirm_plan(const zo_editor::project::Editor& store,
                                                         const zo_media::FfmpegBackend& backend,
                                                         std::string_view project_id, std::string_view run_id,
                                                         std::uint32_t version);

// Brings a superseded plan back: as a draft, or with its saved timeline as the project's timeline;
// records "plan_restored".
zo_contracts::Result<zo_contracts::Project> restore_plan(const zo_editor::project::Editor& store,
                                                         std::string_view project_id, std::string_view run_id,
                                                         std::uint32_t version, bool with_timeline);

// The plan's saved timeline: "current-timeline.json" beside its script, else
// "applied-timeline.json", each only when it lies in project `project_id`'s own folder
// (zo_basics::project_file) and is a regular file; none without a script path.
std::optional<std::filesystem::path> saved_timeline(const DataRoot& root, std::string_view project_id,
                                                    const zo_contracts::creative::PlanRecord& record);

// Writes the project's timeline to "current-timeline.json" of the last confirmed plan with an
// applied timeline version and gives its run id; none when there is no such plan or anything fails.
std::optional<std::string> mirror_active_timeline(const DataRoot& root, const zo_contracts::Project& project);

}  // namespace zo_workflows::creative
