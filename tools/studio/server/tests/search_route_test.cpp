// The project search route with its cache, in process over a temporary data root.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_studio/blocking_pool.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/search.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/open_files.hpp"
#include "zo_test/tiny_search_models.hpp"
#include "zo_test/understood_assets.hpp"

namespace {

namespace fs = std::filesystem;

// A search opens its models first: give it time on a loaded machine.
constexpr int kSearchSeconds = 120;
using zo_contracts::MediaAsset;
using zo_contracts::Project;

struct Fixture {
  zo_test::TempDir root;
  zo_studio::AppState state = make(root);
  std::string project_id;
  fs::path source = root.path / "footage" / "a.mov";

  static zo_studio::AppState make(const zo_test::TempDir& root) {
    zo_test::write_paths(root.path);
    return *zo_studio::AppState::make(root.path);
  }

  // A project with one asset that has a source file and no understanding.
  Fixture() {
    auto request = zo_contracts::from_json<zo_contracts::CreateProject>(
        R"({"name":"trip","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}})");
    auto created = state.editor.create(*request);
    EXPECT_TRUE(created) << created.error().to_string();
    project_id = created->id;
    zo_test::write_text(source, "bytes");
    Project p = *created;
    MediaAsset a;
    a.id = "a1";
    a.name = "a.mov";
    a.source_path = source.string();
    p.assets.push_back(a);
    EXPECT_TRUE(state.editor.write_json(*state.editor.task_path(project_id), p));
  }

  static zo_studio::Request request(const std::string& body, const std::string& id) {
    zo_studio::Request req;
    req.method = zo_studio::Method::post;
    req.target = "/api/projects/" + id + "/search";
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    req.params = {{"id", id}};
    return req;
  }
  zo_studio::Response post(const std::string& body, const std::string& id) {
    zo_studio::Response out;
    zo_studio::search_project(request(body, id), state, [&out](zo_studio::Response r) { out = std::move(r); });
    return out;
  }
  zo_studio::Response post(const std::string& body) { return post(body, project_id); }
  // Through `pool`, on the calling thread.
  zo_studio::Response post_to(zo_studio::BlockingPool& pool, const std::string& body) {
    zo_studio::Response out;
    zo_studio::search::answer_search(pool, request(body, project_id), state,
                                     [&out](zo_studio::Response r) { out = std::move(r); });
    return out;
  }
};

// On the calling thread only, from here on: no thread can be started (every clone fails with EAGAIN).
bool forbid_threads_here() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string code_of(const zo_studio::Response& r) {
  auto v = zo_contracts::json::parse_value(r.body);
  return v && v->is_object() && (*v)["code"].is_string() ? (*v)["code"].as_string() : "";
}

constexpr const char* kPending = R"({"status":"indexing"})";
constexpr const char* kReady =
    R"({"coverage":{"damaged":0,"indexed":0,"unanalyzed":1,"unavailable":0},"hits":[],"status":"ready"})";

TEST(SearchRoute, PendingThenReadySharedByKeyUntilTheMediaChange) {
  zo_test::search::ScopedSearchModels models;
  Fixture f;
  EXPECT_EQ(f.post(R"({"query":" beach "})").body, kPending);
  ASSERT_TRUE(zo_test::eventually([&] { return f.post(R"({"query":" beach "})").body != kPending; }, kSearchSeconds));
  struct Step {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string body;
    std::string answer;
  };
  const Step steps[] = {
      {"the finished answer stays", {}, R"({"query":" beach "})", kReady},
      {"the same trimmed query shares it", {}, R"({"query":"beach"})", kReady},
      {"a kind is another key", {}, R"({"query":"beach","kind":"video"})", kPending},
      {"the array form", {}, R"(["beach",null])", kReady},
      {"a touched source drops the results",
       [](Fixture& f) {
         fs::last_write_time(f.source, fs::last_write_time(f.source) + std::chrono::seconds(3));
       },
       R"({"query":"beach"})", kPending},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.change) s.change(f);
    auto r = f.post(s.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, s.answer);
  }
  // The search started for the new media finishes.
  EXPECT_TRUE(zo_test::eventually([&] { return f.post(R"({"query":"beach"})").body == kReady; }, kSearchSeconds));
}

