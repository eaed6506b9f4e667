#pragma once
// The cloud window describer: readiness, donors, window descriptions and the visual result of an
// asset come from the service while the local analysis still cuts windows and samples frames.

#include "zo_understanding_agent/describe.hpp"
#include "zo_workflows/cloud/client.hpp"

namespace zo_workflows::cloud::client {

class CloudUnderstanding final : public zo_understanding_agent::describe::RemoteUnderstanding {
 public:
  explicit CloudUnderstanding(CloudClient client) : client_(std::move(client)) {}

  zo_contracts::Result<void> ready(const zo_contracts::visual::VisualOptions& options) override;
  zo_contracts::Result<std::map<std::string, zo_contracts::visual::Donor>> donors(
      const zo_editor::project::Editor& editor, std::string_view project_id,
      const std::vector<std::string>& asset_ids) override;
  zo_contracts::Result<zo_understanding_agent::describe::WindowDone> window(
      const zo_media::files::MediaFiles& files, const zo_understanding_agent::describe::WindowRequest& request) override;
  zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> finish(
      const zo_understanding_agent::describe::FinishRequest& request) override;
  zo_contracts::Result<void> settled(const zo_editor::project::Editor& editor, std::string_view project_id) override;

 private:
  CloudClient client_;
};

}  // namespace zo_workflows::cloud::client
