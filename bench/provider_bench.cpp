// Round trips per second through ProviderProcess with an echoing worker, one caller and 32 callers
// in flight, against node echoing the same lines over bare pipes (the floor: node and the pipes).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "zo_basics/process.hpp"
#include "zo_provider/provider_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;

// Newline-delimited JSON: one reply per request line. The reply repeats the request's id, so
// answers can be told apart when many are in flight.
constexpr const char* kWorker = R"js(
import readline from 'node:readline';
readline.createInterface({input: process.stdin}).on('line', (line) => {
  const req = JSON.parse(line);
  process.stdout.write(JSON.stringify({id: req.id, event: 'chat_result', text: req.text}) + '\n');
});
)js";

// readline strips the line ending, so it is put back; the echo then has as many bytes as the
// input, which the read loop in BM_BareNodeEcho counts on.
constexpr const char* kEcho = R"js(
import readline from 'node:readline';
readline.createInterface({input: process.stdin}).on('line', (line) => process.stdout.write(line + '\n'));
)js";

// A data root with both scripts, removed at exit.
struct Root {
  fs::path path;
  Root() {
    char tmpl[] = "/tmp/zo_provider_bench_XXXXXX";
    // mkdtemp writes the generated name into its argument, hence a writable array and not a
    // literal.
    path = fs::canonical(::mkdtemp(tmpl));
    fs::create_directories(path / "providers");
    // Each temporary stream closes at the end of its statement, so both scripts are flushed before
    // node is started on them.
    std::ofstream(path / "providers" / "pi-worker.mjs") << kWorker;
    std::ofstream(path / "echo.mjs") << kEcho;
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Root& root() {
  static Root r;
  return r;
}

std::shared_ptr<zo_provider::ProviderProcess> provider() {
  static std::once_flag once;
  static std::shared_ptr<zo_provider::ProviderProcess> p;
  // With 32 benchmark threads arriving together, one starts the process and the rest wait here, so
  // all callers share a single worker.
  std::call_once(once, [] {
    auto started = zo_provider::ProviderProcess::start(root().path);
    if (!started) std::abort();
    p = *started;
  });
  return p;
}

json::Value chat_request() {
  return json::Value(json::Object{{"model", "m"}, {"op", "chat"}, {"provider", "p"}, {"text", "hello"}});
}

void BM_ProviderCall(benchmark::State& state) {
  auto p = provider();
  for (auto _ : state) {
    auto r = p->call(chat_request());
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // Each thread reports its own iterations; the library sums them, giving the rate of all callers
  // together.
  state.SetItemsProcessed(state.iterations());
}
// Callers mostly wait on another process, so rates are taken from wall time, not their CPU time.
BENCHMARK(BM_ProviderCall)->Threads(1)->Threads(32)->UseRealTime();

// `in_flight` lines written, then as many read back, per batch.
void BM_BareNodeEcho(benchmark::State& state) {
  auto child = zo_basics::Process::spawn(zo_basics::Command("node", {(root().path / "echo.mjs").string()}),
                                         zo_basics::Stdio::pipe, zo_basics::Stdio::pipe, zo_basics::Stdio::null);
  if (!child) {
    state.SkipWithError("node did not start");
    return;
  }
  zo_basics::Fd in = child->take_stdin();
  zo_basics::Fd out = child->take_stdout();
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::string line = R"({"id":"0f4b3a52-9d41-4a43-a3b8-6c1f0e2d7a91","model":"m","op":"chat","protocol":1,"provider":"p","text":"hello"})"
                     "\n";
  std::string batch;
  for (std::size_t i = 0; i < in_flight; ++i) batch += line;
  std::string got;
  char buf[8192];
  for (auto _ : state) {
    // The whole batch goes out before anything is read, so it must fit in the pipes: 32 lines of
    // 113 bytes are 3,616 bytes. A much larger batch could leave both sides blocked on writing.
    zo_basics::write_to_pipe(in.get(), std::span(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()));
    got.clear();
    // A read may return part of a line or several lines, so completion is judged by bytes.
    while (got.size() < batch.size()) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) {
        state.SkipWithError("echo ended");
        return;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // An iteration is a batch, so it counts as `in_flight` items, comparable with single calls
  // above.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in_flight));
}
BENCHMARK(BM_BareNodeEcho)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