// Nothing of a project's search index stays open once the project is removed or deleted.
TEST(SearchRoute, RemovingTheProjectClosesItsIndex) {
  zo_test::search::ScopedSearchModels models;
  for (const bool permanent : {false, true}) {
    SCOPED_TRACE(permanent);
    Fixture f;
    EXPECT_EQ(f.post(R"({"query":"beach"})").body, kPending);
    ASSERT_TRUE(zo_test::eventually([&] { return f.post(R"({"query":"beach"})").body == kReady; }, kSearchSeconds));
    const fs::path index = f.state.editor.root() / ".cache" / "media-search" / f.project_id / "index-v5.sqlite";
    EXPECT_TRUE(zo_test::open_in_process(index));
    zo_studio::Request req;
    req.method = zo_studio::Method::delete_;
    req.target = "/api/projects/" + f.project_id;
    req.body = permanent ? R"({"permanent":true})" : R"({"permanent":false})";
    req.headers.push_back({"Content-Type", "application/json"});
    req.params = {{"id", f.project_id}};
    std::atomic<bool> replied = false;
    zo_studio::Response out;
    zo_studio::remove_project(std::move(req), f.state, [&](zo_studio::Response r) {
      out = std::move(r);
      replied = true;
    });
    ASSERT_TRUE(zo_test::eventually([&] { return replied.load(); }, kSearchSeconds));
    EXPECT_EQ(out.body, R"({"ok":true})");
    EXPECT_FALSE(zo_test::open_in_process(index));
  }
}

// An embedder whose files are there but are no model: a search starts and fails at once, before
// the model runtime is touched.
struct BrokenEmbedder {
  zo_test::TempDir dir;
  zo_test::ScopedLayout layout{std::nullopt, dir.path};
  BrokenEmbedder() {
    dir.write(std::string(zo_test::search::kEmbedderFolder) + "/model.onnx", "not a network");
    dir.write(std::string(zo_test::search::kEmbedderFolder) + "/tokenizer.json", "not a tokenizer");
  }
};

std::string details_of(const zo_studio::Response& r) {
  auto v = zo_contracts::json::parse_value(r.body);
  return v && v->is_object() && (*v)["details"].is_string() ? (*v)["details"].as_string() : "";
}

// The asset ids of a ready answer's hits; none for any other answer.
std::optional<std::vector<std::string>> ready_hits(const zo_studio::Response& r) {
  auto v = zo_contracts::json::parse_value(r.body);
  if (!v || !v->is_object() || (*v)["status"] != zo_contracts::json::Value("ready") || !(*v)["hits"].is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const auto& hit : (*v)["hits"].as_array())
    out.push_back(hit["window"]["asset_id"].is_string() ? hit["window"]["asset_id"].as_string() : "");
  return out;
}

// A project with the understood video "beach" (one window about the sea), served by its own state:
// "ocean" finds it by meaning alone, so that search needs the reranker too.
struct Understood {
  zo_test::workflows::Studio studio;
  zo_studio::AppState state;

  Understood() : state(understood(studio)) {}

  static zo_studio::AppState understood(const zo_test::workflows::Studio& s) {
    auto video = zo_test::workflows::add_asset(s, "beach", zo_contracts::MediaKind::video, 1'000'000);
    zo_contracts::visual::VisualResult result;
    result.segments = {zo_test::workflows::segment("w1", 0, 1'000'000)};
    result.segments[0].output.title = "beach";
    result.segments[0].output.description = "sea";
    zo_test::workflows::understand(s, video, "v1", result);
    return *zo_studio::AppState::make(s.root);
  }

  zo_studio::Response post(const std::string& body) {
    zo_studio::Response out;
    zo_studio::search_project(Fixture::request(body, studio.project_id), state,
                              [&out](zo_studio::Response r) { out = std::move(r); });
    return out;
  }
  // The answer once the search under way (if any) has ended.
  zo_studio::Response settled(const std::string& body) {
    zo_studio::Response r;
    EXPECT_TRUE(zo_test::eventually([&] {
      r = post(body);
      return r.body != kPending;
    }, kSearchSeconds));
    return r;
  }
};

// A missing model fails every search that needs it until it is put in place: each request
// answers model_missing naming the model's folder, none "indexing" in between. Without the
// embedder that is known before any search; whether the reranker is needed only the search finds.
TEST(SearchRoute, AMissingModelIsAnsweredEveryTimeUntilItIsInPlace) {
  struct Row {
    const char* folder;
    const char* file;
    bool known_at_once;
  };
  const Row rows[] = {
      {zo_test::search::kEmbedderFolder, "model.onnx", true},
      {zo_test::search::kEmbedderFolder, "tokenizer.json", true},
      {zo_test::search::kRerankerFolder, "model.onnx", false},
      {zo_test::search::kRerankerFolder, "tokenizer.json", false},
  };
  const std::string ocean = R"({"query":"ocean"})";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.folder) + "/" + row.file);
    zo_test::search::ScopedSearchModels models;
    const fs::path folder = models.dir() / row.folder;
    fs::remove(folder / row.file);
    Understood u;
    zo_studio::Response first = u.post(ocean);
    if (!row.known_at_once) {
      EXPECT_EQ(first.body, kPending);
      first = u.settled(ocean);
    }
    EXPECT_EQ(code_of(first), "model_missing") << first.body;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto r = u.post(ocean);
      EXPECT_EQ(code_of(r), "model_missing") << r.body;
      EXPECT_EQ(details_of(r), folder.string()) << r.body;
    }
    // Put in place, the model serves the next search.
    fs::copy_file(zo_test::search::made_search_models() / row.folder / row.file, folder / row.file);
    EXPECT_EQ(u.post(ocean).body, kPending);
    const auto ready = u.settled(ocean);
    EXPECT_EQ(ready_hits(ready), std::vector<std::string>{"beach"}) << ready.body;
  }
}

