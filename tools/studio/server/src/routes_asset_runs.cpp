// The asset routes that start background runs: import, frame sampling and proxies.
#include "answer.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"
#include "zo_studio/stop_flags.hpp"
#include "zo_workflows/import.hpp"
#include "zo_workflows/sampling.hpp"

namespace zo_studio {

namespace {

// Replies with the outcome of the start alone, the run's record or the error that refused it. What
// the job itself yields later is not part of this answer.
void start(const AppState& state, const std::string& project_id, std::string operation, RunJob job,
           const Reply& reply) {
  reply(answer(start_project_run(state, project_id, std::move(operation), std::move(job))));
}

}  // namespace

void import_media(Request req, AppState state, Reply reply) {
  // The body is parsed before anything is started, so a body that does not fit is answered with
  // its error and leaves no run behind.
  auto body = json_body_as<zo_contracts::ImportRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  // The job keeps its own copies of the state and the id, since it may outlive this call. It moves
  // the request out when it runs, hence the mutable lambda, so it can do its work only once.
  start(state, id, "import",
        job_of([state, id, request = std::move(*body)](const zo_observability::RunLog& log) mutable {
          // The run's own backend: a stop ends the walk of its folders, the wait between two files
          // and the child reading a file.
          zo_media::FfmpegBackend media;
          // Registered under the run's id before the import begins, so that a stop of that run
          // reaches this backend. Declared after media, it is destroyed first and never outlasts
          // the backend whose flag it was given.
          StopRegistration registered(state.stops, log.run_id(), media.stop());
          return zo_workflows::import_media(state.editor, media, id, std::move(request), log, media.stop().get());
        }),
        reply);
}

void sample_asset(Request req, AppState state, Reply reply) {
  // The asset id is checked before the body is read, so with both wrong the client gets the id's
  // error.
  if (auto bad = zo_basics::check_plain_id(req.param("asset")); !bad) return reply(error_response(std::move(bad).error()));
  auto body = json_body_as<zo_contracts::SampleRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  start(state, id, "sample_frames",
        job_of([state, id, asset = req.param("asset"), request = std::move(*body)](const zo_observability::RunLog& log) {
          // Works on the backend held by the state, not on one of its own as the import does, and
          // registers no stop.
          return zo_workflows::sample_asset(state.editor, *state.media, id, asset, request, log);
        }),
        reply);
}

// No body is read here: the plain id check is the one refusal before the start.
void proxy_asset(Request req, AppState state, Reply reply) {
  if (auto bad = zo_basics::check_plain_id(req.param("asset")); !bad) return reply(error_response(std::move(bad).error()));
  std::string id = req.param("id");
  start(state, id, "create_proxy",
        job_of([state, id, asset = req.param("asset")](const zo_observability::RunLog& log) {
          return zo_workflows::proxy_asset(state.editor, *state.media, id, asset, log);
        }),
        reply);
}

}  // namespace zo_studio
