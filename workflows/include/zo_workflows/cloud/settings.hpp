#pragma once
// The cloud mode, the user's cloud settings ("cloud.json"), the deployment's edition
// ("config/cloud.json") and the connection status the studio reports.

#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_workflows::cloud::mode {

// dev: everything on this machine; cloud: the service slots hold the cloud implementations.
enum class Mode { dev, cloud };
ZO_ENUM(Mode, "dev", "cloud")

// Every key optional. Holds the sign-in token: never log it; its file is the owner's only.
struct CloudSettings {
  Mode mode = Mode::dev;
  std::string url{};    // empty: the edition's address
  std::string token{};  // empty: not signed in
  std::string user_id{};
  std::string user_name{};

  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};
ZO_RECORD(CloudSettings, ZO_F(mode).def(), ZO_F(url).def(), ZO_F(token).def(), ZO_F(user_id).def(),
          ZO_F(user_name).def())

// Only read.
struct Edition {
  std::string url{};  // the cloud service used when the settings name none
  bool hosted_only = false;

  friend bool operator==(const Edition&, const Edition&) = default;
};
ZO_RECORD(Edition, ZO_F(url).def(), ZO_F(hosted_only).def())

// Only written; carries no token.
struct CloudStatus {
  Mode mode = Mode::dev;
  bool hosted_only = false;
  std::string url{};
  bool signed_in = false;
  std::string user_id{};
  std::string user_name{};

  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};
ZO_RECORD(CloudStatus, ZO_F(mode), ZO_F(hosted_only), ZO_F(url), ZO_F(signed_in), ZO_F(user_id), ZO_F(user_name))

}  // namespace zo_workflows::cloud::mode
