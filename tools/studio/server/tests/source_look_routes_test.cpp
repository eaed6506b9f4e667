// The routes that look at the source files of a project's assets, in process over a temporary data
// root, while a source's look is held as on a mount that stopped answering: each answers within
// its wait, naming the file, and answers as before once the look is let go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "../../../media/src/test_seams.hpp"
#include "test_support.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/routes_analysis.hpp"
#include "zo_studio/search.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/held_call.hpp"

namespace {

namespace fs = std::filesystem;
using zo_studio::Request;
using zo_studio::Response;

struct HeldSourceFixture {
  zo_test::TempDir root;
  zo_studio::AppState state = make(root);
  std::string project_id;
  fs::path source = root.path / "footage" / "a.mov";

  static zo_studio::AppState make(const zo_test::TempDir& root) {
    zo_test::write_paths(root.path);
    zo_studio::AppState state = *zo_studio::AppState::make(root.path);
    // Far above any look at a file here; only a held one reaches it.
    state.route_wait = std::chrono::seconds(2);
    return state;
  }

  // A project with one asset whose source is the file the import recorded.
  HeldSourceFixture() {
    auto request = zo_contracts::from_json<zo_contracts::CreateProject>(
        R"({"name":"trip","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}})");
    auto created = state.editor.create(*request);
    EXPECT_TRUE(created) << created.error().to_string();
    project_id = created->id;
    zo_test::write_text(source, "bytes");
    struct stat st {};
    EXPECT_EQ(::stat(source.c_str(), &st), 0);
    zo_contracts::Project p = *created;
    zo_contracts::MediaAsset a;
    a.id = "a1";
    a.name = "a.mov";
    a.source_path = source.string();
    a.source_size = static_cast<std::uint64_t>(st.st_size);
    a.source_modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    p.assets.push_back(a);
    EXPECT_TRUE(state.editor.write_json(*state.editor.task_path(project_id), p));
  }
};

using RouteHandler = void (*)(Request, zo_studio::AppState, zo_studio::Reply);

struct LookRouteRow {
  const char* name;
  zo_studio::Method method;
  const char* target;  // after "/api/projects/{id}"
  const char* body;
  RouteHandler handler;
};

void PrintTo(const LookRouteRow& row, std::ostream* os) { *os << row.name; }

const LookRouteRow kSourceLookRoutes[] = {
    {"analyses", zo_studio::Method::get, "/analyses", "", zo_studio::analysis_statuses},
    {"media", zo_studio::Method::get, "/assets/a1/media", "", zo_studio::asset_media},
    {"original_media", zo_studio::Method::get, "/assets/a1/media?original=true", "", zo_studio::asset_media},
    {"search", zo_studio::Method::post, "/search", R"({"query":"beach"})", zo_studio::search_project},
};

class SourceLookRoutes : public ::testing::TestWithParam<LookRouteRow> {
 protected:
  Response call(HeldSourceFixture& f) {
    const LookRouteRow& row = GetParam();
    Request req;
    req.method = row.method;
    req.target = "/api/projects/" + f.project_id + row.target;
    req.body = row.body;
    if (*row.body) req.headers.push_back({"Content-Type", "application/json"});
    req.params = {{"id", f.project_id}, {"asset", "a1"}};
    Response out;
    row.handler(std::move(req), f.state, [&out](Response r) { out = std::move(r); });
    return out;
  }
};

zo_contracts::json::Value answer_body(const Response& r) {
  return zo_contracts::json::parse_value(r.body).value_or(zo_contracts::json::Value());
}

TEST_P(SourceLookRoutes, AnswerNamingTheFileWhileItsLookIsHeldAndAsBeforeOnceItAnswers) {
  HeldSourceFixture f;
  auto hold = std::make_shared<zo_test::HeldCall>();
  Response held;
  {
    zo_media::ScopedSourceLook seam([hold, source = f.source](const fs::path& path) {
      if (path == source) hold->hold();
    });
    held = call(f);
  }
  // Answered while the look was still held.
  EXPECT_TRUE(hold->release()) << "the route waited for the held look";
  const zo_contracts::json::Value error = answer_body(held);
  ASSERT_TRUE(error.is_object()) << held.status << " " << held.body;
  EXPECT_EQ(error["code"].as_string(), "io_error") << held.body;
  ASSERT_TRUE(error["details"].is_string()) << held.body;
  EXPECT_NE(error["details"].as_string().find(f.source.string()), std::string::npos) << held.body;
  EXPECT_NE(error["details"].as_string().find("no answer within 2000 ms"), std::string::npos) << held.body;

  // The file answers again: so does the route, as it did before.
  const Response again = call(f);
  const zo_contracts::json::Value answer = answer_body(again);
  EXPECT_FALSE(answer.is_object() && answer["code"].is_string() && answer["code"].as_string() == "io_error")
      << again.body;
}

INSTANTIATE_TEST_SUITE_P(Routes, SourceLookRoutes, ::testing::ValuesIn(kSourceLookRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
