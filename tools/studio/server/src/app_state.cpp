/*
 * Builds the server's application state and hands out the model-provider process. make opens the
 * editor and then the media files, and stops at the first that fails. provider starts the process
 * on first use and replaces it once closed, while providers_held lists what the slot still keeps;
 * both take the slot's mutex.
 */
#include "zo_studio/app_state.hpp"

#include "zo_basics/data_path.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_studio {

zo_contracts::Result<AppState> AppState::make(const std::filesystem::path& root) { return make(root, KeepAwake()); }

zo_contracts::Result<AppState> AppState::make(const std::filesystem::path& root, KeepAwake awake) {
  std::filesystem::path canonical = ZO_TRY(zo_basics::data_root(root));
  auto editor = zo_editor::project::Editor::make(canonical);
  if (!editor) return std::unexpected(std::move(editor).error());
  (void)editor->sync_name_links();  // links are a convenience: a failure does not stop start-up
  auto files = zo_media::files::MediaFiles::open(root);
  if (!files) return std::unexpected(std::move(files).error());
  // The editor and the provider work from the resolved root, the media files and songs from the
  // path as given, so both forms are kept.
  return AppState{
      .root = std::move(canonical),
      .root_arg = root,
      .editor = std::move(*editor),
      .files = std::move(*files),
      .songs = zo_workflows::bgm::SongTools(root),
      .media = std::make_shared<zo_media::FfmpegBackend>(),
      .awake = std::move(awake),
  };
}

zo_contracts::Result<std::shared_ptr<zo_provider::ProviderProcess>> AppState::provider() const {
  // Held through the start as well, so callers that arrive together wait and share one process
  // instead of starting several.
  std::lock_guard lock(provider_slot->mutex);
  auto& held = provider_slot->process;
  if (!held || held->is_closed()) {
    auto started = zo_provider::ProviderProcess::start(root);
    if (!started) return std::unexpected(std::move(started).error());
    // The previous process ends once its last user lets it go; a closed one is kept for polls.
    if (held) provider_slot->retired = std::move(held);
    // Reached only after a successful start: on failure the closed process stays in the slot and
    // the next call tries again.
    held = std::move(*started);
  }
  return held;
}

std::vector<std::shared_ptr<zo_provider::ProviderProcess>> AppState::providers_held() const {
  std::lock_guard lock(provider_slot->mutex);
  std::vector<std::shared_ptr<zo_provider::ProviderProcess>> out;
  for (const auto& p : {provider_slot->process, provider_slot->retired})
    if (p) out.push_back(p);
  return out;
}

std::filesystem::path AppState::resources() const { return zo_contracts::layout::resources_or(root); }

std::filesystem::path AppState::web_root() const { return resources() / "tools" / "studio" / "web" / "dist"; }

}  // namespace zo_studio
