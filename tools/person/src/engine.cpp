// Opening the face engine: the manifest, the digest of every model file, the two sessions.
#include "zo_person/engine.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/digest.hpp"
#include "zo_contracts/json/value.hpp"

namespace zo_person::engine {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_media::take_status;

namespace {

// The manifest is a few lines; a model file a few tens of megabytes. Anything far larger is not
// what prepare_models.py writes and is refused before it is read into memory.
constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;
constexpr std::uintmax_t kMaxModelBytes = std::uintmax_t{1} << 30;

std::unexpected<ToolError> fail_model(std::string_view details) { return std::unexpected(model_error(details)); }

// Exactly one plain path component: no directory part, no root, not "." or "..".
bool single_component(const std::string& file) {
  if (file.empty()) return false;
  const fs::path p(file);
  if (p.has_root_path() || p.has_parent_path()) return false;
  auto it = p.begin();
  if (it == p.end() || std::next(it) != p.end()) return false;
  return *it != "." && *it != "..";
}

Result<std::string> read_manifest(const fs::path& file) {
  auto text = zo_basics::read_resource_bytes(file, kMaxManifestBytes);
  // The path names the folder searched, so a manifest written elsewhere is easy to spot.
  if (!text)
    return std::unexpected(ToolError("model_missing", "请先运行 python3 scripts/prepare_models.py")
                               .with_details(fmt::format("{}: {}", file.string(), text.error().text())));
  return std::move(*text);
}

// One verified model: the bytes that were hashed, kept for the session.
struct Verified {
  fs::path path;
  std::string bytes;
};

Result<Model> create_session(const zo_media::ModelEnvironment& env, const Verified& model) {
  auto session = zo_media::create_session(env, std::string_view(model.bytes));
  if (!session) return fail_model(session.error());
  return Model::make(*env.api, session->release());
}

}  // namespace

ToolError model_error(std::string_view details) {
  return ToolError("model_error", "本地人脸模型执行失败").with_details(details);
}

Result<Model> Model::make(const OrtApi& api, OrtSession* session) {
  Model m;
  m.api_ = &api;
  m.session_ = zo_media::Session(session, zo_media::SessionRelease{&api});
  auto inputs = zo_media::session_names(api, session, true);
  if (!inputs) return fail_model(inputs.error());
  auto outputs = zo_media::session_names(api, session, false);
  if (!outputs) return fail_model(outputs.error());
  if (inputs->empty()) return fail_model("the model takes no input");
  m.input_ = std::move(inputs->front());
  m.outputs_ = std::move(*outputs);
  return m;
}

Result<PersonEngine> PersonEngine::open(const fs::path& models_dir) {
  const fs::path manifest_file = models_dir / "manifest.json";
  const std::string text = ZO_TRY(read_manifest(manifest_file));
  auto manifest = zo_contracts::json::parse_value(text);
  if (!manifest) return std::unexpected(zo_basics::naming_file(zo_contracts::json_error(manifest.error()), manifest_file));
  const zo_media::ModelEnvironment* env = ZO_TRY(zo_media::model_environment());

  // A manifest of the wrong shape names itself.
  auto fail_manifest = [&](std::string_view why) { return fail_model(fmt::format("{}: {}", manifest_file.string(), why)); };
  const auto* models = manifest->is_object() ? manifest->find("models") : nullptr;
  if (!models || !models->is_array()) return fail_manifest("invalid model manifest");

  PersonEngine engine;
  std::map<std::string, Verified> verified;
  for (const auto& entry : models->as_array()) {
    const auto& name = entry.is_object() ? entry["name"] : zo_contracts::json::Value();
    if (!name.is_string()) return fail_manifest("missing model name");
    const auto& file = entry["file"];
    if (!file.is_string()) return fail_manifest("missing model filename");
    if (!single_component(file.as_string())) return fail_manifest("invalid model filename");

    Verified model{models_dir / file.as_string(), {}};
    std::error_code ec;
    if (!fs::is_regular_file(model.path, ec))
      return std::unexpected(ToolError("model_missing", "人脸模型文件不存在").with_details(model.path.string()));
    auto bytes = zo_basics::read_resource_bytes(model.path, kMaxModelBytes);
    if (!bytes && bytes.error().kind == zo_basics::ReadFault::Kind::too_large)
      return fail_model(fmt::format("{}: {}", model.path.string(), bytes.error().text()));
    if (!bytes) return std::unexpected(zo_basics::resource_io_error(model.path, bytes.error()));
    model.bytes = std::move(*bytes);
    const std::string digest = zo_basics::sha256_hex(model.bytes);
    const auto& expected = entry["sha256"];
    if (!expected.is_string() || expected.as_string() != digest)
      return std::unexpected(ToolError("model_checksum", "人脸模型校验失败，请重新准备模型").with_details(file.as_string()));

    engine.versions[name.as_string()] = file.as_string() + ":" + expected.as_string();
    // Only the two engine models are kept for their sessions; any other entry is only verified.
    if (name.as_string() != "yunet" && name.as_string() != "sface") std::string().swap(model.bytes);
    verified.insert_or_assign(name.as_string(), std::move(model));
  }

  auto yunet = verified.find("yunet");
  if (yunet == verified.end()) return fail_manifest("missing YuNet");
  engine.detector = ZO_TRY(create_session(*env, yunet->second));
  auto sface = verified.find("sface");
  if (sface == verified.end()) return fail_manifest("missing SFace");
  engine.recognizer = ZO_TRY(create_session(*env, sface->second));

  engine.versions["onnx_runtime"] = fmt::format("onnxruntime-c {} / CPU", env->runtime_version);
  return engine;
}

}  // namespace zo_person::engine
