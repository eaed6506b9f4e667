#pragma once
// The trip overview computed on this machine: the planning catalog of every asset and the assets'
// capture times, by shooting day and session. Writes nothing.

#include <string_view>

#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_workflows::creative {

// The store's refusal when the project does not load, the media-files error when the data root is
// unusable; otherwise the overview.
zo_contracts::Result<zo_contracts::overview::TripOverview> trip_overview(const zo_editor::project::Editor& store,
                                                                        const zo_media::FfmpegBackend& backend,
                                                                        std::string_view project_id);

}  // namespace zo_workflows::creative