// A search that failed for a cause that stays (a broken model) is answered every time until the
// model files change; one that failed for a cause of the moment (a file where the index folder
// belongs) is answered once, and the next request searches again.
TEST(SearchRoute, AFailureThatStaysIsAnsweredEveryTimeAPassingOneOnce) {
  {
    SCOPED_TRACE("a broken embedder");
    BrokenEmbedder broken;
    Fixture f;
    EXPECT_EQ(f.post(R"({"query":"beach"})").body, kPending);
    zo_studio::Response failed;
    ASSERT_TRUE(zo_test::eventually([&] {
      failed = f.post(R"({"query":"beach"})");
      return failed.body != kPending;
    }, kSearchSeconds));
    EXPECT_EQ(code_of(failed), "search_model_error") << failed.body;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(code_of(f.post(R"({"query":"beach"})")), "search_model_error");
    // Another network in its place: the next request searches again.
    broken.dir.write(std::string(zo_test::search::kEmbedderFolder) + "/model.onnx", "still not a network");
    EXPECT_EQ(f.post(R"({"query":"beach"})").body, kPending);
    EXPECT_TRUE(zo_test::eventually([&] { return f.post(R"({"query":"beach"})").body != kPending; }, kSearchSeconds));
  }
  {
    SCOPED_TRACE("a file where the index folder belongs");
    zo_test::search::ScopedSearchModels models;
    Understood u;
    const fs::path index = u.studio.root / ".cache" / "media-search" / u.studio.project_id;
    zo_test::write_text(index, "in the way");
    const std::string ocean = R"({"query":"ocean"})";
    EXPECT_EQ(u.post(ocean).body, kPending);
    auto failed = u.settled(ocean);
    EXPECT_EQ(code_of(failed), "io_error") << failed.body;
    fs::remove(index);
    EXPECT_EQ(u.post(ocean).body, kPending);
    const auto ready = u.settled(ocean);
    EXPECT_EQ(ready_hits(ready), std::vector<std::string>{"beach"}) << ready.body;
  }
}

TEST(SearchRoute, Refusals) {
  Fixture f;
  struct Row {
    const char* name;
    std::string body;
    std::string id;
    std::string code;
  };
  const Row rows[] = {
      {"a blank query, before the project is looked at", R"({"query":"  "})", "no-such-project", "invalid_query"},
      {"an over-long query, before the project is looked at",
       R"({"query":")" + std::string(zo_search::index::max_query_characters + 1, 'a') + R"("})", "no-such-project",
       "invalid_query"},
      {"a kind that is not one", R"({"query":"a","kind":"audio"})", f.project_id, "invalid_request"},
      {"an array without its kind", R"(["a"])", f.project_id, "invalid_request"},
      {"an unknown project", R"({"query":"a"})", "no-such-project", "not_found"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(code_of(f.post(r.body, r.id)), r.code);
  }
}

// A pool that cannot start a thread refuses the search, naming the thread, and never runs it where
// it is posted (an I/O thread): the search is not left marked running, so the next one is refused
// alike instead of being answered as pending.
TEST(SearchRoute, ASearchNoThreadCanBeHadForIsRefusedNamed) {
  BrokenEmbedder broken;  // models there, so the search would start
  Fixture f;
  zo_studio::BlockingPool pool;
  using Answers = std::optional<std::vector<zo_studio::Response>>;
  std::promise<Answers> posted;
  auto answered = posted.get_future();
  std::thread poster([&] {
    if (!forbid_threads_here()) return posted.set_value(std::nullopt);
    std::vector<zo_studio::Response> answers;
    for (int i = 0; i < 2; ++i) answers.push_back(f.post_to(pool, R"({"query":"beach"})"));
    posted.set_value(std::move(answers));
  });
  if (answered.wait_for(std::chrono::seconds(kSearchSeconds)) != std::future_status::ready) {
    poster.detach();  // stuck in a search run where it was posted
    FAIL() << "the search never answered";
  }
  poster.join();
  auto answers = answered.get();
  if (!answers) GTEST_SKIP() << "no seccomp filter here";
  for (const auto& a : *answers) {
    EXPECT_EQ(a.status, 503u) << a.body;
    EXPECT_EQ(code_of(a), "resource_exhausted") << a.body;
    EXPECT_NE(a.body.find("a thread of the blocking pool: Resource temporarily unavailable"), std::string::npos)
        << a.body;
  }
}

}  // namespace
