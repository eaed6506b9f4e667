/*
 * Turns the command line into Args with CLI11. try_parse declares the options, runs the parse and
 * copies the results over, giving either the arguments or an exit code; parse wraps it for a
 * caller that wants the process to end in the second case. Addresses are checked during the parse,
 * so the code after it can rely on them.
 */
#include "zo_studio/args.hpp"

#include <cstdlib>
#include <string>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

namespace zo_studio {

std::variant<Args, int> Args::try_parse(int argc, const char* const* argv) {
  Args args;
  // These locals hold the defaults, and capture_default_str shows those of root and listen in the
  // help. The other three start empty and count only when their option was given.
  std::string root = ".", resources, models, listen = "127.0.0.1:4317", ready;

  CLI::App app("Zorvane Studio: the local studio server", "zo-studio");
  app.add_option("--root", root, "Projects, runs and exports (`data/` under it)")->type_name("ROOT")->capture_default_str();
  auto* res = app.add_option("--resources", resources,
                             "Read-only resources (`config/`, `prompts/`, `skills/`, `providers/`, `tools/`); "
                             "defaults to the root")
                  ->type_name("RESOURCES");
  auto* mod = app.add_option("--models", models, "The local models; defaults to `.tools/models` under the resources")
                  ->type_name("MODELS");
  app.add_option("--listen", listen,
                 "The address to serve on, IP:PORT (an IPv6 address in brackets, [::1]:4317; port 0 takes any "
                 "free port)")
      ->type_name("LISTEN")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // CLI11 reads an empty string as accepted and any other text as the reason to refuse,
            // so a malformed address ends as a parse error.
            return SocketAddress::parse(v) ? std::string() : "invalid socket address syntax: " + v;
          },
          "", "SOCKET_ADDRESS"));
  // The flags are bound to args itself, so args must stay in place until the parse has run.
  app.add_flag("--port-fallback", args.port_fallback,
               "When the port is taken, try the next ones, then any free port");
  auto* rf = app.add_option("--ready-file", ready, "Written once listening: `{\"port\":…,\"pid\":…}`")
                 ->type_name("READY_FILE");
  app.add_flag("--exit-with-parent", args.exit_with_parent,
               "Stop as on SIGTERM when the process that started this one goes away (a desktop launcher or "
               "a supervisor that runs the server as its child; looked at every 2 s)");

  app.footer(
      "Environment:\n"
      "  ZORVANE_TOKEN                    the access token (else a random one, printed in the entry URL)\n"
      "  ZORVANE_FFMPEG, ZORVANE_FFPROBE  the ffmpeg and ffprobe programs (default: found on PATH)\n"
      "  ZORVANE_NODE                     the node program of the music tools (default: found on PATH)\n"
      "  ZORVANE_ANALYSIS_WORKERS         worker threads of a local analysis (default: a quarter of the\n"
      "                                   processors, 1 to 4)\n"
      "  ZORVANE_REVEAL                   the program that reveals a file (default: xdg-open on its folder)\n"
      "  ZORVANE_CONFIG_DIR               the folder of cloud.json (default: ~/.config/zorvane)\n"
      "  ZORVANE_GEOCODE_URL              the reverse-geocoding service planning asks for place names\n"
      "                                   (default: the public Nominatim service)\n"
      "  ZO_NO_GEOCODE                    when set, planning asks no geocoding service\n"
      "  ZORVANE_PROVIDER_WRITE_LIMIT_MS  how long the model-provider worker may take no input (default\n"
      "                                   10000)\n"
      "  ZORVANE_PROVIDER_KEPT_BYTES      the weight of the events the worker's requests keep together\n"
      "                                   (default 67108864)\n"
      "  ZORVANE_PROVIDER_SETTINGS_LIMIT_MS  how long a model status or settings request waits for the\n"
      "                                   worker's answer (default 30000)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help lands here too, since CLI11 throws for it with code 0. exit prints the help
    // or the error; any non-zero code it returns is folded into 2.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  args.root = root;
  // count tells an option that was given from one left out, which keeps the optional empty so that
  // the documented default can apply.
  if (res->count()) args.resources = resources;
  if (mod->count()) args.models = models;
  if (rf->count()) args.ready_file = ready;
  // The dereference relies on the check above: a given address passed it during the parse, and the
  // default is well formed.
  args.listen = *SocketAddress::parse(listen);
  return args;
}

Args Args::parse(int argc, const char* const* argv) {
  auto r = try_parse(argc, argv);
  // try_parse has already printed the help or the error, so only the exit is left. Past this line
  // the variant holds Args.
  if (auto* code = std::get_if<int>(&r)) std::exit(*code);
  return std::get<Args>(std::move(r));
}

}  // namespace zo_studio
