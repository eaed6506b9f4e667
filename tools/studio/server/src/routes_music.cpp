// The music routes.
#include "zo_studio/routes_music.hpp"

#include "answer.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/runs.hpp"
#include "zo_studio/stop_flags.hpp"
#include "zo_workflows/bgm/songs.hpp"

namespace zo_studio {

namespace {

// A song import's answer names a failed cue analysis; every other result is its record's JSON.
zo_contracts::Result<zo_contracts::json::Value> song_answer(const zo_workflows::bgm::ImportedSong& imported) {
  // Overload resolution prefers this plain function to the template below for an ImportedSong, so
  // an import keeps its own JSON form without a cast or tag at the call site.
  return zo_workflows::bgm::imported_song_value(imported);
}
template <class T>
zo_contracts::Result<zo_contracts::json::Value> song_answer(const T& record) {
  // Taken for the analysis result, which needs no extra handling.
  return zo_contracts::to_json_value(record);
}

// Starts a music run once the project is shown to exist. The job holds a stop flag registered
// under the run id while its call runs.
template <class F>
void start_music_run(const AppState& state, const std::string& project_id, std::string operation, F call,
                     const Reply& reply) {
  // The loaded project is dropped and only its error is used: an unknown id is answered directly,
  // with no run started.
  if (auto project = state.editor.load_shared(project_id); !project)
    return reply(error_response(std::move(project).error()));
  RunJob job = [state, call = std::move(call)](
                   const zo_observability::RunLog& log) mutable -> zo_contracts::Result<zo_contracts::json::Value> {
    // The flag is declared before its registration, so it is destroyed after it. The call gets a
    // raw pointer to the same flag that a stop request finds by run id, valid until this job
    // returns.
    StopFlag flag = new_stop_flag();
    StopRegistration registration(state.stops, log.run_id(), flag);
    auto r = call(state, log, flag.get());
    if (!r) return std::unexpected(std::move(r).error());
    return song_answer(*r);
  };
  reply(answer(start_run(state, project_id, std::move(operation), std::move(job))));
}

}  // namespace

void import_bgm(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::bgm::ImportBgmRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  start_music_run(
      state, id, "import_bgm",
      [id, request = std::move(*body)](const AppState& s, const zo_observability::RunLog& log,
                                       const std::atomic<bool>* stop) mutable {
        // The request is moved into the call, which is why this lambda and the job around it are
        // mutable; the job can be called only once with its request intact.
        return zo_workflows::bgm::import_bgm(s.editor, s.songs, id, std::move(request), log, stop);
      },
      reply);
}

void analyze_bgm(Request req, AppState state, Reply reply) {
  std::string id = req.param("id");
  start_music_run(
      state, id, "analyze_bgm",
      [id](const AppState& s, const zo_observability::RunLog& log, const std::atomic<bool>* stop) {
        return zo_workflows::bgm::analyze_bgm(s.editor, s.songs, id, log, stop);
      },
      reply);
}

void remove_bgm(Request req, AppState state, Reply reply) {
  // Removal starts no run: it is done within the handler and its result is the answer.
  reply(answer(zo_workflows::bgm::remove_bgm(state.editor, req.param("id"))));
}

void set_bgm_lyrics(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::bgm::LyricsRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(answer(zo_workflows::bgm::set_lyrics(state.editor, req.param("id"), std::move(*body))));
}

}  // namespace zo_studio
