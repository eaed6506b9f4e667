/*
 * Matches request paths against a tree of route patterns and calls the handler found.
 * RouteTable::add grows the tree by one level per segment and throws std::logic_error on a clash,
 * so a bad table fails while it is built. match walks the tree and gives a handler, the methods
 * the path allows, or no match. make_router wraps the finished table in an App, which decodes and
 * checks the path parameters before a handler sees them.
 */
#include "zo_studio/router.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/static_files.hpp"

namespace zo_studio {

// One position in the tree, with three kinds of child: literals by their text, one parameter and
// one rest. The names of the parameter and the rest sit on the parent, so patterns that share a
// position must agree on them. A node without methods is only the beginning of longer patterns.
struct RouteTable::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string rest_name;
  std::unique_ptr<Node> rest;
  std::vector<std::pair<Method, Handler>> methods;  // in registration order

  Node* literal(std::string_view seg) const {
    for (const auto& [k, n] : literals)
      if (k == seg) return n.get();
    return nullptr;
  }
};

namespace {

// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment.
// A path without the leading slash gives none, which match takes as no match. The segments are
// views into the caller's string, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.starts_with('/')) return segs;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

RouteTable::RouteTable() : root_(std::make_unique<Node>()) {}
// Defined here, where Node is complete, because destroying or moving the owned root needs the full
// type.
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

void RouteTable::add(Method method, std::string_view pattern, Handler handler) {
  if (!pattern.starts_with('/')) throw std::logic_error(fmt::format("route pattern `{}` must begin with /", pattern));
  auto segs = split_path(pattern);
  Node* node = root_.get();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    // Tested before the plain parameter, whose test a rest segment would pass too. For "{*path}",
    // 7 characters long, substr(2, 4) leaves "path".
    if (seg.starts_with("{*") && seg.ends_with('}')) {
      if (i + 1 != segs.size()) throw std::logic_error(fmt::format("`{}`: a rest parameter must come last", pattern));
      std::string name(seg.substr(2, seg.size() - 3));
      if (!node->rest) node->rest = std::make_unique<Node>(), node->rest_name = name;
      else if (node->rest_name != name)
        throw std::logic_error(fmt::format("`{}`: conflicting parameter names {} and {}", pattern, node->rest_name, name));
      node = node->rest.get();
    } else if (seg.starts_with('{') && seg.ends_with('}')) {
      std::string name(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>(), node->param_name = name;
      else if (node->param_name != name)
        throw std::logic_error(fmt::format("`{}`: conflicting parameter names {} and {}", pattern, node->param_name, name));
      node = node->param.get();
    } else {
      Node* next = node->literal(seg);
      if (!next) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
  }
  // Patterns that end on the same node are the same route, so a method may stand there only once.
  for (const auto& [m, h] : node->methods)
    if (m == method)
      throw std::logic_error(fmt::format("route {} {} registered twice", method_name(method), pattern));
  node->methods.emplace_back(method, std::move(handler));
  routes_.push_back({method, std::string(pattern)});
}

RouteTable::Match RouteTable::match(Method method, std::string_view path) const {
  auto segs = split_path(path);
  Match out;
  if (segs.empty()) return out;

  // Every pattern that matches, most specific first: literal before parameter before rest.
  struct Hit {
    const Node* node;
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::vector<Hit> hits;
  std::vector<std::pair<std::string, std::string>> params;
  // Depth-first search that does not stop at the first hit, since that pattern may lack the wanted
  // method. params holds the values on the current branch: pushed before going down, popped after,
  // and copied into each hit.
  std::function<void(const Node*, std::size_t)> walk = [&](const Node* n, std::size_t i) {
    if (i == segs.size()) {
      if (!n->methods.empty()) hits.push_back({n, params});
      return;
    }
    if (const Node* lit = n->literal(segs[i])) walk(lit, i + 1);
    // An empty segment never fills a parameter, so "/api/projects/" does not reach
    // "/api/projects/{id}".
    if (n->param && !segs[i].empty()) {
      params.emplace_back(n->param_name, std::string(segs[i]));
      walk(n->param.get(), i + 1);
      params.pop_back();
    }
    // The rest runs from this segment to the end of the path, slashes included: for
    // "/api/artifacts/a/b" at i = 2 it is "a/b". Building it from two pointers works because the
    // segments are all views into one string. An empty rest is no hit.
    if (n->rest && !n->rest->methods.empty()) {
      std::string_view first = segs[i];
      std::string_view last = segs.back();
      std::string_view rest(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
      if (!rest.empty()) {
        params.emplace_back(n->rest_name, std::string(rest));
        hits.push_back({n->rest.get(), params});
        params.pop_back();
      }
    }
  };
  walk(root_.get(), 0);
  if (hits.empty()) return out;

  // The most specific pattern that has the method answers ("GET /api/projects/reopen" goes on to
  // "/api/projects/{id}"); HEAD falls back to GET only when no pattern has HEAD itself.
  for (int pass = 0; pass < 2; ++pass) {
    Method want = pass == 0 ? method : Method::get;
    if (pass == 1 && method != Method::head) break;
    for (auto& hit : hits) {
      for (const auto& [m, h] : hit.node->methods) {
        if (m != want) continue;
        out.kind = Match::Kind::found;
        // Points into the table, so a Match is good only while the table lives and gets no new
        // routes.
        out.handler = &h;
        out.head_from_get = pass == 1;
        out.raw_params = std::move(hit.params);
        return out;
      }
    }
  }

  // The path is known but not with this method. The list gathers the methods of every matching
  // pattern without duplicates, and GET brings HEAD with it because of the fallback above: a path
  // with GET and DELETE allows GET, HEAD and DELETE.
  out.kind = Match::Kind::method_not_allowed;
  std::vector<Method> allowed;
  auto allow = [&](Method m) {
    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
  };
  for (const auto& hit : hits) {
    for (const auto& [m, h] : hit.node->methods) {
      allow(m);
      if (m == Method::get) allow(Method::head);
    }
  }
  for (Method m : allowed) {
    if (!out.allow.empty()) out.allow += ',';
    out.allow += method_name(m);
  }
  return out;
}

App make_router(std::shared_ptr<const RouteTable> table, std::filesystem::path web_root) {
  // The App owns a share of the table, which keeps the handler pointer in m valid during the call.
  return [table = std::move(table), web_root = std::move(web_root)](Request req, Reply reply) {
    auto m = table->match(req.method, req.path());
    switch (m.kind) {
      case RouteTable::Match::Kind::no_match:
        // Paths that no pattern matches fall through to the web files, so an unknown API path ends
        // here too.
        reply(serve_static(web_root, req));
        return;
      case RouteTable::Match::Kind::method_not_allowed: {
        Response r(405);
        r.header("allow", m.allow);
        reply(std::move(r));
        return;
      }
      case RouteTable::Match::Kind::found:
        break;
    }
    // Decoding comes after the matching, so an encoded slash does not split a segment: "a%2Fb"
    // fills one parameter and arrives as "a/b". The checks run on the decoded value, the one the
    // handler gets.
    for (auto& [name, raw] : m.raw_params) {
      std::string value = percent_decode(raw);
      if (!zo_contracts::json::valid_utf8(value)) {
        reply(Response::text(400, "text/plain; charset=utf-8",
                             fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
        return;
      }
      // A NUL would cut the name that open(2) sees short of the one checked, so no parameter
      // carries a control character.
      if (zo_contracts::text::has_control(value)) {
        reply(Response::text(400, "text/plain; charset=utf-8",
                             fmt::format("Invalid URL: Control character in `{}`", name)));
        return;
      }
      req.params.emplace_back(std::move(name), std::move(value));
    }
    if (m.head_from_get) {
      req.method = Method::get;  // the GET handler answers; the body is left out on the way back
      (*m.handler)(std::move(req), [reply = std::move(reply)](Response r) {
        r.head_only = true;
        reply(std::move(r));
      });
      return;
    }
    (*m.handler)(std::move(req), std::move(reply));
  };
}

}  // namespace zo_studio
