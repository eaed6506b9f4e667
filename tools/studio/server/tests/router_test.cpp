#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "zo_studio/router.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

using zo_studio::Method;
using zo_studio::Request;
using zo_studio::Response;
using zo_studio::RouteTable;

namespace {

// The server's whole route table, in registration order.
const std::pair<Method, const char*> kRoutes[] = {
    {Method::get, "/api/health"},
    {Method::get, "/api/analysis-options"},
    {Method::get, "/api/model/status"},
    {Method::get, "/api/cloud"},
    {Method::post, "/api/cloud/sign-in"},
    {Method::post, "/api/cloud/sign-out"},
    {Method::post, "/api/cloud/mode"},
    {Method::get, "/api/cloud/usage"},
    {Method::post, "/api/cloud/check"},
    {Method::post, "/api/model/configure"},
    {Method::delete_, "/api/model/api-key/{provider}"},
    {Method::post, "/api/model/login"},
    {Method::post, "/api/model/logout"},
    {Method::get, "/api/model/requests/{id}"},
    {Method::delete_, "/api/model/requests/{id}"},
    {Method::post, "/api/model/requests/{id}/answer"},
    {Method::post, "/api/model/requests/{id}/cancel"},
    {Method::get, "/api/projects/{id}/analyses"},
    {Method::post, "/api/projects/{id}/analyses"},
    {Method::post, "/api/projects/{id}/assets/{asset}/analyses"},
    {Method::get, "/api/projects"},
    {Method::post, "/api/projects"},
    {Method::post, "/api/projects/reopen"},
    {Method::get, "/api/projects/{id}"},
    {Method::delete_, "/api/projects/{id}"},
    {Method::put, "/api/projects/{id}/name"},
    {Method::post, "/api/projects/{id}/search"},
    {Method::get, "/api/projects/{id}/overview"},
    {Method::get, "/api/projects/{id}/assets/{asset}/understanding"},
    {Method::get, "/api/styles"},
    {Method::post, "/api/projects/{id}/plans"},
    {Method::get, "/api/projects/{id}/plans"},
    {Method::get, "/api/projects/{id}/plans/{run}"},
    {Method::delete_, "/api/projects/{id}/plans/{run}"},
    {Method::post, "/api/projects/{id}/plans/{run}/confirm"},
    {Method::post, "/api/projects/{id}/plans/{run}/review"},
    {Method::post, "/api/projects/{id}/plans/{run}/script"},
    {Method::post, "/api/projects/{id}/plans/{run}/restore"},
    {Method::post, "/api/projects/{id}/plans/{run}/song"},
    {Method::post, "/api/projects/{id}/plans/{run}/song/original"},
    {Method::post, "/api/projects/{id}/plans/{run}/preview-timeline"},
    {Method::post, "/api/projects/{id}/plans/{run}/draft-candidates"},
    {Method::post, "/api/projects/{id}/plans/{run}/manual-candidate"},
    {Method::delete_, "/api/projects/{id}/plans/{run}/manual-candidate"},
    {Method::post, "/api/projects/{id}/plans/{run}/comments"},
    {Method::delete_, "/api/projects/{id}/plans/{run}/comments/{comment}"},
    {Method::post, "/api/projects/{id}/plans/{run}/repair"},
    {Method::post, "/api/projects/{id}/clips/{clip}/candidate"},
    {Method::post, "/api/projects/{id}/bgm"},
    {Method::delete_, "/api/projects/{id}/bgm"},
    {Method::post, "/api/projects/{id}/bgm/analysis"},
    {Method::put, "/api/projects/{id}/bgm/lyrics"},
    {Method::put, "/api/projects/{id}/timeline"},
    {Method::put, "/api/projects/{id}/timeline/restore"},
    {Method::delete_, "/api/projects/{id}/assets/{asset}"},
    {Method::post, "/api/projects/{id}/import"},
    {Method::post, "/api/dialogs/media"},
    {Method::post, "/api/dialogs/project-folder"},
    {Method::post, "/api/projects/{id}/inspect"},
    {Method::post, "/api/projects/{id}/exports"},
    {Method::post, "/api/projects/{id}/handoffs"},
    {Method::post, "/api/projects/{id}/assets/{asset}/samples"},
    {Method::post, "/api/projects/{id}/assets/{asset}/proxy"},
    {Method::get, "/api/projects/{id}/assets/{asset}/media"},
    {Method::get, "/api/artifacts/{*path}"},
    {Method::post, "/api/reveal"},
    {Method::get, "/api/runs/{id}"},
    {Method::post, "/api/runs/{id}/stop"},
    {Method::get, "/api/projects/{id}/runs/active"},
};

// Each handler answers "<METHOD> <pattern>" and its parameters, so a row can check who answered.
std::shared_ptr<const RouteTable> full_table() {
  auto table = std::make_shared<RouteTable>();
  for (const auto& [m, pattern] : kRoutes) {
    std::string name = std::string(zo_studio::method_name(m)) + " " + pattern;
    table->add(m, pattern, [name](Request r, zo_studio::Reply reply) {
      std::string body = name;
      for (const auto& [k, v] : r.params) body += " " + k + "=" + v;
      reply(Response::text(200, "text/plain", body));
    });
  }
  return table;
}

Response call(const zo_studio::App& app, Method m, std::string target) {
  Request r;
  r.method = m;
  r.target = std::move(target);
  std::optional<Response> out;
  app(std::move(r), [&](Response res) { out = std::move(res); });
  EXPECT_TRUE(out.has_value());
  return out ? *out : Response(0);
}

// A web root inside a temporary folder, so files beside the root stay inside the folder too.
struct WebRoot {
  zo_test::TempDir outer;
  std::filesystem::path path = outer.path / "web";
  WebRoot() { std::filesystem::create_directories(path); }
  void write(const std::string& rel, const std::string& text) const { zo_test::write_text(path / rel, text); }
};

std::string header(const Response& r, const char* name) {
  const std::string* h = r.find_header(name);
  return h ? *h : "<none>";
}

}  // namespace

