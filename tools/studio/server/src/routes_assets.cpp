// The asset routes that need no run: asset removal, the asset media and artifact files, reveal.
#include "answer.hpp"
#include "source_looks.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/dialog.hpp"
#include "zo_studio/requests.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"
#include "zo_studio/send_file.hpp"

namespace zo_studio {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace {

// The source file of an asset, only while it is the file the import recorded: the one source check
// of the run routes (source_missing while it is not there, source_changed naming the asset, its
// file, and its size and time now and at the import). A path that is not absolute was never
// recorded by an import and is not looked for. Nothing of the request goes into the path.
Result<fs::path> imported_source(const zo_media::files::MediaFiles& files, const zo_contracts::MediaAsset& asset) {
  if (!fs::path(asset.source_path).is_absolute())
    return std::unexpected(ToolError("source_missing", "原片不存在，请恢复原片位置").with_details(asset.source_path));
  return files.locate(asset);
}

// The artifacts folder, or one project's folder in it, links resolved; none when it is not there.
std::optional<fs::path> real_folder(const zo_media::files::MediaFiles& files, std::optional<std::string> project_id) {
  fs::path folder = files.root() / files.artifacts();
  if (project_id) folder /= *project_id;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

struct RevealAnswer {
  std::string path;
};
ZO_RECORD(RevealAnswer, ZO_F(path))
ZO_RECORD_DEFINE(RevealAnswer)

}  // namespace

void remove_asset(Request req, AppState state, Reply reply) {
  auto body = json_body_as<RemoveAsset>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(answer(state.editor.remove_asset(req.param("id"), req.param("asset"), body->version)));
}

void asset_media(Request req, AppState state, Reply reply) {
  auto query = read_asset_media_query(req.query());
  if (!query)
    return reply(Response::text(400, "text/plain; charset=utf-8", "Failed to deserialize query string: " + query.error()));
  auto shared = state.editor.load_shared(req.param("id"));
  if (!shared) return reply(error_response(std::move(shared).error()));
  const zo_contracts::Project* project = shared->get();
  const zo_contracts::MediaAsset* asset = project->find_asset(req.param("asset"));
  if (!asset) return reply(error_response(ToolError("asset_not_found", "素材不存在")));
  if (!query->original && asset->proxy) {
    Result<fs::path> file = state.files.project_file(project->id, asset->proxy->path);
    if (!file) return reply(error_response(std::move(file).error()));
    return reply(send_file(*file, req, real_folder(state.files, project->id)));
  }
  // The source is looked at and opened within the route's wait.
  auto answer = look_within(state.route_wait, [files = state.files, asset = *asset, req]() -> Result<Response> {
    const fs::path file = ZO_TRY(imported_source(files, asset));
    auto opened = zo_basics::look_at(file, [file, req] { return send_file(file, req); });
    if (!opened) return std::unexpected(zo_basics::unanswered_error(file, opened.error()));
    return std::move(*opened);
  });
  if (!answer) return reply(error_response(std::move(answer).error()));
  reply(std::move(*answer));
}

void artifact_file(Request req, AppState state, Reply reply) {
  auto file = state.files.readable(req.param("path"));
  if (!file) return reply(error_response(std::move(file).error()));
  // A link in the artifacts folder serves nothing outside it (a record of the data root).
  auto artifacts = real_folder(state.files, std::nullopt);
  if (!artifacts) return reply(error_response(ToolError("source_missing", "媒体文件不存在")));
  reply(send_file(*file, req, artifacts));
}

void reveal(Request req, AppState state, Reply reply) {
  auto body = json_body_as<RevealRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  // The file manager is a child that is waited for.
  answer_blocking<RevealAnswer>(
      "显示文件任务异常终止",
      [files = state.files, path = std::move(body->path)]() -> Result<RevealAnswer> {
        fs::path file = ZO_TRY(files.readable(path));
        std::error_code ec;
        fs::file_status st = fs::status(file, ec);
        if (ec || !fs::exists(st)) return std::unexpected(ToolError("source_missing", "文件不存在"));
        fs::path canonical = fs::canonical(file, ec);
        if (ec) return std::unexpected(zo_contracts::io_error(ec));
        ZO_TRY(zo_basics::check_real_file_system(canonical));
        ZO_TRY(dialog::reveal(canonical));
        return RevealAnswer{zo_basics::lossy_utf8(canonical.string())};
      },
      std::move(reply));
}

}  // namespace zo_studio
