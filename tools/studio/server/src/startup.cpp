#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include "zo_basics/data_path.hpp"
#include "zo_basics/memory_reserve.hpp"
#include "zo_basics/parallel.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_observability/files.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/args.hpp"
#include "zo_studio/blocking_pool.hpp"
#include "zo_studio/guard.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"
#include "zo_studio/server.hpp"
#include "zo_studio/startup.hpp"
#include "zo_workflows/cloud/mode.hpp"

namespace zo_studio {

namespace {

int fail(const std::string& diagnostic) {
  std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
  return 1;
}

// A thread or memory that the start could not get, as its one line: what and why, with the limit met.
std::string start_failure(const zo_contracts::ToolError& e) {
  return "cannot start: " + e.details.value_or(e.message);
}

// The English line before a failure to open the data root or its stores: which folder or file stopped it, and
// what to pass instead.
void explain_state_failure(const Args& args) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(args.root, ec);
  if (ec || !fs::is_directory(root, ec)) {
    std::fprintf(stderr, "zo-studio: the data root %s cannot be opened; pass --root with an existing folder\n",
                 args.root.c_str());
    return;
  }
  fs::path settings = zo_contracts::layout::resources_or(root) / "config" / "paths.json";
  const char* what = fs::exists(settings, ec) ? "cannot be read as the data-path settings" : "is missing";
  std::fprintf(stderr,
               "zo-studio: %s %s; pass --resources with the folder that holds a valid config/paths.json "
               "(the repository's resources/)\n",
               settings.c_str(), what);
}

// The access token: ZORVANE_TOKEN when it is set to a non-empty UTF-8 text, else a fresh random
// one. It is removed from the environment so no child process inherits it.
std::string access_token(bool& generated) {
  const char* env = std::getenv("ZORVANE_TOKEN");
  std::string token;
  if (env && *env && zo_contracts::json::valid_utf8(env)) token = env;
  ::unsetenv("ZORVANE_TOKEN");
  generated = token.empty();
  if (generated) token = random_secret();
  return token;
}

// The address a browser on this machine uses to reach the bound address.
std::string entry_address(const SocketAddress& bound) {
  SocketAddress shown = bound;
  if (bound.is_unspecified()) shown.ip = bound.v6 ? "::1" : "127.0.0.1";
  return shown.to_string();
}

// What a stage of the start could not do, as its one line on standard error.
template <class T>
using Started = std::expected<T, std::string>;

// The process-wide settings that hold before anything else runs.
void prepare_process() {
  // A write to a closed pipe or past the file size limit fails with its error (EPIPE, EFBIG) and is
  // named as such, instead of ending the server; children get both signals' defaults back.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Memory short on any thread fails the work that met it, never the process: the reserve lets
  // the code that may not throw (the I/O library's hand-offs) and the answers allocate meanwhile.
  zo_basics::install_memory_reserve();
  prepare_thrown_responses();
}

// The data root claimed and its stores opened; what an earlier server's children left running
// ended; the cloud settings applied.
Started<AppState> open_root(const Args& args) {
  // One server per data root, claimed before anything of it is read or changed (the stores make
  // their folders as they open).
  auto root = zo_basics::data_root(args.root);
  if (!root) {
    explain_state_failure(args);
    return std::unexpected(root.error().debug());
  }
  if (auto locked = lock_data_root(*root); !locked) return std::unexpected(locked.error());
  auto state = AppState::make(args.root);
  if (!state) {
    explain_state_failure(args);
    return std::unexpected(state.error().debug());
  }
  // What the children of a server killed earlier left running ends now; this run's are recorded.
  const std::filesystem::path groups = state->root / kChildGroupsName;
  if (std::size_t ended = zo_basics::end_recorded_groups(groups))
    std::fprintf(stderr, "zo-studio: ended %zu process groups left by an earlier run\n", ended);
  zo_basics::record_child_groups(groups);

  // The cloud settings fill or clear the service slots before the first request can arrive.
  zo_workflows::cloud::mode::apply(state->root, zo_workflows::cloud::mode::load_settings());
  return std::move(*state);
}

Started<Listener> listen(const Args& args) {
  auto listener = bind_listener(args.listen, args.port_fallback);
  if (listener) return *listener;
  std::string text = "cannot listen on " + args.listen.to_string() + ": " + os_error_text(listener.error());
  if (listener.error() == std::errc::address_in_use)
    text += args.port_fallback ? "; no other port was free either"
                               : "; another program holds it: pass --listen with another port, or --port-fallback";
  return std::unexpected(text);
}

// The run store opened, the temporaries of unfinished work removed and the runs an earlier server
// left running marked interrupted.
Started<zo_observability::files::RunFiles> open_runs(const AppState& state, const Args& args) {
  auto runs = zo_observability::files::RunFiles::open(state.root);
  if (!runs) {
    explain_state_failure(args);
    return std::unexpected(runs.error().debug());
  }
  auto runs_dir = runs->runs_dir();
  sweep_project_temporaries(state.editor, runs_dir ? std::optional(*runs_dir) : std::nullopt);
  if (auto marked = interrupt_earlier_runs(state, *runs); !marked) return std::unexpected(marked.error().debug());
  return std::move(*runs);
}

// The ready file and the lines that say where the server listens; the token is wiped after.
Started<void> announce(const Args& args, const Listener& listener, std::string& token, bool generated) {
  if (args.ready_file) {
    if (auto written = write_ready_file(*args.ready_file, listener.bound.port); !written)
      return std::unexpected(written.error().debug());
  }
  std::printf("Zorvane Studio: http://%s\n", listener.bound.to_string().c_str());
  if (generated) std::printf("Open: http://%s/?t=%s\n", entry_address(listener.bound).c_str(), token.c_str());
  std::fflush(stdout);
  token.assign(token.size(), '\0');
  return {};
}

// Start-up, serving and the drain; the exit status.
int serve(int argc, char** argv) {
  prepare_process();
  Args args = Args::parse(argc, argv);
  // Connections take at most a quarter of the descriptors past those kept for the work, so a crowd
  // of them never starves the files and children of the runs.
  ConnectionLimits limits = ConnectionLimits::within(raise_descriptor_limit());
  zo_contracts::layout::init(args.resources, args.models);

  auto state = open_root(args);
  if (!state) return fail(state.error());
  auto listener = listen(args);
  if (!listener) return fail(listener.error());
  auto runs = open_runs(*state, args);
  if (!runs) return fail(runs.error());

  // The server and its signal handling exist before the ready file does, so a launcher that
  // signals as soon as it sees the file gets the graceful shutdown, not the default death.
  bool generated = false;
  std::string token = access_token(generated);
  Guard guard(token, listener->bound);
  // Kept for the drain, which stops every stoppable run at once.
  std::shared_ptr<StopMap> stops = state->stops;
  // Kept for the end: run ends the disk could not take yet get one more save.
  std::shared_ptr<RunEnds> ends = state->ends;
  std::optional<HttpServer> server;
  try {
    server.emplace(listener->fd, guarded(router(std::move(*state)), std::move(guard)), 0, limits);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Both threads of the shutdown exist before serving: a drain that begins when no thread can be
  // had still ends, and at the watchdog's bound.
  if (auto watched = server->on_shutdown_signal(args.exit_with_parent,
                                                [&server, stops] {
                                                  start_watchdog();
                                                  stops->stop_all();
                                                  server->stop();
                                                });
      !watched)
    return fail(start_failure(watched.error()));
  if (auto dog = ready_watchdog(); !dog) return fail(start_failure(dog.error()));
  // The renderer's and the search's loop workers, while the process is small: none start later.
  zo_basics::prepare_parallel_loops();
  if (auto announced = announce(args, *listener, token, generated); !announced) return fail(announced.error());

  server->run();
  server.reset();
  blocking_pool().shutdown();
  ends->retry(*runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = serve(argc, argv);
  } catch (const std::exception& e) {
    // Serving catches its own: this is the start (or the end) meeting a limit, or a bug.
    auto short_of = zo_contracts::resource_error_of("memory or a thread", e);
    status = fail(short_of ? start_failure(*short_of) : std::string(e.what()));
  }
  // No child outlives the server, whichever way it ends.
  zo_basics::kill_live_children();
  return status;
}

}  // namespace zo_studio
