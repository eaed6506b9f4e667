// Typed record reading, typed record writing (pretty and compact) and generic value writing of a
// ~14 MB "project.json"-shaped document, against nlohmann::json (parse, dump) and simdjson (parse)
// on the same text. Prints MB/s and the ratios at the end (medians of the repetitions).
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "zo_contracts/tool_error.hpp"

namespace {
using namespace zo_contracts;

// make_document casts i % 3 to this enum, so it relies on exactly these three values, numbered
// from 0. The strings of ZO_ENUM stand in the same order as the enumerators.
enum class Kind { video, photo, live_photo };
ZO_ENUM(Kind, "video", "photo", "live_photo")

struct Rational {
  std::uint32_t num = 0, den = 1;
};
ZO_RECORD(Rational, ZO_F(num), ZO_F(den))
ZO_RECORD_DEFINE(Rational)

struct Info {
  // make_document fills Info, Sample and Clip by position, not by name. Swapping two fields of
  // compatible types would still compile and would put the values under the wrong keys.
  std::int64_t duration_us = 0;
  std::uint32_t width = 0, height = 0;
  Rational frame_rate;
  std::optional<std::string> codec;
  double rotation = 0;
};
ZO_RECORD(Info, ZO_F(duration_us), ZO_F(width), ZO_F(height), ZO_F(frame_rate), ZO_F(codec), ZO_F(rotation).def())
ZO_RECORD_DEFINE(Info)

struct Sample {
  std::int64_t time_us = 0;
  std::string path;
  float sharpness = 0;
};
ZO_RECORD(Sample, ZO_F(time_us), ZO_F(path), ZO_F(sharpness))
ZO_RECORD_DEFINE(Sample)

struct Asset {
  std::string id;
  Kind kind = Kind::video;
  std::string source_path;
  std::string file_name;
  std::uint64_t imported_at_ms = 0;
  Info info;
  std::vector<Sample> samples;
  std::vector<std::string> tags;
  std::optional<double> latitude, longitude;
};
ZO_RECORD(Asset, ZO_F(id), ZO_F(kind), ZO_F(source_path), ZO_F(file_name), ZO_F(imported_at_ms), ZO_F(info),
          ZO_F(samples).def(), ZO_F(tags).def().skip(), ZO_F(latitude).skip(), ZO_F(longitude).skip())
ZO_RECORD_DEFINE(Asset)

struct Clip {
  std::string asset_id;
  std::int64_t source_in_us = 0, source_out_us = 0, timeline_start_us = 0;
  double speed = 1;
};
ZO_RECORD(Clip, ZO_F(asset_id), ZO_F(source_in_us), ZO_F(source_out_us), ZO_F(timeline_start_us), ZO_F(speed).def())
ZO_RECORD_DEFINE(Clip)

struct Project {
  std::string id, name;
  std::uint64_t created_at_ms = 0, updated_at_ms = 0;
  std::vector<Asset> assets;
  std::vector<Clip> clips;
  std::map<std::string, std::string> notes;
};
ZO_RECORD(Project, ZO_F(id), ZO_F(name), ZO_F(created_at_ms), ZO_F(updated_at_ms), ZO_F(assets), ZO_F(clips),
          ZO_F(notes).def())
ZO_RECORD_DEFINE(Project)

std::string make_document() {
  // The fixed seed gives the same sequence of draws on every run. The order of the draws matters
  // too: one more call to rng shifts every random value after it.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  Project p;
  p.id = "6f1c2b1e-1d0a-4c55-9f1e-2b3c4d5e6f70";
  // Text outside ASCII, here and in the tags, makes every reader and writer handle multi-byte
  // UTF-8 as well as plain bytes.
  p.name = "京都の旅 — spring trip";
  p.created_at_ms = 1760000000000;
  p.updated_at_ms = 1760000999000;
  for (int i = 0; i < 9000; ++i) {
    Asset a;
    // The mask keeps 32 bits, which fit the eight hex digits. The index makes each id unique even
    // if two draws agree; the last one, 8999, is 2327 in hex and still fits four digits.
    a.id = fmt::format("asset-{:08x}-{:04x}", rng() & 0xffffffff, i);
    a.kind = static_cast<Kind>(i % 3);
    a.source_path = fmt::format("/Users/someone/Pictures/Trip 2026/Day {}/IMG_{:04}.MOV", i % 12, i);
    a.file_name = fmt::format("IMG_{:04}.MOV", i);
    a.imported_at_ms = 1760000000000 + static_cast<std::uint64_t>(i) * 997;
    // The duration stays below 60 s in microseconds, and 30000/1001 is about 29.97 frames a
    // second. The rotation groups as (i % 4) * 90.0, so asset 7 gets 270.
    a.info = {static_cast<std::int64_t>(rng() % 60'000'000), 1920, 1080, {30000, 1001}, "hevc", i % 4 * 90.0};
    for (int s = 0; s < 6; ++s)
      a.samples.push_back({s * 1'000'000, fmt::format("projects/p/frames/{}/{:03}.jpg", a.id, s), static_cast<float>(u(rng))});
    // Tags go to odd assets and coordinates to every third one, so the document mixes records with
    // and without these fields.
    if (i % 2) a.tags = {"beach", "sunset", "家族"};
    if (i % 3 == 0) {
      a.latitude = 35.0 + u(rng);
      a.longitude = 135.0 + u(rng);
    }
    p.assets.push_back(std::move(a));
  }
  // Clip i takes the id of asset i, so there must not be more clips than assets. The LL is needed:
  // the last start, 3999 * 2,500,000 = 9,997,500,000, does not fit in 32 bits. Speeds cycle from
  // 1.0 to 2.0, with clip 3 at 1.75.
  for (int i = 0; i < 4000; ++i)
    p.clips.push_back({p.assets[static_cast<std::size_t>(i)].id, 0, 2'500'000, i * 2'500'000LL, 1.0 + (i % 5) * 0.25});
  p.notes["summary"] = std::string(2000, 'n');
  return *to_json_pretty(p);
}

// Built once, on the first call, and then shared by reference. main makes that call when it prints
// the size, so no timed loop pays for making the text.
const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

std::map<std::string, double> g_mbps;

// Call it after the timing loop, when the iteration count is final. Every benchmark is credited
// with the size of the pretty text, even the compact writers, whose output is shorter. Their MB/s
// are therefore not output rates, but the ratios between them hold, as both sides count the same
// bytes.
void report(benchmark::State& state, const char* name) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
  (void)name;
}

