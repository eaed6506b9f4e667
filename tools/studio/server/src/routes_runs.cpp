// The run routes: a run read by id, a stop request, and the project's running run.
#include "answer.hpp"
#include "zo_observability/files.hpp"
#include "zo_studio/routes.hpp"

namespace zo_studio {

using zo_observability::files::RunFiles;

void get_run(Request req, AppState state, Reply reply) {
  auto files = RunFiles::open(state.root);
  if (!files) return reply(error_response(std::move(files).error()));
  state.ends->retry(*files);
  // A run whose end its record could not take yet is answered as it ended.
  if (auto ended = state.ends->find(req.param("id"))) return reply(answer(zo_contracts::Result<zo_contracts::RunRecord>(std::move(*ended))));
  reply(answer(files->read_run(req.param("id"))));
}

void stop_run(Request req, AppState state, Reply reply) {
  // The flag is taken under the map's mutex and set after it is released.
  StopFlag flag = state.stops->find(req.param("id"));
  if (!flag) return reply(error_response(zo_contracts::ToolError("run_not_stoppable", "这个任务已结束或不能停止")));
  flag->store(true, std::memory_order_release);
  reply(Response::json(R"({"stopping":true})"));
}

void active_run(Request req, AppState state, Reply reply) {
  const std::string& id = req.param("id");
  if (auto project = state.editor.load_shared(id); !project) return reply(error_response(std::move(project).error()));
  auto files = RunFiles::open(state.root);
  if (!files) return reply(error_response(std::move(files).error()));
  state.ends->retry(*files);
  reply(answer(files->active_run(id, [&state](std::string_view run) { return state.ends->find(std::string(run)).has_value(); })));
}

}  // namespace zo_studio
