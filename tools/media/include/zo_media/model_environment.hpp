#pragma once
// The one ONNX Runtime environment of the process, shared by every local model (search models and
// face models). Sessions are built on it through the C API.

#include <onnxruntime_c_api.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// The C API of the loaded runtime and its environment. Both live until the process ends.
struct ModelEnvironment {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  // The runtime's own version text ("1.30.0").
  std::string runtime_version;
};

// The environment, created on the first call from whatever thread ("Zorvane local models", the
// runtime's default settings); concurrent first calls wait for that one creation. A failed
// creation is kept: every call then returns a copy of the same model_error "无法初始化本地模型运行环境"
// (the runtime's text as details) and nothing is retried. The pointer is never null.
zo_contracts::Result<const ModelEnvironment*> model_environment();

// The message of a runtime status, releasing the status; nullopt for success (a null status).
std::optional<std::string> take_status(const OrtApi& api, OrtStatus* status);

struct SessionRelease {
  const OrtApi* api = nullptr;
  void operator()(OrtSession* s) const {
    if (s) api->ReleaseSession(s);
  }
};
using Session = std::unique_ptr<OrtSession, SessionRelease>;

// A session of a local model on the environment: session options left at the runtime's defaults
// but for the automatic execution-provider policy PREFER_CPU (no provider registered by name).
// From the bytes of a model file, or from the file itself (opened as zo_basics::open_resource
// opens it, its bytes mapped for the runtime). Failure: the runtime's message (for a file, after
// the file's name).
std::expected<Session, std::string> create_session(const ModelEnvironment& env, std::string_view model_bytes);
std::expected<Session, std::string> create_session(const ModelEnvironment& env, const std::filesystem::path& file);

// The names of a session's declared inputs (`inputs` true) or outputs, in order.
std::expected<std::vector<std::string>, std::string> session_names(const OrtApi& api, const OrtSession* session,
                                                                   bool inputs);

}  // namespace zo_media
