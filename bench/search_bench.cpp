// The search service at 100,000 windows (2,000 assets x 50) with vectors of dimension 384, the
// embedder the studio ships, on stand-in models of that width whose own run time is negligible
// (one table lookup per token), so that the figures show the index's own cost.
//
// The footage is made and indexed once; the searches are then measured in one child of this
// program per core count, pinned with taskset to 2, 4 and 8 cores, each measuring side by side:
//   - anchor: the stages of each query on an open index (query embedding, vector ranking, full
//     text, the rest of the fused search, reranking), what a search costs without the service;
//   - searches through zo_search::SearchModels::search, the entry the studio's search route uses
//     (open, synchronise, fused search, rerank), p50 over the rounds, and what the service adds
//     to the stages. Goals on 4 cores: a query with no full-text terms <= 8 ms, a typical
//     two-word query <= 20 ms, the service adding at most 2 ms to the stages;
//   - a synchronisation with nothing to do (open the index and synchronise it), goal <= 5 ms;
//   - one pass over 100,000 x 384 floats on one core (the memory floor of a vector scan).
// Each round runs the service and the open index one after the other, so both see the same load
// of a shared machine.
// Words of the corpus: one topic word of sixty, so a topic word matches a few per cent of the
// windows, as words of real descriptions do. Every window's terms hold its asset's name
// ("IMG_00042.MOV": "img", "mov", ...), so the name query matches every window in the full text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "pinned_child.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/index.hpp"
#include "zo_search/rerank.hpp"
#include "zo_search/service.hpp"

namespace {

namespace fs = std::filesystem;
using zo_bench::die;
using zo_bench::must;
using namespace zo_contracts;
using Clock = std::chrono::steady_clock;

constexpr int kDimension = 384;
constexpr int kAssets = 2000;
constexpr int kWindows = 50;
constexpr int kRounds = 40;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::vector<std::string> kTopics = {"beach", "sea", "ocean", "mountain", "snow", "city",
                                          "street", "food", "dinner", "dog", "cat", "sunset"};

std::string words(std::mt19937& rng, int n, unsigned topic_every) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    if (rng() % topic_every == 0)
      out += kTopics[rng() % kTopics.size()];
    else
      out += fmt::format("w{}", rng() % 5000);
  }
  return out;
}

struct Footage {
  fs::path root;
  zo_media::files::MediaFiles files;
  Project project;
};

Footage make_footage(const fs::path& root, int assets, int windows, unsigned topic_every, std::mt19937& rng) {
  Footage f{root, zo_media::files::MediaFiles(root, {"inbox", "artifacts"}), {}};
  f.project.id = "bench";
  fs::create_directories(root / "footage");
  for (int a = 0; a < assets; ++a) {
    MediaAsset asset;
    asset.id = fmt::format("asset-{:05}", a);
    asset.name = fmt::format("IMG_{:05}.MOV", a);
    asset.info.kind = a % 4 == 0 ? MediaKind::image : MediaKind::video;
    asset.source_path = (root / "footage" / asset.name).string();
    if (std::FILE* file = std::fopen(asset.source_path.c_str(), "w")) {
      std::fputs("bytes", file);
      std::fclose(file);
    }
    const auto sig = zo_search::catalog::source_on_disk(asset.source_path);
    if (!sig) die("no source signature");
    asset.source_size = sig->size;
    asset.source_modified_ms = sig->modified_ms;
    visual::VisualResult result;
    for (int e = 0; e < 3; ++e) {
      visual::VisualFrameEvidence ev;
      ev.id = visual::frame_evidence_id(static_cast<std::size_t>(e));
      result.evidence.push_back(ev);
    }
    for (int w = 0; w < windows; ++w) {
      visual::VisualSegment s;
      s.id = fmt::format("w{}", w);
      s.range = {w * 1'000'000LL, (w + 1) * 1'000'000LL};
      s.output.title = words(rng, 3, topic_every);
      s.output.description = words(rng, 12, topic_every);
      s.output.claims = {{words(rng, 4, topic_every), visual::VisualClaimKind::observation, {"frame-000000"}, {}},
                         {words(rng, 4, topic_every), visual::VisualClaimKind::inference, {"frame-000001"}, {}}};
      result.segments.push_back(std::move(s));
    }
    const std::string run = "run-" + asset.id;
    auto doc = zo_basics::make_analysis_document(analysis::AnalysisTool::visual, &asset, run, json::Value::object(),
                                                 std::move(result));
    const std::string folder = "artifacts/bench/" + run;
    must(zo_basics::write_analysis_document(root / folder, doc), "write result");
    asset.analyses = {{analysis::AnalysisTool::visual, run, folder + "/result.json",
                       analysis::SourceSignature{asset.source_size, asset.source_modified_ms}, json::Value::object()}};
    f.project.assets.push_back(std::move(asset));
  }
  return f;
}

