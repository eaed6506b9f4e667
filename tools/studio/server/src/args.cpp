#include "zo_studio/args.hpp"

#include <cstdlib>
#include <string>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

namespace zo_studio {

std::variant<Args, int> Args::try_parse(int argc, const char* const* argv) {
  Args args;
  std::string root = ".", resources, models, listen = "127.0.0.1:4317", ready;

  CLI::App app("Zorvane Studio: the local studio server", "zo-studio");
  app.add_option("--root", root, "Projects, runs and exports (`data/` under it)")->type_name("ROOT")->capture_default_str();
  auto* res = app.add_option("--resources", resources,
                             "Read-only resources (`config/`, `prompts/`, `skills/`, `providers/`, `tools/`); "
                             "defaults to the root")
                  ->type_name("RESOURCES");
  auto* mod = app.add_option("--models", models, "The local models; defaults to `.tools/models` under the resources")
                  ->type_name("MODELS");
  app.add_option("--listen", listen)
      ->type_name("LISTEN")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return SocketAddress::parse(v) ? std::string() : "invalid socket address syntax: " + v;
          },
          "", "SOCKET_ADDRESS"));
  app.add_flag("--port-fallback", args.port_fallback,
               "When the port is taken, try the next ones, then any free port (D-155)");
  auto* rf = app.add_option("--ready-file", ready, "Written once listening: `{\"port\":…,\"pid\":…}`")
                 ->type_name("READY_FILE");
  app.add_flag("--exit-with-parent", args.exit_with_parent,
               "Stop when the process that started this one goes away (the Mac launcher)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  args.root = root;
  if (res->count()) args.resources = resources;
  if (mod->count()) args.models = models;
  if (rf->count()) args.ready_file = ready;
  args.listen = *SocketAddress::parse(listen);
  return args;
}

Args Args::parse(int argc, const char* const* argv) {
  auto r = try_parse(argc, argv);
  if (auto* code = std::get_if<int>(&r)) std::exit(*code);
  return std::get<Args>(std::move(r));
}

}  // namespace zo_studio
