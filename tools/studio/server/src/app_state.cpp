#include "zo_studio/app_state.hpp"

#include "zo_contracts/layout.hpp"

namespace zo_studio {

zo_contracts::Result<AppState> AppState::make(const std::filesystem::path& root) { return make(root, KeepAwake()); }

zo_contracts::Result<AppState> AppState::make(const std::filesystem::path& root, KeepAwake awake) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  AppState state;
  state.root = std::move(canonical);
  state.root_arg = root;
  state.awake = std::move(awake);
  return state;
}

std::filesystem::path AppState::resources() const { return zo_contracts::layout::resources_or(root); }

std::filesystem::path AppState::web_root() const { return resources() / "tools" / "studio" / "web" / "dist"; }

}  // namespace zo_studio
