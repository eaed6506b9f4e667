/*
 * Decides whether a request may reach the application. guarded wraps an App so that Guard::check
 * runs first: it limits the cookie size, compares the Host, refuses changes sent from other sites
 * and then, if a token is set, asks for proof of sign-in. A GET with the token in its query is
 * exchanged for a session cookie, which later requests carry; a bearer token works without a
 * cookie. The rest are the parsers and answers these steps use.
 */
#include "zo_studio/guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

#include "zo_basics/ids.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/api_json.hpp"

namespace zo_studio {

namespace {

constexpr std::string_view kForeignHost = "Pellorin 只接受本机地址的访问";
constexpr std::string_view kCrossSite = "Pellorin 不接受来自其他网页的修改请求";
constexpr std::string_view kLoginMessage = "请打开 Oskemi，点“继续剪辑”或“打开 Pellorin”。";

// Printable ASCII and tab. Stricter than header_safe below, which also lets bytes from 128 up
// through.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

// Bytes an HTTP header value may carry: no control characters besides tab.
bool header_safe(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u != 127);
  });
}

// The IPv4 and IPv6 addresses of this machine as text. If the system gives no list the result is
// empty, and Guard is left with the loopback names.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// 32 random bytes written as 64 hex digits; the 02x keeps leading zeros, so 10 becomes "0a".
// std::random_device fills in when the kernel source fails.
std::string random_secret() {
  unsigned char bytes[32];
  if (!zo_basics::kernel_random(bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(64);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Guard::Guard(std::optional<std::string> token, const SocketAddress& bound) {
  auto s = std::make_shared<Shared>();
  // Browsers do not separate cookies by port, so the port goes into the name: servers on 4317 and
  // 4318 use zo_session_4317 and zo_session_4318 and do not overwrite each other's session.
  s->cookie_name = fmt::format("zo_session_{}", bound.port);
  // An empty token counts as none, and check then asks for no sign-in.
  if (token && !token->empty()) s->token = std::move(token);
  // The cookie holds this separate secret and not the token. It is made anew for each Guard, so
  // cookies from an earlier run no longer match.
  s->session = random_secret();
  s->loopback = bound.is_loopback();
  if (s->loopback) {
    s->hosts = {"localhost", "127.0.0.1", "::1"};
  } else if (bound.is_unspecified()) {
    // An unspecified address listens on every interface, so the names a browser may use include
    // each address found when the guard is made. One that appears later is not in the list.
    s->hosts = {"localhost", "127.0.0.1", "::1"};
    for (auto& a : interface_addresses()) s->hosts.push_back(std::move(a));
  } else {
    s->hosts = {bound.ip};
  }
  // host_of lowers its result too, so host_allowed can compare exactly.
  for (auto& h : s->hosts) std::transform(h.begin(), h.end(), h.begin(), [](char c) { return std::tolower(c); });
  s_ = std::move(s);
}

// The host of a Host header without its port, in lower case, or nothing if it is malformed.
// "LocalHost:4317" gives "localhost"; "[::1]:4317" gives "::1", with ":4317" left as rest. "a:1:2"
// fails because its port "1:2" is not all digits.
std::optional<std::string> host_of(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  auto all_of = [](std::string_view text, auto allowed) { return std::all_of(text.begin(), text.end(), allowed); };
  std::string_view host;
  std::string_view rest;
  // IPv6 addresses contain colons, so the brackets and not the first colon mark where the host
  // ends.
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
    if (!all_of(host, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return std::nullopt;
  } else {
    const auto colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (!all_of(host, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }))
      return std::nullopt;
  }
  // At most one port of digits, as a browser writes it; a user part or a second port is no host.
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    if (rest[0] != ':' || port.empty() || port.size() > 5 ||
        !all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  std::string out(host);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A request without a Host header counts as local here, and host_allowed accepts it in the same
// way.
bool local_host(const Request& req) {
  const std::string* h = req.header("host");
  if (!h) return true;
  auto host = host_of(*h);
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

bool Guard::host_allowed(const Request& req) const {
  const std::string* h = req.header("host");
  if (!h) return true;
  auto host = host_of(*h);
  return host && std::find(s_->hosts.begin(), s_->hosts.end(), *host) != s_->hosts.end();
}

// The first value of the key, not percent-decoded, as a view into target. With key "t",
// "/x?at=1&t=abc" gives "abc": "at=1" does not start with the key. "t=" gives an empty value, a
// bare "t" is passed over.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
      return piece.substr(key.size() + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// All values of the name, in the order sent and over every Cookie header. The views point into the
// request, which must outlive them.
std::vector<std::string_view> cookie_values(const Request& req, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : req.headers) {
    if (!iequals(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    while (true) {
      auto semi = rest.find(';');
      std::string_view piece = trim_ows(rest.substr(0, semi));
      // A cookie of other bytes (another page of this host may set one) is skipped alone.
      if (visible_ascii(piece) && piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
        out.push_back(piece.substr(name.size() + 1));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return out;
}

std::optional<std::string_view> cookie_value(const Request& req, std::string_view name) {
  auto values = cookie_values(req, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::size_t cookie_bytes(const Request& req) {
  std::size_t bytes = 0;
  for (const auto& h : req.headers)
    if (iequals(h.name, "cookie")) bytes += h.value.size();
  return bytes;
}

// The loop joins the differences of all bytes instead of stopping at the first, so its length does
// not tell how much of a guess was right; volatile keeps the compiler from cutting it short. Only
// a difference in length returns early.
bool tokens_equal(std::string_view candidate, std::string_view token) {
  if (candidate.size() != token.size()) return false;
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    acc = acc | static_cast<unsigned char>(candidate[i] ^ token[i]);
  return acc == 0;
}

// Signs the browser in and sends it to the same page without the token: "/edit?t=abc&p=1" leads to
// "/edit?p=1". The token thus leaves the address bar, and the 303 makes the browser follow with a
// GET.
Response enter(std::string_view cookie_name, std::string_view cookie, std::string_view target) {
  Response r(303);
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string location = same_site_location(path.empty() ? std::string_view("/") : path);
  if (q != std::string_view::npos) {
    std::string kept;
    std::string_view query = target.substr(q + 1);
    while (true) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      // Drops every t= piece and empty ones as well, so "&&" leaves no stray separators.
      if (!piece.empty() && !piece.starts_with("t=")) {
        if (!kept.empty()) kept += '&';
        kept += piece;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    if (!kept.empty()) {
      location.push_back('?');
      location += kept;
    }
  }
  if (header_safe(location)) r.header("location", location);
  // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps it off requests started
  // by other sites. 31536000 seconds are 365 days.
  std::string set = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000", cookie_name, cookie);
  if (header_safe(set)) r.header("set-cookie", std::move(set));
  r.header("cache-control", "no-store");
  return r;
}

Response refused(std::string_view path) {
  if (path.size() >= 5 && path.starts_with("/api/")) {
    // status_for has no entry for "unauthorized" and would answer 400, so the status is set to 401
    // afterwards. API callers get JSON, other paths a page to read.
    Response r = ApiError(zo_contracts::ToolError("unauthorized", std::string(kLoginMessage))).into_response();
    r.status = 401;
    return r;
  }
  return Response::text(
      401, "text/html; charset=utf-8",
      fmt::format("<!doctype html><meta charset=utf-8><title>Pellorin</title><body style=\"font:16px "
                  "-apple-system,sans-serif;max-width:32em;margin:20vh auto;line-height:1.6\"><h2>需要从 Oskemi "
                  "打开</h2><p>{}</p></body>",
                  kLoginMessage));
}

// Looks only at methods that change something. A request with neither Sec-Fetch-Site nor Origin
// passes, as programs other than browsers often send neither.
bool cross_site(const Request& req) {
  if (req.method != Method::post && req.method != Method::put && req.method != Method::delete_ &&
      req.method != Method::patch)
    return false;
  if (const std::string* site = req.header("sec-fetch-site")) {
    std::string_view v = trim_ows(*site);
    // A page on another local port is "same-site" but still another origin.
    if (iequals(v, "cross-site") || iequals(v, "same-site")) return true;
  }
  if (const std::string* origin = req.header("origin")) {
    const std::string* host = req.header("host");
    if (!host) return true;
    std::string own = "http://" + *host;
    if (!iequals(trim_ows(*origin), own)) return true;
  }
  return false;
}

// An empty result lets the request through; otherwise the response is the final answer. The Host
// and cross-site checks come before the token, so they hold even when no token is set.
std::optional<Response> Guard::check(const Request& req) const {
  const Shared& s = *s_;
  if (const std::size_t bytes = cookie_bytes(req); bytes > kMaxCookieBytes) {
    Response r = ApiError(invalid_request(fmt::format("Cookie headers of {} bytes; at most {}", bytes, kMaxCookieBytes)))
                     .into_response();
    // The invalid_request code maps to 400; 431 says that the header fields are too large.
    r.status = 431;
    return r;
  }
  if (!host_allowed(req)) return Response::text(403, "text/plain; charset=utf-8", std::string(kForeignHost));
  if (cross_site(req)) return Response::text(403, "text/plain; charset=utf-8", std::string(kCrossSite));
  if (!s.token) return std::nullopt;
  const std::string& token = *s.token;
  // Only a GET may sign in by query, since the redirect that answers it would lose the body of
  // another method.
  if (req.method == Method::get) {
    if (auto t = query_value(req.target, "t"); t && tokens_equal(*t, token))
      return enter(s.cookie_name, s.session, req.target);
  }
  // Any cookie of the name may be the session's: a page on another port of this host can set one of
  // the same name, sent before it, and must not sign the user out with it.
  for (std::string_view c : cookie_values(req, s.cookie_name))
    if (tokens_equal(c, s.session)) return std::nullopt;
  for (const auto& h : req.headers) {
    if (!iequals(h.name, "authorization")) continue;
    // 7 is the length of "Bearer ", so substr(7) is the token alone. The break below means that
    // only the first Authorization header is considered.
    std::string_view v = h.value;
    if (visible_ascii(v) && v.size() >= 7 && v.starts_with("Bearer ") && tokens_equal(v.substr(7), token))
      return std::nullopt;
    break;
  }
  return refused(req.path());
}

App guarded(App inner, Guard guard) {
  return [inner = std::move(inner), guard = std::move(guard)](Request req, Reply reply) {
    // A refused request is answered here and never reaches inner, so reply is used on one path
    // only.
    if (auto answer = guard.check(req)) {
      reply(std::move(*answer));
      return;
    }
    inner(std::move(req), std::move(reply));
  };
}

}  // namespace zo_studio