// One pass over as many floats as the index stores, on one core: the floor of any exact scan.
double memory_floor_ms() {
  std::vector<std::uint32_t> data(static_cast<std::size_t>(kAssets) * kWindows * kDimension);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint32_t>(i * 2654435761u);
  std::uint32_t sink = 0;
  const double best = zo_bench::best_of(7, [&] {
    std::uint32_t acc = 0;
    for (std::uint32_t v : data) acc ^= v;
    sink ^= acc;
  });
  if (sink == 0x12345678u) std::printf(" ");
  return best * 1000.0;
}

struct Query {
  const char* text;
  const char* what;
};

const Query kQueries[] = {
    {"。！", "query with no full-text terms"},
    {"snow mountain", "typical two-word query"},
    {"IMG_00042.MOV", "asset name (its terms match every window)"},
    {"beach", "one topic word"},
    {"w17 city", "two words, one rare"},
    {"ocean street dog", "three topic words"},
    {"海边 sunset", "CJK and a topic word"},
};
constexpr std::size_t kNoTerms = 0, kTwoWords = 1;  // the queries with goals

// The goals, on 4 cores.
constexpr double kNoTermsGoal = 8.0, kTwoWordsGoal = 20.0, kServiceGoal = 2.0, kResyncGoal = 5.0;

struct Figures {
  double stages[2] = {0, 0};   // no terms, two words: p50 on an open index
  double service[2] = {0, 0};  // the same through the service
  double resync = 0;
};

