#pragma once
// What an earlier process left half done in the data root, removed at start-up.

#include <filesystem>
#include <optional>
#include <vector>

namespace zo_editor::project {
class Editor;
}

namespace zo_studio {

// Start-up, before serving: removes what an atomic write killed midway left in the project folders
// ("<tasks>/<id>/" of the store), the inbox folders ("<inbox>/<id>/"), the plan folders
// ("<artifacts>/<id>/plans/<run>/") and, given the runs folder, the run folders ("<runs>/<run>/"):
// regular files named exactly as zo_basics::is_atomic_temporary says, directly in such a folder,
// and in plan folders also the form earlier versions used there (".<name>.<pid>.<counter>.tmp").
// The cloud sync's temporaries (zo_workflows::cloud::sync::is_sync_temporary) go too, in the project
// folders and in every folder up to eight levels below "<artifacts>/<id>/".
// A run folder left empty (a run refused before its record was saved) is removed. Nothing else is
// touched, links are not followed. Each file removed, or that cannot be removed, is named on
// stderr; returns the files removed.
std::vector<std::filesystem::path> sweep_project_temporaries(const zo_editor::project::Editor& store,
                                                             const std::optional<std::filesystem::path>& runs = {});

}  // namespace zo_studio
