// The search index over synthetic footage with the tiny stand-in embedder of the tests (hidden
// size 8, almost no arithmetic), so that the figures show the index's own cost:
//   1. synchronisation throughput: windows per second written into a fresh index (each window and
//      each grounded claim embedded once, as in a real synchronisation);
//   2. search latency of SearchIndex::search_profiled (query embedding, vector scan, full-text
//      query, fusion, documents and claims of the 30 hits), p50 and p99 over 200 queries, with the
//      split of its stages and the median of each query; the reranker is not run.
// Two corpora: "dense", one topic word of three, so a topic word matches about 40 % of the windows
// and the full-text query (bm25 over every match) is the largest part; "sparse", one topic word of
// sixty, so a topic word matches a few per cent of the windows, as words of real descriptions do.
// Sizes: 10,000 windows (500 assets × 20) and 100,000 windows (2,000 assets × 50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/index.hpp"

namespace {

namespace fs = std::filesystem;
using zo_bench::die;
using zo_bench::must;
using namespace zo_contracts;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  for (int a = 0; a < assets; ++a) {
    MediaAsset asset;
    asset.id = fmt::format("asset-{:05}", a);
    asset.name = fmt::format("IMG_{:05}.MOV", a);
    asset.info.kind = a % 4 == 0 ? MediaKind::image : MediaKind::video;
    asset.source_path = (root / "footage" / asset.name).string();
    fs::create_directories(root / "footage");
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

void run_size(const fs::path& work, int assets, int windows, bool dense,
              zo_search::models::TextEmbedder& embedder) {
  std::mt19937 rng(42);
  const int total = assets * windows;
  const fs::path root = work / fmt::format("root-{}-{}", total, dense ? "dense" : "sparse");
  fs::create_directories(root);
  Footage f = make_footage(fs::canonical(root), assets, windows, dense ? 3u : 60u, rng);

  auto start = Clock::now();
  {
    auto index = must(zo_search::index::SearchIndex::open(f.root, f.project), "open");
    auto coverage = must(index.synchronize(f.project, f.files, embedder), "synchronize");
    if (coverage.indexed != static_cast<std::uint64_t>(assets)) die("not every asset indexed");
  }
  const double sync_s = std::chrono::duration<double>(Clock::now() - start).count();

  start = Clock::now();
  {
    auto index = must(zo_search::index::SearchIndex::open(f.root, f.project), "open");
    must(index.synchronize(f.project, f.files, embedder), "synchronize");
  }
  const double resync_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  auto index = must(zo_search::index::SearchIndex::open(f.root, f.project), "open");
  const std::vector<std::string> queries = {"beach", "snow mountain", "w17 city", "海边 sunset", "dinner w4242",
                                            "IMG_00042.MOV", "ocean street dog", "。！"};
  std::vector<double> total_ms, embed_ms, vector_ms, text_ms;
  std::vector<std::vector<double>> per_query(queries.size());
  for (int i = 0; i < 200; ++i) {
    const std::string& q = queries[static_cast<std::size_t>(i) % queries.size()];
    const std::optional<MediaKind> kind = i % 5 == 4 ? std::optional(MediaKind::image) : std::nullopt;
    const auto t = Clock::now();
    auto found = must(index.search_profiled(q, kind, embedder), "search");
    total_ms.push_back(ms(Clock::now() - t));
    per_query[static_cast<std::size_t>(i) % queries.size()].push_back(total_ms.back());
    embed_ms.push_back(ms(found.embedding));
    vector_ms.push_back(ms(found.vector_ranking));
    text_ms.push_back(ms(found.full_text_ranking));
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  };
  std::printf("%d windows (%d assets x %d), %s corpus:\n", total, assets, windows, dense ? "dense" : "sparse");
  std::printf("  sync into a fresh index: %.2f s, %.0f windows/s; sync with nothing to do: %.1f ms\n", sync_s,
              total / sync_s, resync_ms);
  std::printf("  search: p50 %.2f ms, p99 %.2f ms (stage p50: embed %.2f, vector %.2f, full text %.2f)\n",
              pct(total_ms, 0.5), pct(total_ms, 0.99), pct(embed_ms, 0.5), pct(vector_ms, 0.5), pct(text_ms, 0.5));
  // Common words match a large share of the windows, and bm25 is computed for every match.
  for (std::size_t q = 0; q < queries.size(); ++q)
    std::printf("    p50 %7.2f ms  %s\n", pct(per_query[q], 0.5), queries[q].c_str());
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("zo-search-bench-" + zo_basics::new_id());
  fs::create_directories(work / "models");
  const std::string cmd = fmt::format("'{}' '{}' '{}' > /dev/null", ZO_PYTHON3, ZO_SEARCH_MODELS_SCRIPT,
                                      (work / "models").string());
  if (std::system(cmd.c_str()) != 0) die("the tiny models could not be made");
  layout::init(std::nullopt, work / "models");
  auto embedder = must(zo_search::models::TextEmbedder::open(), "open the embedder");
  for (bool dense : {false, true}) {
    run_size(work, 500, 20, dense, embedder);
    run_size(work, 2000, 50, dense, embedder);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}