// The measuring child: the searches of the indexed footage in `work`, on the cores it was given.
int measure(const fs::path& work) {
  layout::init(std::nullopt, work / "models");
  auto embedder = must(zo_search::models::TextEmbedder::open(), "open the embedder");
  auto reranker = must(zo_search::models::Reranker::open(), "open the reranker");
  Footage f{work / "root", zo_media::files::MediaFiles(work / "root", {"inbox", "artifacts"}), {}};
  f.project = must(from_json<Project>(must(zo_basics::read_file(work / "project.json"), "read the project")), "read the project");

  zo_search::SearchModels service;
  must(service.search(f.root, f.project, f.files, "beach", std::nullopt), "first search");

  Figures figures;
  std::vector<double> resync;
  for (int i = 0; i < kRounds; ++i) {
    const auto t = Clock::now();
    auto index = must(zo_search::index::SearchIndex::open(f.root, f.project), "open");
    must(index.synchronize(f.project, f.files, embedder), "synchronize");
    resync.push_back(ms(Clock::now() - t));
  }
  figures.resync = p50(resync);

  std::printf("    %-44s %8s %8s %8s   %8s %8s %8s %9s %8s %8s\n", "p50 (ms)", "service", "stages", "added",
              "embed", "vector", "full text", "rest", "rerank", "");
  for (std::size_t qi = 0; qi < std::size(kQueries); ++qi) {
    const Query& q = kQueries[qi];
    std::vector<double> service_ms, stages_ms, embed_ms, vector_ms, text_ms, rest_ms, rerank_ms;
    for (int i = 0; i < kRounds; ++i) {
      auto t = Clock::now();
      must(service.search(f.root, f.project, f.files, q.text, std::nullopt), "search");
      service_ms.push_back(ms(Clock::now() - t));

      auto index = must(zo_search::index::SearchIndex::open(f.root, f.project), "open");
      t = Clock::now();
      auto found = must(index.search_profiled(q.text, std::nullopt, embedder), "search");
      const double all = ms(Clock::now() - t);
      const auto r = Clock::now();
      const bool names = std::all_of(found.hits.begin(), found.hits.end(), [&](const auto& h) {
        return zo_search::index::name_matches(h.window.asset_name, q.text);
      });
      if (!found.hits.empty() && !names) must(zo_search::index::rerank(q.text, found.hits, reranker), "rerank");
      rerank_ms.push_back(ms(Clock::now() - r));
      embed_ms.push_back(ms(found.embedding));
      vector_ms.push_back(ms(found.vector_ranking));
      text_ms.push_back(ms(found.full_text_ranking));
      rest_ms.push_back(all - embed_ms.back() - vector_ms.back() - text_ms.back());
      stages_ms.push_back(all + rerank_ms.back());
    }
    const double sv = p50(service_ms), st = p50(stages_ms);
    if (qi == kNoTerms || qi == kTwoWords) {
      figures.service[qi] = sv;
      figures.stages[qi] = st;
    }
    std::printf("    %-44s %8.2f %8.2f %+8.2f   %8.2f %8.2f %8.2f %9.2f %8.2f\n", q.what, sv, st, sv - st, p50(embed_ms),
                p50(vector_ms), p50(text_ms), p50(rest_ms), p50(rerank_ms));
  }
  std::printf("    synchronisation with nothing to do (open and synchronise): p50 %.2f ms\n", figures.resync);
  std::printf("FIGURES %.4f %.4f %.4f %.4f %.4f\n", figures.stages[0], figures.service[0], figures.stages[1],
              figures.service[1], figures.resync);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--measure") return measure(argv[2]);

  const fs::path work = fs::temp_directory_path() / ("zo-search-bench-" + zo_basics::new_id());
  fs::create_directories(work / "models");
  const std::string cmd = fmt::format("'{}' '{}' '{}' {} > /dev/null", ZO_PYTHON3, ZO_SEARCH_MODELS_SCRIPT,
                                      (work / "models").string(), kDimension);
  if (std::system(cmd.c_str()) != 0) die("the stand-in models could not be made");
  layout::init(std::nullopt, work / "models");
  {
    auto embedder = must(zo_search::models::TextEmbedder::open(), "open the embedder");
    if (must(embedder.encode("beach", true), "encode").size() != kDimension) die("the embedder has another width");

    std::mt19937 rng(42);
    fs::create_directories(work / "root");
    Footage f = make_footage(fs::canonical(work / "root"), kAssets, kWindows, 60u, rng);
    auto start = Clock::now();
    {
      auto index = must(zo_search::index::SearchIndex::open(f.root, f.project), "open");
      auto coverage = must(index.synchronize(f.project, f.files, embedder), "synchronize");
      if (coverage.indexed != static_cast<std::uint64_t>(kAssets)) die("not every asset indexed");
    }
    const double fresh_s = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string project = must(to_json(f.project), "write the project");
    must(zo_basics::write_atomic(work / "project.json", project, zo_basics::Sync::full), "write the project");
    const int total = kAssets * kWindows;
    const double floor_ms = memory_floor_ms();
    std::printf("%d windows (%d assets x %d), dimension %d, %.0f MB of window vectors; %ld processors online\n",
                total, kAssets, kWindows, kDimension, total * kDimension * 4 / 1e6, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  one pass over the vectors on one core: %.2f ms (%.1f GB/s)\n", floor_ms,
                total * kDimension * 4 / 1e6 / floor_ms);
    std::printf("  synchronisation into a fresh index: %.1f s (%.0f windows/s, embedding included)\n", fresh_s,
                total / fresh_s);
  }

  // One child per core count, each measuring the service against the open index side by side.
  const int counts[] = {2, 4, 8};
  Figures figures[3];
  for (int c = 0; c < 3; ++c) {
    const int cores = counts[c];
    std::printf("  pinned to %d cores (taskset -c 0-%d): service = open, synchronise, search, rerank; stages = the\n"
                "  same search on an open index; added = service - stages\n",
                cores, cores - 1);
    std::fflush(stdout);
    const std::string line = zo_bench::pinned_child(cores, {"--measure", work.string()});
    Figures& fg = figures[c];
    if (std::sscanf(line.c_str(), "FIGURES %lf %lf %lf %lf %lf", &fg.stages[0], &fg.service[0], &fg.stages[1],
                    &fg.service[1], &fg.resync) != 5)
      die("unreadable figures");
  }

  std::printf("  summary, p50 (ms)                       2 cores   4 cores   8 cores   goal on 4 cores\n");
  auto row = [&](const char* what, auto value, double bound) {
    std::printf("    %-36s", what);
    for (const Figures& fg : figures) std::printf(" %9.2f", value(fg));
    if (bound > 0)
      std::printf("   %s", zo_bench::goal(value(figures[1]), zo_bench::Aim::at_most, bound, " ms").c_str());
    std::printf("\n");
  };
  row("no terms: stages on an open index", [](const Figures& fg) { return fg.stages[0]; }, 0);
  row("no terms: service", [](const Figures& fg) { return fg.service[0]; }, kNoTermsGoal);
  row("no terms: service - stages", [](const Figures& fg) { return fg.service[0] - fg.stages[0]; }, kServiceGoal);
  row("two words: stages on an open index", [](const Figures& fg) { return fg.stages[1]; }, 0);
  row("two words: service", [](const Figures& fg) { return fg.service[1]; }, kTwoWordsGoal);
  row("two words: service - stages", [](const Figures& fg) { return fg.service[1] - fg.stages[1]; }, kServiceGoal);
  row("two words: service / stages", [](const Figures& fg) { return fg.service[1] / fg.stages[1]; }, 0);
  row("synchronisation with nothing to do", [](const Figures& fg) { return fg.resync; }, kResyncGoal);
  std::printf("  The real models' inference (query embedding, reranking) is not counted in the figures above;\n"
              "  the asset-name query's full text is FTS5's bm25 over every window, which its ranking needs.\n");
  std::error_code ec;
  fs::remove_all(work, ec);
}
