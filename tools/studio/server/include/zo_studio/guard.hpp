#pragma once
// The access guard in front of every route and every static file. It refuses requests whose Host
// does not name this server, state-changing requests sent by another site, and, when a token is
// configured, every request that does not prove knowledge of it: once through the query parameter
// "t" (exchanged for a session cookie by a redirect), afterwards through that cookie or a bearer
// header.
//
// The session cookie carries a random secret of this process, never the token itself: cookies are
// not scoped by port, so another local server could otherwise read the token from it. Restarting
// the server therefore ends every session; the launcher enters again with the token.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_studio/address.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

class Guard {
 public:
  // An empty token counts as none. The Host rule follows the bound address: loopback names when it
  // is a loopback address, the address itself when it is another one, and loopback names or any
  // address of this machine's interfaces when it is the wildcard.
  Guard(std::optional<std::string> token, const SocketAddress& bound);

  // The refusal or redirect to answer, or nothing when the request passes on.
  std::optional<Response> check(const Request& req) const;

  const std::string& cookie_name() const { return s_->cookie_name; }
  // The session cookie's value, handed out by the redirect.
  const std::string& session_secret() const { return s_->session; }
  bool has_token() const { return s_->token.has_value(); }
  // Whether the Host header names this server (no Host header passes).
  bool host_allowed(const Request& req) const;

 private:
  struct Shared {
    std::string cookie_name;
    std::optional<std::string> token;
    std::string session;
    bool loopback = false;
    std::vector<std::string> hosts;  // accepted host texts, lower case, IPv6 without brackets
  };
  std::shared_ptr<const Shared> s_;
};

// The App with every request checked by the guard first.
App guarded(App inner, Guard guard);

// Whether the first Host header names the local machine: "localhost", "127.0.0.1" or "::1" (any
// port; letters in any case). No Host header counts as local.
bool local_host(const Request& req);
// The host part of a Host value ("[::1]:80" → "::1", "a:80" → "a"), lower-cased; absent when the
// value is not one a browser sends: bytes outside visible ASCII, an empty host, a name of other
// characters than letters, digits, "-", "." and "_" (an address in brackets: hex digits, ":" and
// "."), or anything after it but one port of up to five digits ("localhost:1@evil.example").
std::optional<std::string> host_of(std::string_view value);
// The raw value of the first query piece "key=value" of the target.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key);
// The raw values of every cookie of that name over all Cookie headers, in order; the first of them.
// A cookie holding bytes outside visible ASCII is skipped, the others of its header still read.
std::vector<std::string_view> cookie_values(const Request& req, std::string_view name);
std::optional<std::string_view> cookie_value(const Request& req, std::string_view name);
// The most bytes of Cookie headers a request may carry; past them it is answered 431, before any
// other check (a page on another port of this host could otherwise fill them).
inline constexpr std::size_t kMaxCookieBytes = 16 * 1024;
// The bytes of every Cookie header's value.
std::size_t cookie_bytes(const Request& req);
// The redirect that answers a valid query token: 303 to the same path without "t", setting the
// session cookie to `cookie`.
Response enter(std::string_view cookie_name, std::string_view cookie, std::string_view target);
// The 401 answer: the JSON error form under "/api/", an HTML page elsewhere.
Response refused(std::string_view path);
// Constant-time comparison over the token's length.
bool tokens_equal(std::string_view candidate, std::string_view token);
// Whether a POST, PUT, PATCH or DELETE was sent by another site (Sec-Fetch-Site, Origin).
bool cross_site(const Request& req);
// 32 random bytes from the kernel as 64 hexadecimal characters.
std::string random_secret();

}  // namespace zo_studio