void BM_TypedRead(benchmark::State& state) {
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so the time includes freeing the whole
    // record tree. The nlohmann parse pays for its tree in the same way.
    auto p = json::parse<Project>(document());
    benchmark::DoNotOptimize(p);
  }
  report(state, "typed read");
}
void BM_TypedWrite(benchmark::State& state) {
  // Parsed before the loop, so only the writing is timed.
  auto p = *json::parse<Project>(document());
  for (auto _ : state) {
    auto s = json::write(p, 2);
    benchmark::DoNotOptimize(s);
  }
  report(state, "typed write");
}
void BM_TypedWriteCompact(benchmark::State& state) {
  auto p = *json::parse<Project>(document());
  for (auto _ : state) {
    auto s = json::write(p);
    benchmark::DoNotOptimize(s);
  }
  report(state, "typed write compact");
}
void BM_ValueWrite(benchmark::State& state) {
  auto v = *json::parse_value(document());
  for (auto _ : state) {
    auto s = json::write_value(v, 2);
    benchmark::DoNotOptimize(s);
  }
  report(state, "value write");
}
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(document());
    benchmark::DoNotOptimize(j);
  }
  report(state, "nlohmann parse");
}
void BM_NlohmannDump(benchmark::State& state) {
  auto j = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto s = j.dump(2);
    benchmark::DoNotOptimize(s);
  }
  report(state, "nlohmann dump");
}
void BM_NlohmannDumpCompact(benchmark::State& state) {
  auto j = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  report(state, "nlohmann dump compact");
}
void BM_SimdjsonParse(benchmark::State& state) {
  // The parser lives outside the loop, so its buffers are reused from pass to pass. simdjson needs
  // readable padding after the text, and that padded copy is also made untimed.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(document());
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  report(state, "simdjson parse");
}

