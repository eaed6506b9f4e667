#pragma once
// The video export: the project's timeline rendered clip by clip through the media backend into
// "exports/<run id>" of the project's artifacts, joined (with the music mixed in when the timeline
// has a music clip) into "video.mp4", described by "manifest.json" and recorded in the project.

#include <cstdint>
#include <string>

#include "zo_contracts/export.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_editor::export_ {

// "clip-0001.mp4" … for the 1-based position, at least four digits.
std::string clip_file_name(std::uint64_t position);

// Checks the timeline (rules, music, clips, frame counts) before anything is made; a stop seen by
// the backend removes the export folder and answers cancelled; any other failure keeps the folder
// as far as it got (the finished clips and their "clips.json").
zo_contracts::Result<zo_contracts::ExportRecord> export_video(const project::Editor& store,
                                                              const zo_contracts::MediaBackend& backend,
                                                              const zo_contracts::MediaLocator& locator,
                                                              zo_contracts::Project project,
                                                              const zo_observability::RunLog& run);

}  // namespace zo_editor::export_
