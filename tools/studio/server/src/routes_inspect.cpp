// The inspection route: an import and the analysis of what it imported, as one run.
#include "answer.hpp"
#include "zo_contracts/analysis/status.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"
#include "zo_workflows/inspect.hpp"

namespace zo_studio {

void inspect_media(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::analysis::InspectionRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  RunJob job = job_of([state, id, request = std::move(*body)](const zo_observability::RunLog& log) mutable {
    zo_media::FfmpegBackend media;  // the run's own backend; nothing stops it
    return zo_workflows::inspect::inspect(state.editor, media, id, std::move(request), log);
  });
  reply(answer(start_project_run(state, id, "inspect_media", std::move(job))));
}

}  // namespace zo_studio