TEST(Router, FullTableRegisters) {
  auto table = full_table();
  EXPECT_EQ(table->size(), 69u);
}

TEST(Router, DuplicateRouteIsAProgrammingError) {
  RouteTable table;
  table.add(Method::get, "/api/projects/{id}", {});
  EXPECT_THROW(table.add(Method::get, "/api/projects/{id}", {}), std::logic_error);
  EXPECT_NO_THROW(table.add(Method::delete_, "/api/projects/{id}", {}));
  EXPECT_THROW(table.add(Method::get, "/api/projects/{other}/x", {}), std::logic_error);
}

TEST(Router, DispatchTable) {
  WebRoot web;
  auto app = zo_studio::make_router(full_table(), web.path);
  struct Row {
    Method method;
    const char* target;
    unsigned status;
    const char* body;  // the handler that answered, or the static answer's body
    const char* allow = nullptr;
  } rows[] = {
      {Method::get, "/api/health", 200, "GET /api/health"},
      {Method::post, "/api/projects/reopen", 200, "POST /api/projects/reopen"},
      {Method::get, "/api/projects/reopen", 200, "GET /api/projects/{id} id=reopen"},
      {Method::get, "/api/projects/p1", 200, "GET /api/projects/{id} id=p1"},
      {Method::delete_, "/api/projects/p1", 200, "DELETE /api/projects/{id} id=p1"},
      {Method::patch, "/api/projects/p1", 405, "", "GET,HEAD,DELETE"},
      {Method::post, "/api/projects", 200, "POST /api/projects"},
      {Method::put, "/api/projects", 405, "", "GET,HEAD,POST"},
      {Method::get, "/api/projects/p1/plans/r9/comments/c3", 405, "", "DELETE"},
      {Method::delete_, "/api/projects/p1/plans/r9/comments/c3", 200,
       "DELETE /api/projects/{id}/plans/{run}/comments/{comment} id=p1 run=r9 comment=c3"},
      {Method::get, "/api/projects/p1/assets/a2/understanding", 200,
       "GET /api/projects/{id}/assets/{asset}/understanding id=p1 asset=a2"},
      {Method::post, "/api/projects/p1/plans/r9/song/original", 200,
       "POST /api/projects/{id}/plans/{run}/song/original id=p1 run=r9"},
      {Method::get, "/api/artifacts/a/b/c.jpg", 200, "GET /api/artifacts/{*path} path=a/b/c.jpg"},
      {Method::get, "/api/artifacts/one", 200, "GET /api/artifacts/{*path} path=one"},
      {Method::get, "/api/artifacts/%E4%B8%AD%20x.jpg", 200, "GET /api/artifacts/{*path} path=中 x.jpg"},
      {Method::get, "/api/projects/a%2Fb", 200, "GET /api/projects/{id} id=a/b"},
      {Method::get, "/api/projects/p1?x=1", 200, "GET /api/projects/{id} id=p1"},
      {Method::get, "/api/runs/r1", 200, "GET /api/runs/{id} id=r1"},
      {Method::get, "/api/model/requests/q1", 200, "GET /api/model/requests/{id} id=q1"},
      {Method::get, "/api/projects/p1/runs/active", 200, "GET /api/projects/{id}/runs/active id=p1"},
      // exact matching: no trailing slash added or removed, empty segments are no parameter
      {Method::get, "/api/projects/", 404, ""},
      {Method::get, "/api/health/", 404, ""},
      {Method::get, "/api/projects//runs/active", 404, ""},
      {Method::get, "/api/artifacts/", 404, ""},
      // paths outside the table go to the static service
      {Method::get, "/api/unknown", 404, ""},
      {Method::post, "/api/unknown", 405, "", "GET,HEAD"},
      {Method::get, "/api", 404, ""},
      // a parameter that is not UTF-8 once decoded
      {Method::get, "/api/projects/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      // a parameter that names a file carries no control character
      {Method::get, "/api/artifacts/a/x.json%00.html", 400, "Invalid URL: Control character in `path`"},
      {Method::get, "/api/artifacts/a/x%0a.json", 400, "Invalid URL: Control character in `path`"},
      {Method::get, "/api/artifacts/a/x%1f.json", 400, "Invalid URL: Control character in `path`"},
      {Method::get, "/api/projects/p%7F", 400, "Invalid URL: Control character in `id`"},
      {Method::get, "/api/projects/p1/assets/a%C2%9F/media", 400, "Invalid URL: Control character in `asset`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(zo_studio::method_name(r.method)) + " " + r.target);
    auto res = call(app, r.method, r.target);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.body);
    if (r.allow) {
      EXPECT_EQ(header(res, "allow"), r.allow);
    }
  }
}

TEST(Router, HeadUsesTheGetHandlerWithoutBody) {
  WebRoot web;
  auto app = zo_studio::make_router(full_table(), web.path);
  auto res = call(app, Method::head, "/api/projects/p1");
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(res.head_only);
  EXPECT_EQ(res.body_size(), std::string("GET /api/projects/{id} id=p1").size());  // Content-Length as for GET
  EXPECT_EQ(call(app, Method::head, "/api/reveal").status, 405u);
}

TEST(Router, StaticFiles) {
  WebRoot web;
  web.write("index.html", "<h1>studio</h1>");
  web.write("assets/app.js", "console.log(1)");
  web.write("assets/sub/index.html", "sub");
  web.write("sp ace.txt", "spaced");
  web.write("line\nfeed.txt", "control");
  web.write("unit\x1fsep.txt", "control");
  auto secret = web.outer.path / "secret.txt";
  zo_test::write_text(secret, "secret");
  // Links: one to a file inside the web root, two out of it (a file and a folder).
  std::filesystem::create_symlink(web.path / "assets/app.js", web.path / "linked.js");
  std::filesystem::create_symlink(secret, web.path / "out.txt");
  WebRoot elsewhere;
  elsewhere.write("index.html", "elsewhere");
  std::filesystem::create_symlink(elsewhere.path, web.path / "outdir");
  auto app = zo_studio::make_router(std::make_shared<RouteTable>(), web.path);

  struct Row {
    Method method;
    const char* target;
    unsigned status;
    const char* content;  // file content, or expected Location for 307
    const char* type = nullptr;
  } rows[] = {
      {Method::get, "/", 200, "<h1>studio</h1>", "text/html; charset=utf-8"},
      {Method::get, "/index.html", 200, "<h1>studio</h1>", "text/html; charset=utf-8"},
      {Method::get, "/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {Method::get, "/assets/sub/", 200, "sub"},
      {Method::get, "/assets", 307, "/assets/"},
      {Method::get, "/assets/sub", 307, "/assets/sub/"},
      {Method::get, "/sp%20ace.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {Method::get, "/missing.js", 404, ""},
      {Method::get, "/assets/", 404, ""},  // a folder without index.html
      {Method::get, "/missing/route", 404, ""},  // no single-page fallback
      {Method::get, "/../etc/passwd", 404, ""},
      {Method::get, "/assets/../../etc/passwd", 404, ""},
      {Method::get, "/%2e%2e/etc/passwd", 404, ""},
      {Method::get, "/assets%2F..%2F..%2Fetc%2Fpasswd", 404, ""},
      {Method::get, "/..%2f" "secret.txt", 404, ""},
      {Method::get, "/linked.js", 200, "console.log(1)"},
      {Method::get, "/out.txt", 404, ""},
      {Method::get, "/outdir/", 404, ""},
      {Method::get, "/outdir/index.html", 404, ""},
      {Method::get, "/outdir", 404, ""},
      // a name with a control character is never served, even when such a file exists
      {Method::get, "/index.html%00.js", 404, ""},
      {Method::get, "/line%0Afeed.txt", 404, ""},
      {Method::get, "/unit%1fsep.txt", 404, ""},
      // Never a protocol-relative Location, which a browser would take for another host.
      {Method::get, "//assets", 307, "/assets/"},
      {Method::get, "///assets/sub", 307, "/assets/sub/"},
      {Method::post, "/index.html", 405, ""},
      {Method::delete_, "/", 405, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(zo_studio::method_name(r.method)) + " " + r.target);
    auto res = call(app, r.method, r.target);
    EXPECT_EQ(res.status, r.status);
    if (r.status == 200) {
      ASSERT_TRUE(res.file);
      std::string bytes(res.file->size, '\0');
      ASSERT_EQ(pread(res.file->fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(bytes, r.content);
      if (r.type) {
        EXPECT_EQ(header(res, "content-type"), r.type);
      }
      EXPECT_EQ(header(res, "x-content-type-options"), "nosniff");
    } else if (r.status == 307) {
      EXPECT_EQ(header(res, "location"), r.content);
    } else if (r.status == 405) {
      EXPECT_EQ(header(res, "allow"), "GET,HEAD");
    } else {
      EXPECT_TRUE(res.body.empty());
      EXPECT_FALSE(res.file);
    }
  }
  auto head = call(app, Method::head, "/assets/app.js");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(head.body_size(), 14u);
}