// The function names registered here are the keys main looks up. Renaming one, or adding arguments
// that extend its run name, makes its ratio line disappear without an error.
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);

// Collects bytes/s per benchmark for the ratio lines: the median over repetitions when repeated.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base call keeps the usual console table. With repetitions the library also passes
  // aggregates such as mean and standard deviation as runs; just the median is kept, and single
  // runs go to rates, where the last one wins.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const double mbps = it->second.value / 1e6;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians[r.run_name.str()] = mbps;
      } else {
        rates[r.run_name.str()] = mbps;
      }
    }
  }
  std::map<std::string, double> rates, medians;
};

}  // namespace

// Unless told otherwise, each benchmark runs five times, the runs of all of them shuffled together,
// so that a load that comes and goes on a shared machine falls on both sides of a ratio alike.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repeats_given = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--benchmark_repetitions")) repeats_given = true;
  // These are named strings because args holds pointers into them, so they must outlive the call
  // to Initialize.
  std::string repeats = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  if (!repeats_given) {
    args.push_back(repeats.data());
    args.push_back(interleave.data());
  }
  // Counted before the closing null pointer is added, as argc does not count argv[argc]. Without
  // arguments n is 3: the program name and the two defaults.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  std::printf("document: %.1f MB\n", static_cast<double>(document().size()) / 1e6);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Starts from the single runs and lets medians replace them, so a run without repetitions still
  // gets its figures.
  auto r = rep.rates;
  for (const auto& [k, v] : rep.medians) r[k] = v;
  for (const auto& [k, v] : r) std::printf("%-22s %8.1f MB/s\n", k.c_str(), v);
  const auto ratio = [](const char* what, double x, zo_bench::Aim aim, double bound) {
    std::printf("%s: %.2fx %s\n", what, x, zo_bench::goal(x, aim, bound).c_str());
  };
  // A benchmark filter may leave some names out. The checks keep operator[] from inserting a zero
  // rate and dividing by it.
  if (r.count("BM_TypedRead") && r.count("BM_NlohmannParse") && r.count("BM_SimdjsonParse")) {
    ratio("typed read / nlohmann parse", r["BM_TypedRead"] / r["BM_NlohmannParse"], zo_bench::Aim::at_least, 2);
    // Here the other library is on top, so lower is better: 2100 MB/s against 700 gives 3.00x,
    // within the bound of 4.
    ratio("simdjson parse / typed read", r["BM_SimdjsonParse"] / r["BM_TypedRead"], zo_bench::Aim::at_most, 4);
  }
  if (r.count("BM_TypedWrite") && r.count("BM_NlohmannDump"))
    ratio("typed write / nlohmann dump", r["BM_TypedWrite"] / r["BM_NlohmannDump"], zo_bench::Aim::at_least, 3);
  if (r.count("BM_ValueWrite") && r.count("BM_NlohmannDump"))
    ratio("value write / nlohmann dump", r["BM_ValueWrite"] / r["BM_NlohmannDump"], zo_bench::Aim::at_least, 3);
  if (r.count("BM_TypedWriteCompact") && r.count("BM_NlohmannDumpCompact"))
    ratio("typed write compact / nlohmann dump compact", r["BM_TypedWriteCompact"] / r["BM_NlohmannDumpCompact"],
          zo_bench::Aim::at_least, 3);
  benchmark::Shutdown();
}
