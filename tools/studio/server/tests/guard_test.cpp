/*
 * Checks who may talk to a local studio server, mostly by tables whose rows pair an input with the
 * expected outcome. Requests are built in memory and handed straight to the code. The free
 * functions are tried by themselves: reading the host, query and cookie values, comparing tokens,
 * and making the redirect and refusal answers. A Guard made from a token and a bound address then
 * judges whole requests in check, where an empty result lets the request go on. A valid session
 * cookie has to be built from the secret of the very Guard that checks it.
 */
#include <gtest/gtest.h>

#include "zo_studio/guard.hpp"

using zo_studio::Guard;
using zo_studio::Method;
using zo_studio::Request;
using zo_studio::SocketAddress;

namespace {

// Fields other than these three keep the defaults of Request. Headers stay in the given order with
// duplicates kept, which the tests on repeated Host, Cookie and Authorization headers depend on.
Request req(Method m, std::string target, std::vector<zo_studio::Header> headers = {}) {
  Request r;
  r.method = m;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// The parse result is dereferenced unchecked, so the text must be an IP literal with a port. A
// host name such as "localhost:4317" parses to nothing and must not be passed here.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// The hyphen has a use: one row of CheckTable sends it as %2D, to show that the query token is
// compared as it was sent, without percent-decoding.
const std::string kToken = "s3cret-token";

}  // namespace

TEST(Guard, LocalHostValues) {
  struct Row {
    // No value means that the request has no Host header, which is accepted; an empty header value
    // is another case and is refused.
    std::optional<std::string> host;
    bool local;
  } rows[] = {
      {std::nullopt, true},
      {"localhost:4317", true},
      {"LOCALHOST", true},
      {"127.0.0.1:4317", true},
      {"127.0.0.1", true},
      {"[::1]:4317", true},
      {"[::1]", true},
      {"[::1", false},
      {"127.0.0.2", false},
      {"[::ffff:127.0.0.1]", false},
      {"example.localhost", false},
      {"::1", false},
      {"", false},
      {":4317", false},
      {"evil.example:4317", false},
      {"localhost\x01", false},
      {"l\xc3\xb6" "calhost", false},
      // Values no browser sends: a user part, a second port, an empty or overlong port.
      {"localhost:1@evil.example", false},
      {"localhost@evil.example", false},
      {"localhost:4317:4318", false},
      {"[::1]:4317:1", false},
      {"[::1]@evil.example", false},
      {"localhost:", false},
      {"localhost:123456", false},
      {"localhost:43a7", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host.value_or("<none>"));
    Request q = req(Method::get, "/");
    if (r.host) q.headers.push_back({"Host", *r.host});
    EXPECT_EQ(zo_studio::local_host(q), r.local);
  }
}

// The header name is found in lower case too, and the foreign value sent second does not change
// the answer given by the first.
TEST(Guard, FirstHostHeaderCounts) {
  Request q = req(Method::get, "/", {{"host", "localhost"}, {"Host", "evil.example"}});
  EXPECT_TRUE(zo_studio::local_host(q));
}

// The value comes back raw, so "a%20b" is not decoded, and the first of several wins:
// "/?x=1&t=abc&t=def" gives "abc". The name has to match whole, so "tt" is not "t". "t=" yields an
// empty value, while "t" without an equals sign yields none.
TEST(Guard, QueryValues) {
  struct Row {
    const char* target;
    std::optional<std::string> value;
  } rows[] = {
      {"/", std::nullopt},
      {"/?t=abc", "abc"},
      {"/?t=", ""},
      {"/?x=1&t=abc&t=def", "abc"},
      {"/?tt=abc", std::nullopt},
      {"/?t", std::nullopt},
      {"/?t=a%20b", "a%20b"},
      {"/?&t=abc", "abc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    auto v = zo_studio::query_value(r.target, "t");
    EXPECT_EQ(v.has_value(), r.value.has_value());
    // Values are compared only if both exist; a difference in presence is already reported above,
    // and an empty optional is not dereferenced.
    if (v && r.value) {
      EXPECT_EQ(*v, *r.value);
    }
  }
}

// Pairs are split at semicolons and lose the spaces around them, and the whole name must match, so
// the name ending in 43170 is not the one ending in 4317. The search goes on through later pairs
// and headers when one does not qualify: a session value with non-ASCII bytes is passed over, and
// "abc" after it is returned.
TEST(Guard, CookieValues) {
  struct Row {
    // Each string becomes a Cookie header of its own, in this order.
    std::vector<std::string> cookies;
    std::optional<std::string> value;
  } rows[] = {
      {{}, std::nullopt},
      {{"zo_session_4317=abc"}, "abc"},
      {{"a=1;  zo_session_4317=abc ; b=2"}, "abc"},
      {{"zo_session_43170=abc"}, std::nullopt},
      {{"zo_session_4317=first", "zo_session_4317=second"}, "first"},
      {{"bad\x01zo_session_4317=x", "zo_session_4317=good"}, "good"},
      {{"zo_session_4317="}, ""},
      // A cookie of other bytes beside the session cookie, in the same header.
      {{"caf\xc3\xa9=1; zo_session_4317=abc"}, "abc"},
      {{"zo_session_4317=\xc3\xa9; zo_session_4317=abc"}, "abc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cookies.empty() ? "<none>" : r.cookies[0]);
    Request q = req(Method::get, "/");
    for (const auto& c : r.cookies) q.headers.push_back({"Cookie", c});
    auto v = zo_studio::cookie_value(q, "zo_session_4317");
    EXPECT_EQ(v.has_value(), r.value.has_value());
    if (v && r.value) {
      EXPECT_EQ(*v, *r.value);
    }
  }
}

// A prefix does not match in either direction, and two empty strings are equal. A caller that
// treats an empty token as no token must therefore decide that before comparing.
TEST(Guard, TokensEqual) {
  EXPECT_TRUE(zo_studio::tokens_equal("abc", "abc"));
  EXPECT_FALSE(zo_studio::tokens_equal("abd", "abc"));
  EXPECT_FALSE(zo_studio::tokens_equal("ab", "abc"));
  EXPECT_FALSE(zo_studio::tokens_equal("abcd", "abc"));
  EXPECT_FALSE(zo_studio::tokens_equal("", "abc"));
  EXPECT_TRUE(zo_studio::tokens_equal("", ""));
  // The explicit length keeps the zero byte in the string. Without it the first string would be
  // just "ab", and the line would test a difference in length instead of one in the last byte.
  EXPECT_FALSE(zo_studio::tokens_equal(std::string("ab\0", 3), std::string("ab\x01", 3)));
}

// Each "t" parameter is removed and the others keep their order. "x=1&t=abc&&y=2" splits into four
// parts, of which the token and the empty one go, leaving "x=1&y=2". If nothing is left, the
// question mark goes as well. Leading slashes and backslashes shrink to a single slash, and a
// target that starts otherwise gets one put in front, so the result is a path on this host.
TEST(Guard, EnterRedirectDropsTheToken) {
  struct Row {
    const char* target;
    const char* location;
  } rows[] = {
      {"/?t=abc", "/"},
      {"?t=abc", "/"},
      {"/api/projects?x=1&t=abc&&y=2", "/api/projects?x=1&y=2"},
      {"/a?t=abc&t=zzz", "/a"},
      {"/a?tx=1&t=abc", "/a?tx=1"},
      // Never a protocol-relative Location, which a browser would take for another host.
      {"//evil.example?t=abc", "/evil.example"},
      {"///evil.example/x?t=abc&y=1", "/evil.example/x?y=1"},
      {"/\\evil.example?t=abc", "/evil.example"},
      {"http://evil.example/?t=abc", "/http://evil.example/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    auto res = zo_studio::enter("zo_session_4317", "SESSION", r.target);
    // A 303 makes the browser fetch the Location with GET, now without the token in its address.
    EXPECT_EQ(res.status, 303u);
    EXPECT_TRUE(res.body.empty());
    // ASSERT ends the test here if the header is missing, before the next line dereferences the
    // pointer.
    ASSERT_NE(res.find_header("location"), nullptr);
    EXPECT_EQ(*res.find_header("location"), r.location);
    ASSERT_NE(res.find_header("set-cookie"), nullptr);
    // Max-Age is in seconds: 365 days of 86400 seconds make 31536000. The whole string is
    // compared, so a changed order of attributes fails too.
    EXPECT_EQ(*res.find_header("set-cookie"),
              "zo_session_4317=SESSION; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
    ASSERT_NE(res.find_header("cache-control"), nullptr);
    EXPECT_EQ(*res.find_header("cache-control"), "no-store");
  }
}

// The same 401 takes two forms, chosen by path: JSON for a program calling the API, a page for a
// person in a browser. The prefix that counts is "/api/" with its closing slash, so "/api" and
// "/apix/" both get the page.
TEST(Guard, RefusedForms) {
  auto api = zo_studio::refused("/api/health");
  EXPECT_EQ(api.status, 401u);
  EXPECT_EQ(*api.find_header("content-type"), "application/json");
  EXPECT_EQ(api.body,
            R"({"code":"unauthorized","message":"请打开 Oskemi，点“继续剪辑”或“打开 Pellorin”。","details":null})");
  for (const char* path : {"/api", "/", "/index.html", "/apix/"}) {
    SCOPED_TRACE(path);
    auto page = zo_studio::refused(path);
    EXPECT_EQ(page.status, 401u);
    EXPECT_EQ(*page.find_header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body,
              "<!doctype html><meta charset=utf-8><title>Pellorin</title><body style=\"font:16px "
              "-apple-system,sans-serif;max-width:32em;margin:20vh auto;line-height:1.6\"><h2>需要从 Oskemi "
              "打开</h2><p>请打开 Oskemi，点“继续剪辑”或“打开 Pellorin”。</p></body>");
  }
}

// The whole check, one request per row: the answer's status, or 0 when it passes on.
TEST(Guard, CheckTable) {
  Guard guard(kToken, addr("127.0.0.1:4317"));
  // The cookie name ends in the bound port, so servers on different ports of one host do not
  // overwrite each other's cookie: browsers do not keep cookies apart by port.
  const std::string cookie = "zo_session_4317=" + guard.session_secret();
  struct Row {
    const char* label;
    Request request;
    unsigned status;
  };
  // Rows without a Host header pass the host rule, so their outcome depends on the other checks.
  // Some rows fix which check wins: a foreign host gives 403 despite a valid bearer token, and too
  // many cookie bytes give 431 despite a valid session cookie. The filler header exceeds the limit
  // by itself, as "filler=" adds seven bytes to kMaxCookieBytes letters. The origin rules apply to
  // the writing methods; a cross-site GET with a valid cookie still passes.
  std::vector<Row> rows = {
      {"no credentials, api", req(Method::get, "/api/health", {{"Host", "127.0.0.1:4317"}}), 401},
      {"no credentials, page", req(Method::get, "/", {{"Host", "localhost:4317"}}), 401},
      {"query token enters", req(Method::get, "/?t=" + kToken, {{"Host", "localhost:4317"}}), 303},
      {"query token on an api path enters", req(Method::get, "/api/projects?t=" + kToken), 303},
      {"query token on POST does not", req(Method::post, "/api/projects?t=" + kToken), 401},
      {"percent-encoded token does not", req(Method::get, "/?t=s3cret%2Dtoken"), 401},
      {"session cookie", req(Method::get, "/api/projects", {{"Cookie", cookie}}), 0},
      {"wrong t with a cookie passes", req(Method::get, "/?t=wrong", {{"Cookie", cookie}}), 0},
      {"token as cookie is not a session", req(Method::get, "/", {{"Cookie", "zo_session_4317=" + kToken}}), 401},
      {"cookie of another port", req(Method::get, "/", {{"Cookie", "zo_session_4318=" + guard.session_secret()}}),
       401},
      {"a cookie of the same name sent first",
       req(Method::get, "/api/projects", {{"Cookie", "zo_session_4317=planted; " + cookie}}), 0},
      {"a cookie of the same name in an earlier header",
       req(Method::get, "/api/projects", {{"Cookie", "zo_session_4317=planted"}, {"Cookie", cookie}}), 0},
      {"only planted cookies", req(Method::get, "/api/projects", {{"Cookie", "zo_session_4317=planted"}}), 401},
      {"cookie headers past their bytes",
       req(Method::get, "/api/projects",
           {{"Cookie", cookie}, {"Cookie", "filler=" + std::string(zo_studio::kMaxCookieBytes, 'f')}}),
       431},
      {"cookie headers past their bytes, without credentials",
       req(Method::get, "/", {{"Cookie", "filler=" + std::string(zo_studio::kMaxCookieBytes, 'f')}}), 431},
      {"cookie headers within their bytes",
       req(Method::get, "/api/projects",
           {{"Cookie", cookie}, {"Cookie", "filler=" + std::string(zo_studio::kMaxCookieBytes / 2, 'f')}}),
       0},
      {"bearer", req(Method::get, "/api/projects", {{"Authorization", "Bearer " + kToken}}), 0},
      {"bearer lower case", req(Method::get, "/api/projects", {{"Authorization", "bearer " + kToken}}), 401},
      {"bearer two spaces", req(Method::get, "/api/projects", {{"Authorization", "Bearer  " + kToken}}), 401},
      {"bearer wrong", req(Method::get, "/api/projects", {{"Authorization", "Bearer nope"}}), 401},
      {"only the first authorization header",
       req(Method::get, "/api/projects", {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + kToken}}), 401},
      {"foreign host with a valid token",
       req(Method::get, "/api/projects", {{"Host", "evil.example:4317"}, {"Authorization", "Bearer " + kToken}}), 403},
      {"no host header", req(Method::get, "/api/projects", {{"Authorization", "Bearer " + kToken}}), 0},
      {"cross-site post refused",
       req(Method::post, "/api/projects",
           {{"Authorization", "Bearer " + kToken}, {"Sec-Fetch-Site", "cross-site"}, {"Host", "127.0.0.1:4317"}}),
       403},
      {"same-site post from another port refused",
       req(Method::post, "/api/projects", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}), 403},
      {"same-origin post passes",
       req(Method::post, "/api/projects", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}), 0},
      {"foreign origin delete refused",
       req(Method::delete_, "/api/projects/x",
           {{"Cookie", cookie}, {"Host", "127.0.0.1:4317"}, {"Origin", "http://evil.example"}}),
       403},
      {"null origin put refused",
       req(Method::put, "/api/projects/x/name", {{"Cookie", cookie}, {"Host", "127.0.0.1:4317"}, {"Origin", "null"}}),
       403},
      {"own origin post passes",
       req(Method::post, "/api/projects",
           {{"Cookie", cookie}, {"Host", "127.0.0.1:4317"}, {"Origin", "http://127.0.0.1:4317"}}),
       0},
      {"cross-site GET is left to the token",
       req(Method::get, "/api/projects", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto answer = guard.check(r.request);
    EXPECT_EQ(answer ? answer->status : 0u, r.status);
  }
}

// The long-lived cookie holds a secret of the Guard's own, so the token itself is not stored in
// the browser.
TEST(Guard, EnterHandsOutTheSessionSecretNotTheToken) {
  Guard guard(kToken, addr("127.0.0.1:4317"));
  auto answer = guard.check(req(Method::get, "/?t=" + kToken));
  ASSERT_TRUE(answer);
  const std::string* set = answer->find_header("set-cookie");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->find(kToken), std::string::npos);
  // The semicolon belongs to the expected text: it shows that the value ends right after the
  // secret.
  EXPECT_TRUE(set->starts_with("zo_session_4317=" + guard.session_secret() + ";"));
  EXPECT_EQ(guard.session_secret().size(), 64u);
  // The same token and address give a different secret, so it cannot be computed from those two
  // alone, and a cookie from one Guard does not fit another.
  EXPECT_NE(Guard(kToken, addr("127.0.0.1:4317")).session_secret(), guard.session_secret());
}

// An absent token and an empty one mean the same: credentials are not asked for. The host rule
// stays in force, so a foreign Host still gets 403.
TEST(Guard, WithoutTokenEverythingLocalPasses) {
  for (auto token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Guard guard(token, addr("127.0.0.1:4317"));
    EXPECT_FALSE(guard.has_token());
    EXPECT_FALSE(guard.check(req(Method::get, "/api/health")));
    // With no token set, a "t" in the query does not lead to the redirect and an unknown session
    // cookie does not lead to a 401.
    EXPECT_FALSE(guard.check(req(Method::get, "/?t=anything", {{"Cookie", "zo_session_4317=x"}})));
    auto foreign = guard.check(req(Method::get, "/", {{"Host", "evil.example"}}));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403u);
    EXPECT_EQ(foreign->body, "Pellorin 只接受本机地址的访问");
    EXPECT_EQ(*foreign->find_header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(Guard, HostRuleFollowsTheBoundAddress) {
  struct Row {
    const char* bound;
    const char* host;
    bool allowed;
  } rows[] = {
      {"127.0.0.1:4317", "localhost:4317", true},
      {"127.0.0.1:4317", "192.0.2.7:4317", false},
      {"[::1]:4317", "[::1]:4317", true},
      {"192.0.2.7:4317", "192.0.2.7:4317", true},
      {"192.0.2.7:4317", "localhost:4317", false},
      {"192.0.2.7:4317", "evil.example:4317", false},
      {"0.0.0.0:4317", "127.0.0.1:4317", true},
      {"0.0.0.0:4317", "localhost", true},
      {"0.0.0.0:4317", "evil.example:4317", false},
      {"127.0.0.1:4317", "127.0.0.1:1@evil.example", false},
      {"127.0.0.1:4317", "localhost:4317:80", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.bound) + " " + r.host);
    Guard guard(kToken, addr(r.bound));
    EXPECT_EQ(guard.host_allowed(req(Method::get, "/", {{"Host", r.host}})), r.allowed);
    // The name depends on the port and not on the address, so it is the same for every row.
    EXPECT_EQ(guard.cookie_name(), "zo_session_4317");
  }
}

// Only IP literals with a port are parsed; names are not looked up. The port is made of digits and
// is at most 65535, so "+80" and 65536 fail. IPv6 needs brackets, because in "::1:80" the port
// could not be told from the address, and IPv4 must not have them. Printing gives the short IPv6
// form whatever form was read.
TEST(Guard, SocketAddresses) {
  struct Row {
    const char* text;
    std::optional<std::string> shown;
  } rows[] = {
      {"127.0.0.1:4317", "127.0.0.1:4317"},
      {"[::1]:0", "[::1]:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"localhost:4317", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto a = SocketAddress::parse(r.text);
    EXPECT_EQ(a.has_value(), r.shown.has_value());
    if (a && r.shown) {
      EXPECT_EQ(a->to_string(), *r.shown);
    }
  }
  EXPECT_TRUE(addr("127.8.9.10:1").is_loopback());
  EXPECT_TRUE(addr("[::1]:1").is_loopback());
  EXPECT_FALSE(addr("0.0.0.0:1").is_loopback());
  EXPECT_TRUE(addr("[::]:1").is_unspecified());
}
