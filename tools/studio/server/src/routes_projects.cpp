// The project routes: list, create, reopen, read, rename and remove.
#include "answer.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_observability/files.hpp"
#include "zo_search/index.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/requests.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"

namespace zo_studio {

using zo_contracts::Result;
using zo_contracts::ToolError;

void list_projects(Request, AppState state, Reply reply) { reply(answer(state.editor.list())); }

void create_project(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::CreateProject>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(answer(state.editor.create(std::move(*body))));
}

void reopen_project(Request req, AppState state, Reply reply) {
  auto body = json_body_as<ReopenProject>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(answer(state.editor.reopen(std::filesystem::path(body->path))));
}

void get_project(Request req, AppState state, Reply reply) {
  // The text is sent as loaded, without being parsed into a project and written out again in this
  // handler.
  auto text = state.editor.load_text(req.param("id"));
  if (!text) return reply(error_response(std::move(text).error()));
  reply(Response::json(std::move(*text)));
}

// Refuses to remove a project while one of its runs is active. The checks run in the handler and
// each answers its own error; only the removal goes to the blocking task.
void remove_project(Request req, AppState state, Reply reply) {
  auto body = json_body_as<RemoveProject>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  if (auto project = state.editor.load_shared(id); !project) return reply(error_response(std::move(project).error()));
  auto files = zo_observability::files::RunFiles::open(state.root);
  if (!files) return reply(error_response(std::move(files).error()));
  // Must come before the question below: a run that has ended may still be marked running in its
  // file, and this tries to store its end first.
  state.ends->retry(*files);
  // Covers the ends that could not be stored even now: the callback returns true for a run whose
  // end is held in memory. It borrows the state, which is fine as it is used only during this
  // call.
  auto running = files->active_run(id, [&state](std::string_view run) { return state.ends->find(std::string(run)).has_value(); });
  if (!running) return reply(error_response(std::move(running).error()));
  if (*running)
    return reply(error_response(ToolError("project_busy", "这个工程还有任务在执行，请等它结束或先停止")));
  // The task takes its own copies of the editor, id and choice, so it does not depend on this
  // handler's parameters.
  wait_blocking<void>(
      "删除任务异常终止",
      [editor = state.editor, id = std::move(id), permanent = body->permanent]() -> Result<void> {
        // With permanent false the project only leaves the list; with true it is deleted.
        Result<void> r = permanent ? editor.delete_permanently(id) : editor.remove_from_list(id);
        // Whatever is left of the project, nothing of its search index stays open.
        zo_search::index::SearchIndex::forget(editor.root(), id);
        return r;
      },
      [reply = std::move(reply)](Result<void> r) {
        // Success has no value to send, so a fixed body stands for it.
        if (!r) return reply(error_response(std::move(r).error()));
        reply(Response::json(R"({"ok":true})"));
      });
}

void rename_project(Request req, AppState state, Reply reply) {
  auto body = json_body_as<RenameProject>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(answer(state.editor.rename(req.param("id"), body->name)));
}

}  // namespace zo_studio
