#pragma once
// Derived media of one asset: sampled frames and the playback proxy. Every run writes into files
// named by the asset and the run id, so nothing earlier is overwritten; the asset keeps only the
// latest samples and proxy.

#include <string_view>
#include <vector>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_workflows {

// Frames into "<artifacts>/<project>/frames/<asset>/<run>/" with their "samples.json"; the samples,
// image paths as artifact references, become the asset's `samples`. The request goes to the backend
// untouched. An asset gone from the project by the time the record is written gives asset_not_found
// and leaves the frames on disk. Both read the source only while it is the file the asset recorded,
// before and after the backend's pass (zo_contracts::after_reading): a source changed or failing
// meanwhile fails the run named, and nothing is recorded (a proxy's file is removed).
zo_contracts::Result<std::vector<zo_contracts::FrameSample>> sample_asset(
    const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend, std::string_view project_id,
    std::string_view asset_id, const zo_contracts::SampleRequest& request, const zo_observability::RunLog& log);

// The proxy "<artifacts>/<project>/proxies/<asset>-<run>.mp4" (".png" for an image asset) becomes the
// asset's `proxy`, its path the artifact reference of that file whatever the backend reported.
zo_contracts::Result<zo_contracts::ProxyReference> proxy_asset(const zo_editor::project::Editor& store,
                                                               const zo_contracts::MediaBackend& backend,
                                                               std::string_view project_id,
                                                               std::string_view asset_id,
                                                               const zo_observability::RunLog& log);

}  // namespace zo_workflows
