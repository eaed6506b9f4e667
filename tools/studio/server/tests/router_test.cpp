/*
 * Tests how a request finds its answer: first the route table, then the static files of a web
 * root. The server's real patterns are taken from its own table, but the dispatch tests replace
 * the handlers with ones that echo the route and its parameters, so a response body tells who
 * answered. Requests go straight into the App function, which must reply before it returns. The
 * static tests use an empty table and real files, links and a FIFO in temporary folders.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "zo_studio/app_state.hpp"
#include "zo_studio/router.hpp"
#include "zo_studio/routes.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/fifo.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

using zo_studio::Method;
using zo_studio::Request;
using zo_studio::Response;
using zo_studio::RouteTable;

namespace {

// The server's own route table, over the state of a fresh data root.
RouteTable studio_routes() {
  // A local that ends with this function. The returned table is therefore used for listing and
  // matching routes, not for running its handlers.
  zo_test::DataRoot root;
  auto state = zo_studio::AppState::make(root.path);
  EXPECT_TRUE(state) << state.error().to_string();
  // A failed state gives an empty table, so the tests go on and fail on the route count instead of
  // crashing.
  return state ? zo_studio::routes(*state) : RouteTable();
}

// The server's routes, each handler answering "<METHOD> <pattern>" and its parameters, so a row can
// check who answered.
std::shared_ptr<const RouteTable> full_table() {
  auto table = std::make_shared<RouteTable>();
  // Held in a variable so the table stays alive during the loop over its routes.
  const RouteTable studio = studio_routes();
  for (const auto& [m, pattern] : studio.routes()) {
    std::string name = std::string(zo_studio::method_name(m)) + " " + pattern;
    // The name is captured by value because the handler outlives this pass of the loop.
    table->add(m, pattern, [name](Request r, zo_studio::Reply reply) {
      std::string body = name;
      for (const auto& [k, v] : r.params) body += " " + k + "=" + v;
      reply(Response::text(200, "text/plain", body));
    });
  }
  return table;
}

// A path the pattern matches, each parameter given its name and "1" ("{id}" → "id1", "{*path}" →
// "path1/x"), with the parameters it fills in.
std::pair<std::string, std::string> concrete_path(const std::string& pattern) {
  // Both strings grow together. "/api/projects/{id}" gives the path "/api/projects/id1" and the
  // text " id=id1", which is just what an echo handler adds after its name.
  std::string path, params;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      path += pattern[i++];
      continue;
    }
    const std::size_t close = pattern.find('}', i);
    // A star after the brace marks a parameter that takes the rest of the path.
    const bool rest = pattern[i + 1] == '*';
    // Skips the brace, and the star if there is one. For "{*path}" the closing brace is 6
    // characters on, so the name starts at 2 and is 6 - 2 = 4 long.
    const std::string name = pattern.substr(i + (rest ? 2 : 1), close - i - (rest ? 2 : 1));
    // The slash in "1/x" makes a rest parameter span two segments, which a plain one could not.
    const std::string value = name + (rest ? "1/x" : "1");
    path += value;
    params += " " + name + "=" + value;
    i = close + 1;
  }
  return {path, params};
}

Response call(const zo_studio::App& app, Method m, std::string target) {
  Request r;
  r.method = m;
  r.target = std::move(target);
  std::optional<Response> out;
  // The callback writes to a local by reference, so the reply has to come during this call; a
  // missing one is reported and becomes status 0.
  app(std::move(r), [&](Response res) { out = std::move(res); });
  EXPECT_TRUE(out.has_value());
  return out ? *out : Response(0);
}

// A web root inside a temporary folder, so files beside the root stay inside the folder too.
struct WebRoot {
  zo_test::TempDir outer;
  // Declared after outer because its initial value is built from it.
  std::filesystem::path path = outer.path / "web";
  WebRoot() { std::filesystem::create_directories(path); }
  void write(const std::string& rel, const std::string& text) const { zo_test::write_text(path / rel, text); }
};

// A missing header turns into a visible text, so a failed comparison prints it instead of
// dereferencing null.
std::string header(const Response& r, const char* name) {
  const std::string* h = r.find_header(name);
  return h ? *h : "<none>";
}

}  // namespace

TEST(Router, FullTableRegisters) {
  const RouteTable table = studio_routes();
  // The exact number of routes: adding or removing one means changing it here.
  EXPECT_EQ(table.size(), 69u);
  ASSERT_EQ(table.routes().size(), table.size());
  // Every route reaches a handler of its own.
  std::set<const zo_studio::Handler*> handlers;
  for (const auto& [m, pattern] : table.routes()) {
    SCOPED_TRACE(std::string(zo_studio::method_name(m)) + " " + pattern);
    auto found = table.match(m, concrete_path(pattern).first);
    ASSERT_EQ(found.kind, RouteTable::Match::Kind::found);
    ASSERT_TRUE(found.handler && *found.handler);
    // Handlers are told apart by address. A second insert of the same address means that two
    // patterns lead to one handler, so one route hides the other.
    EXPECT_TRUE(handlers.insert(found.handler).second) << "reached by another route too";
  }
}

// The same method and pattern may be added once; another method on that pattern is fine. A
// parameter also keeps one name at its place in the path: "{other}" where "{id}" is registered
// throws, even though the longer pattern is new.
TEST(Router, DuplicateRouteIsAProgrammingError) {
  RouteTable table;
  table.add(Method::get, "/api/projects/{id}", {});
  EXPECT_THROW(table.add(Method::get, "/api/projects/{id}", {}), std::logic_error);
  EXPECT_NO_THROW(table.add(Method::delete_, "/api/projects/{id}", {}));
  EXPECT_THROW(table.add(Method::get, "/api/projects/{other}/x", {}), std::logic_error);
}

// The method takes part in the choice of route: POST reaches the fixed "reopen", while GET on the
// same path falls to "{id}" with id=reopen. A known path with the wrong method gives 405 and lists
// the allowed ones, HEAD coming with GET. Segments are split before decoding, so "a%2Fb" stays one
// parameter with the value "a/b".
TEST(Router, DispatchTable) {
  // Left empty, so whatever falls through to the static files cannot be found there.
  WebRoot web;
  auto app = zo_studio::make_router(full_table(), web.path);
  struct Row {
    Method method;
    const char* target;
    unsigned status;
    const char* body;  // the handler that answered, or the static answer's body
    // Null means that the Allow header is not checked for the row.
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
  // Each of the server's routes dispatches to its own handler, with its parameters.
  const RouteTable studio = studio_routes();
  for (const auto& [m, pattern] : studio.routes()) {
    const std::string name = std::string(zo_studio::method_name(m)) + " " + pattern;
    SCOPED_TRACE(name);
    const auto [path, params] = concrete_path(pattern);
    auto res = call(app, m, path);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, name + params);
  }
}

TEST(Router, HeadUsesTheGetHandlerWithoutBody) {
  WebRoot web;
  auto app = zo_studio::make_router(full_table(), web.path);
  auto res = call(app, Method::head, "/api/projects/p1");
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(res.head_only);
  EXPECT_EQ(res.body_size(), std::string("GET /api/projects/{id} id=p1").size());  // Content-Length as for GET
  // This path has no GET handler for HEAD to use, so the method is refused.
  EXPECT_EQ(call(app, Method::head, "/api/reveal").status, 405u);
}

TEST(Router, StaticFiles) {
  WebRoot web;
  web.write("index.html", "<h1>studio</h1>");
  web.write("assets/app.js", "console.log(1)");
  web.write("assets/sub/index.html", "sub");
  web.write("sp ace.txt", "spaced");
  // These two names with control characters really exist on disk, so their 404 comes from the
  // refusal of the name and not from a missing file.
  web.write("line\nfeed.txt", "control");
  web.write("unit\x1fsep.txt", "control");
  // Lies right beside the web root, so "/..%2fsecret.txt" would reach a real file if the decoded
  // slash were followed.
  auto secret = web.outer.path / "secret.txt";
  zo_test::write_text(secret, "secret");
  // Links: one to a file inside the web root, two out of it (a file and a folder).
  std::filesystem::create_symlink(web.path / "assets/app.js", web.path / "linked.js");
  std::filesystem::create_symlink(secret, web.path / "out.txt");
  WebRoot elsewhere;
  // The linked folder has an index page, so a 404 for "/outdir/" shows that the link was not
  // followed, not that the page is absent.
  elsewhere.write("index.html", "elsewhere");
  std::filesystem::create_symlink(elsewhere.path, web.path / "outdir");
  // A FIFO and a link to it: no file to serve, and never waited on.
  ASSERT_TRUE(zo_test::make_fifo(web.path / "pipe.js"));
  std::filesystem::create_symlink(web.path / "pipe.js", web.path / "to-pipe.js");
  // With no routes at all, each request goes to the static service.
  auto app = zo_studio::make_router(std::make_shared<RouteTable>(), web.path);

  struct Row {
    Method method;
    const char* target;
    unsigned status;
    // Not compared for 404 and 405, where the row leaves it empty.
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
      {Method::get, "/pipe.js", 404, ""},
      {Method::get, "/to-pipe.js", 404, ""},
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
    auto res = zo_test::beside_fifo(web.path / "pipe.js", [&] { return call(app, r.method, r.target); });
    EXPECT_EQ(res.status, r.status);
    if (r.status == 200) {
      ASSERT_TRUE(res.file);
      std::string bytes(res.file->size, '\0');
      // The file is handed over as an open descriptor with its size, not as body text. Reading
      // from offset 0 leaves the descriptor's position alone.
      ASSERT_EQ(pread(res.file->fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(bytes, r.content);
      if (r.type) {
        EXPECT_EQ(header(res, "content-type"), r.type);
      }
      // Checked for each file served: it keeps the browser from guessing another type than the one
      // sent.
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
  // "console.log(1)" has 14 characters: HEAD reports the size that GET would send.
  EXPECT_EQ(head.body_size(), 14u);
}
