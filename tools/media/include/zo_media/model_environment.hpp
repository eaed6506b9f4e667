#pragma once
// The one ONNX Runtime environment of the process, shared by every local model (search models and
// face models). Sessions are built on it through the C API.

#include <onnxruntime_c_api.h>

#include <optional>
#include <string>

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

}  // namespace zo_media
