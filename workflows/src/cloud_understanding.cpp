/*
 * Answers the five understanding steps with an immediate internal_error, so a caller gets no
 * donors, window result or document from them. The parameters are unnamed because none is read,
 * and no state is touched.
 */
#include "zo_workflows/cloud/understanding.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::client {

using namespace zo_contracts;
namespace describe = zo_understanding_agent::describe;

// The macro holds the return statement itself, so it has to be the whole body.
Result<void> CloudUnderstanding::ready(const visual::VisualOptions&) { ZO_CLOUD_NOT_BUILT; }
Result<std::map<std::string, visual::Donor>> CloudUnderstanding::donors(const zo_editor::project::Editor&,
                                                                       std::string_view,
                                                                       const std::vector<std::string>&) {
  ZO_CLOUD_NOT_BUILT;
}
Result<describe::WindowDone> CloudUnderstanding::window(const zo_media::files::MediaFiles&,
                                                        const describe::WindowRequest&) {
  ZO_CLOUD_NOT_BUILT;
}
Result<analysis::AnalysisDocument> CloudUnderstanding::finish(const describe::FinishRequest&) { ZO_CLOUD_NOT_BUILT; }
Result<void> CloudUnderstanding::settled(const zo_editor::project::Editor&, std::string_view) { ZO_CLOUD_NOT_BUILT; }

}  // namespace zo_workflows::cloud::client
