#pragma once
// The hand-off of a project's timeline to other editing software: one folder per run holding a
// Premiere folder (the XMEML sequence pointing at the original files, a copy of the music, a usage
// note) and a CapCut folder (every clip cut and rendered to the output format, numbered in playing
// order, the music rendered to the finished length, a usage note), and a manifest. Nothing is
// removed on failure or stop: the folder keeps what was written, the project gets no record.

#include <memory>
#include <string>
#include <string_view>

#include "zo_contracts/handoff.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_editor::handoff {

// A name the hand-off makes up from a text: without the characters that reorder text
// (zo_contracts::text::reorders_text, as the by-name links), its first 60 characters, controls and
// " * / : < > ? \ | as "_", white space and dots trimmed from both ends; `fallback` when nothing is left.
std::string safe_name(std::string_view text, std::string_view fallback);

// Runs the whole hand-off on the caller's thread; every check (timeline, music clip, frame rate,
// frame counts, sources) comes before anything is created, the music file's before any clip is
// rendered. The record is appended to the project last.
zo_contracts::Result<zo_contracts::HandoffRecord> export_handoff(const project::Editor& store,
                                                                 const std::shared_ptr<zo_contracts::MediaBackend>& backend,
                                                                 const std::shared_ptr<zo_contracts::MediaLocator>& locator,
                                                                 const zo_contracts::Project& project,
                                                                 const zo_observability::RunLog& run);

// Appends the record to the stored project's hand-offs (one locked read-change-write); the saved
// project is returned.
zo_contracts::Result<zo_contracts::Project> add_handoff(const project::Editor& store, std::string_view project_id,
                                                        const zo_contracts::HandoffRecord& record);

}  // namespace zo_editor::handoff
