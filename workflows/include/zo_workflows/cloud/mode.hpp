#pragma once
// The user's cloud settings, sign-in and sign-out, the mode switch and the connection check, and
// `apply`, which fills the five service slots with the cloud implementations or clears them.
// Blocking; the switching operations hold one process-wide turn from load to apply, waited for
// within the bounds of a wait for a sync (cloud_unavailable "云端设置正在更改，请稍后再试" past them)
// and no longer than the caller's client stays (cancelled "已停止").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/cloud/settings.hpp"

namespace zo_workflows::cloud::mode {

// One step of the connection check.
struct CheckStep {
  std::string key;
  bool ok = false;
  std::string message;
  std::string code;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const CheckStep&, const CheckStep&) = default;
};
ZO_RECORD(CheckStep, ZO_F(key), ZO_F(ok), ZO_F(message), ZO_F(code), ZO_F(elapsed_ms))

// ZORVANE_CONFIG_DIR, else $HOME/.config/zorvane; without either a clear error.
zo_contracts::Result<std::filesystem::path> config_dir();

CloudSettings load_settings();
zo_contracts::Result<void> save_settings(const CloudSettings& settings);
Edition edition(const std::filesystem::path& resources);
std::optional<client::CloudClient> client(const std::filesystem::path& resources, const CloudSettings& settings);
CloudStatus status(const std::filesystem::path& resources, const CloudSettings& settings);
void apply(const std::filesystem::path& resources, const CloudSettings& settings);
zo_contracts::Result<std::vector<CheckStep>> check(const std::filesystem::path& resources);
zo_contracts::Result<CloudStatus> choose(const std::filesystem::path& resources, Mode mode);
zo_contracts::Result<CloudStatus> sign_in(const std::filesystem::path& resources, std::optional<std::string_view> url,
                                          std::string_view token);
// A sign-out first ends every sign-in still asking the service (which then fails as a retired
// client's call does), so that it never waits for a slow "/v1/me".
zo_contracts::Result<CloudStatus> sign_out(const std::filesystem::path& resources);

}  // namespace zo_workflows::cloud::mode
