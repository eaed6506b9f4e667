#include "zo_media/model_environment.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// This ONNX Runtime build reports usage to its vendor (a device id, events uploaded in the
// background, a debug log in /tmp) unless the variable is set before its first environment. Set
// during static initialisation, before any thread of ours can read the environment.
[[maybe_unused]] const bool telemetry_off = [] {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  return true;
}();

Result<ModelEnvironment> create_environment() {
  auto failed = [](std::string_view why) {
    return std::unexpected(ToolError("model_error", "无法初始化本地模型运行环境").with_details(why));
  };
  const OrtApiBase* base = OrtGetApiBase();
  if (!base) return failed("ONNX Runtime offers no API base");
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (!api)
    return failed(fmt::format("ONNX Runtime {} does not offer C API version {}", base->GetVersionString(),
                              ORT_API_VERSION));
  OrtEnv* env = nullptr;
  if (auto err = take_status(*api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "Zorvane local models", &env)))
    return failed(*err);
  // Belt and braces: the API's own switch as well.
  if (auto err = take_status(*api, api->DisableTelemetryEvents(env))) {
    api->ReleaseEnv(env);
    return failed(*err);
  }
  return ModelEnvironment{api, env, base->GetVersionString()};
}

}  // namespace

std::optional<std::string> take_status(const OrtApi& api, OrtStatus* status) {
  if (!status) return std::nullopt;
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return text;
}

namespace {

template <class Create>
std::expected<Session, std::string> with_options(const ModelEnvironment& env, Create create) {
  const OrtApi& api = *env.api;
  OrtSessionOptions* options = nullptr;
  if (auto err = take_status(api, api.CreateSessionOptions(&options))) return std::unexpected(*err);
  OrtSession* session = nullptr;
  auto err = take_status(api, api.SessionOptionsSetEpSelectionPolicy(options, OrtExecutionProviderDevicePolicy_PREFER_CPU));
  if (!err) err = take_status(api, create(options, &session));
  api.ReleaseSessionOptions(options);
  if (err) return std::unexpected(*err);
  return Session(session, SessionRelease{&api});
}

}  // namespace

std::expected<Session, std::string> create_session(const ModelEnvironment& env, std::string_view model_bytes) {
  return with_options(env, [&](OrtSessionOptions* options, OrtSession** out) {
    return env.api->CreateSessionFromArray(env.env, model_bytes.data(), model_bytes.size(), options, out);
  });
}

std::expected<Session, std::string> create_session(const ModelEnvironment& env, const std::filesystem::path& file) {
  // Opened as every resource file is, so a FIFO in the model's place is refused, never waited on;
  // the runtime reads the mapped bytes of that very descriptor.
  auto opened = zo_basics::open_resource(file);
  if (!opened) return std::unexpected(fmt::format("{}: {}", file.string(), opened.error().text()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(fmt::format("{}: {}", file.string(), zo_contracts::io_error_text(last_error())));
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened->get(), 0);
  if (mapped == MAP_FAILED)
    return std::unexpected(fmt::format("{}: {}", file.string(), zo_contracts::io_error_text(last_error())));
  auto session = create_session(env, std::string_view(static_cast<const char*>(mapped), size));
  if (mapped) ::munmap(mapped, size);
  if (!session) return std::unexpected(fmt::format("{}: {}", file.string(), session.error()));
  return session;
}

std::expected<std::vector<std::string>, std::string> session_names(const OrtApi& api, const OrtSession* session,
                                                                   bool inputs) {
  OrtAllocator* alloc = nullptr;
  if (auto err = take_status(api, api.GetAllocatorWithDefaultOptions(&alloc))) return std::unexpected(*err);
  std::size_t count = 0;
  if (auto err = take_status(api, inputs ? api.SessionGetInputCount(session, &count)
                                         : api.SessionGetOutputCount(session, &count)))
    return std::unexpected(*err);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* raw = nullptr;
    auto err = take_status(api, inputs ? api.SessionGetInputName(session, i, alloc, &raw)
                                       : api.SessionGetOutputName(session, i, alloc, &raw));
    if (err) return std::unexpected(*err);
    names.emplace_back(raw);
    alloc->Free(alloc, raw);
  }
  return names;
}

Result<const ModelEnvironment*> model_environment() {
  // Initialised once (C++ guarantees one initialisation under concurrent first calls); the
  // environment is never released, so sessions may outlive any owner.
  static const Result<ModelEnvironment> cell = create_environment();
  if (!cell) return std::unexpected(cell.error());
  return &*cell;
}

}  // namespace zo_media

#if defined(__SANITIZE_ADDRESS__)
#define ZO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZO_LEAK_CHECKED 1
#endif
#endif
#ifdef ZO_LEAK_CHECKED
// ONNX Runtime 1.30 loses a few bytes of its own inside CreateEnv; the leak checker of sanitizer
// builds is told so, rather than failing every program that opens a local model.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif
