#pragma once
// The route table: (path pattern, method) → handler, with the static web interface as the fallback
// for every request that matches no pattern.
//
// A pattern is a literal path in which a segment "{name}" matches one non-empty segment and a last
// segment "{*name}" matches the whole non-empty rest of the path. Literal segments take precedence
// over parameters ("/api/projects/reopen" never reaches "/api/projects/{id}"); matching is exact, no
// trailing slash is added or removed. A GET route also answers HEAD, without a body. A path that
// matches with an unregistered method answers 405 with the registered methods in `Allow`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zo_studio/http.hpp"

namespace zo_studio {

// One route's handler: the request (its `params` filled in) and the reply to call once.
using Handler = std::function<void(Request, Reply)>;

class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(RouteTable&&) noexcept;
  RouteTable& operator=(RouteTable&&) noexcept;

  // Registers a handler. A second handler for the same (pattern, method), or two parameter names
  // at one position, is a programming error: std::logic_error.
  void add(Method method, std::string_view pattern, Handler handler);

  struct Match {
    enum class Kind { found, method_not_allowed, no_match } kind = Kind::no_match;
    const Handler* handler = nullptr;
    bool head_from_get = false;  // a HEAD answered by the GET handler
    std::vector<std::pair<std::string, std::string>> raw_params;  // still percent-encoded
    std::string allow;  // for method_not_allowed: "GET,HEAD,DELETE"
  };
  Match match(Method method, std::string_view path) const;

  std::size_t size() const { return routes_.size(); }

  struct Route {
    Method method;
    std::string pattern;
  };
  // The registered routes, in registration order.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<Route> routes_;
};

// The table and the static fallback as one App. Handlers get their parameters percent-decoded; a
// parameter that does not decode to UTF-8 is refused with 400 "Invalid URL: Invalid UTF-8 in `name`",
// one that holds a control character with 400 "Invalid URL: Control character in `name`".
App make_router(std::shared_ptr<const RouteTable> table, std::filesystem::path web_root);

}  // namespace zo_studio
