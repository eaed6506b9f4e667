#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.hpp"
#include "zo_contracts/cloud/records.hpp"
#include "zo_test/env.hpp"
#include "zo_test/files.hpp"
#include "zo_test/forms.hpp"
#include "zo_test/memory_peak.hpp"
#include "zo_workflows/cloud/client.hpp"

namespace {
namespace json = zo_contracts::json;
using namespace std::chrono_literals;
using zo_contracts::cloud::CloudUser;
using zo_contracts::json::kRecordBytes;
using zo_test::CloudReply;
using zo_test::CloudRequest;
using zo_test::FakeCloud;
using zo_workflows::cloud::client::check_address;
using zo_workflows::cloud::client::CloudClient;
using zo_workflows::cloud::client::get_json;
using zo_workflows::cloud::client::kFileReplyBytes;
using zo_workflows::cloud::client::post_json;
using zo_workflows::cloud::client::ReplySize;


TEST(CloudClient, TrailingSlashesAndTheBearerToken) {
  FakeCloud cloud(zo_test::with_bearer("tok", [](const CloudRequest&) {
    return CloudReply::json(zo_test::parse_json(R"({"user_id":"u1","name":"Ann"})"));
  }));
  for (std::string base : {cloud.url(), cloud.url() + "/", cloud.url() + "//"}) {
    SCOPED_TRACE(base);
    cloud.clear();
    auto client = CloudClient::make(base, "tok");
    EXPECT_EQ(client.base(), cloud.url());
    auto user = get_json<CloudUser>(client, "/v1/me");
    ASSERT_TRUE(user) << user.error().to_string();
    EXPECT_EQ(user->user_id, "u1");
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/me");
  }
  // The token is kept as given (HTTP itself drops blanks at the ends of a header value).
  EXPECT_EQ(CloudClient::make(cloud.url(), " tok ").token(), " tok ");
  auto refused = get_json<CloudUser>(CloudClient::make(cloud.url(), "other"), "/v1/me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unauthorized");
}

TEST(CloudClient, FloatsTravelExactBothWays) {
  FakeCloud cloud([](const CloudRequest& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return CloudReply::json(zo_test::parse_json(R"({"echo":)" + r.body + R"(,"p":{"$f64":"3fe0000000000000"}})"));
  });
  auto client = CloudClient::make(cloud.url(), "t");
  auto reply = client.post_value("/v1/ops", zo_test::parse_json(R"({"x":0.1,"n":3,"list":[-2.5]})"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].body,
            R"({"list":[{"$f64":"c004000000000000"}],"n":3,"x":{"$f64":"3fb999999999999a"}})");
  EXPECT_EQ((*reply)["p"], json::Value(0.5));
  EXPECT_EQ((*reply)["echo"]["x"], json::Value(0.1));
  EXPECT_EQ((*reply)["echo"]["n"], json::Value(3));
}

TEST(CloudClient, SuccessRepliesMustBeOneJsonValue) {
  struct Row {
    std::string body;
    std::string code;  // "" for success
  };
  std::string body;
  FakeCloud cloud([&body](const CloudRequest&) { return CloudReply::text(body); });
  auto client = CloudClient::make(cloud.url(), "t");
  for (const Row& row : std::vector<Row>{{"", "invalid_json"},
                                         {"null", ""},
                                         {"{}", ""},
                                         {"{} \n", ""},
                                         {"{} x", "invalid_json"},
                                         {"<html></html>", "invalid_json"}}) {
    SCOPED_TRACE(row.body);
    body = row.body;
    auto r = post_json<json::Value>(client, "/v1/sync/ack", zo_test::parse_json(R"({"sync_id":"s1"})"));
    EXPECT_EQ(r ? "" : r.error().code, row.code);
    if (!r) {
      EXPECT_EQ(r.error().message, "JSON 数据无效");
    }
  }
  body = R"({"name":"Ann"})";
  auto missing = get_json<CloudUser>(client, "/v1/me");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid_json");
  EXPECT_NE(missing.error().details.value_or("").find("missing field `user_id`"), std::string::npos);
}

TEST(CloudClient, ErrorStatusesAreMapped) {
  struct Row {
    CloudReply reply;
    std::string code, message, details;
  };
  CloudReply reply;
  FakeCloud cloud([&reply](const CloudRequest&) { return reply; });
  auto client = CloudClient::make(cloud.url(), "t");
  const std::string page = "<html><body>oops</body></html>";
  for (const Row& row : std::vector<Row>{
           {CloudReply::error(500, "quota_exceeded", "额度已用完"), "quota_exceeded", "额度已用完", "<none>"},
           {CloudReply::text(page, 500), "cloud_error", "云端服务出错（500 Internal Server Error）", page},
           {CloudReply::text("", 502), "cloud_error", "云端服务出错（502 Bad Gateway）", ""},
           {CloudReply::text("x", 599), "cloud_error", "云端服务出错（599 <unknown status code>）", "x"},
       }) {
    SCOPED_TRACE(row.message);
    reply = row.reply;
    auto get = client.get_value("/v1/usage");
    auto post = client.post_value("/v1/check", json::Value::object());
    auto upload = client.upload("/v1/files", "a.json", "{}");
    for (const zo_contracts::ToolError& e : {get.error(), post.error(), upload.error()}) {
      EXPECT_EQ(e.code, row.code);
      EXPECT_EQ(e.message, row.message);
      EXPECT_EQ(e.details.value_or("<none>"), row.details);
    }
  }
}

TEST(CloudClient, ReachableOnlyWhenHealthzSaysOk) {
  struct Row {
    CloudReply reply;
    std::string details;  // "" when reachable
  };
  CloudReply reply;
  FakeCloud cloud([&reply](const CloudRequest&) { return reply; });
  auto client = CloudClient::make(cloud.url(), "t");
  for (const Row& row : std::vector<Row>{{CloudReply::text("ok"), ""},
                                         {CloudReply::text("ok\n"), ""},
                                         {CloudReply::text(" ok "), ""},
                                         {CloudReply::text("OK"), "200 OK"},
                                         {CloudReply::json(zo_test::parse_json(R"({"ok":true})")), "200 OK"},
                                         {CloudReply::text("\"ok\""), "200 OK"},
                                         {CloudReply::text("ok", 404), "404 Not Found"},
                                         {CloudReply::text("ok", 503), "503 Service Unavailable"}}) {
    SCOPED_TRACE(row.details);
    reply = row.reply;
    cloud.clear();
    auto r = client.reachable();
    if (row.details.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "cloud_unavailable");
      EXPECT_EQ(r.error().message, "这个地址能连上，但不是 Zorvane 云端服务");
      EXPECT_EQ(r.error().details, row.details);
    }
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].target, "/healthz");
    EXPECT_FALSE(cloud.requests()[0].has_header("Authorization"));
  }
}

TEST(CloudClient, BodyLimitsAndUtf8) {
  CloudReply reply;
  FakeCloud cloud([&reply](const CloudRequest&) { return reply; });
  auto client = CloudClient::make(cloud.url(), "t");
  // A JSON string just past 10 MiB in all.
  reply = CloudReply::json(json::Value(std::string(10u * 1024 * 1024, 'a')));
  auto big_get = client.get_value("/v1/usage");
  ASSERT_FALSE(big_get);
  EXPECT_EQ(big_get.error().code, "cloud_unavailable");
  EXPECT_EQ(big_get.error().message, "无法连接云端服务");
  // Only a sync round may carry a reply that long; a record reply may not.
  auto big_post = client.post_value("/v1/tasks/p/sync", json::Value::object(), ReplySize::files);
  ASSERT_TRUE(big_post) << big_post.error().to_string();
  EXPECT_EQ(big_post->as_string().size(), 10u * 1024 * 1024);
  auto big_record = client.post_value("/v1/ops", json::Value::object());
  ASSERT_FALSE(big_record);
  EXPECT_EQ(big_record.error().code, "cloud_unavailable");

  reply = CloudReply::text("\"a\xff\"");
  auto lossy = client.get_value("/v1/usage");
  ASSERT_TRUE(lossy) << lossy.error().to_string();
  EXPECT_EQ(lossy->as_string(), "a\xEF\xBF\xBD");
  auto strict = client.post_value("/v1/ops", json::Value::object());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code, "cloud_unavailable");
}

TEST(CloudClient, UploadSendsTheBytesAndThePath) {
  FakeCloud cloud([](const CloudRequest& r) {
    return r.header("x-zo-path") == "refuse" ? CloudReply::error(409, "conflict", "冲突") : CloudReply::text("");
  });
  auto client = CloudClient::make(cloud.url(), "t");
  const std::string bytes("a\0b\xff\r\n", 6);
  ASSERT_TRUE(client.upload("/v1/tasks/p1/files", "media/a b.json", bytes));
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/tasks/p1/files");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("x-zo-path"), "media/a b.json");
  EXPECT_EQ(seen[0].body, bytes);
  auto refused = client.upload("/v1/tasks/p1/files", "refuse", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "conflict");
}

TEST(CloudClient, ControlBytesInHeadersAreRefusedBeforeSending) {
  FakeCloud cloud([](const CloudRequest&) { return CloudReply::json(json::Value::object()); });
  struct Row {
    std::string token, file_path;
    bool token_bad;  // every call refused
    bool refused;    // the upload refused
  };
  // A tab may stand in a header value, never in the token.
  for (const Row& row : std::vector<Row>{{"t", "a.json", false, false},
                                         {"t", "a\tb.json", false, false},
                                         {"t\tx", "a.json", true, true},
                                         {"t\r\nX-Evil: 1", "a.json", true, true},
                                         {"t", "a.json\r\nX-Evil: 1", false, true},
                                         {"t", "a\nb", false, true},
                                         {"t\x7f", "a.json", true, true},
                                         {std::string("t\0", 2), "a.json", true, true},
                                         {"t", "a\x1f.json", false, true}}) {
    SCOPED_TRACE(row.token + "|" + row.file_path);
    cloud.clear();
    auto client = CloudClient::make(cloud.url(), row.token);
    auto upload = client.upload("/v1/files", row.file_path, "x");
    auto get = client.get_value("/v1/me");
    auto post = client.post_value("/v1/check", json::Value::object());
    const bool token_bad = row.token_bad;
    EXPECT_EQ(!upload, row.refused);
    EXPECT_EQ(!get, token_bad);
    EXPECT_EQ(!post, token_bad);
    for (const auto* r : {&get, &post}) {
      if (!*r) {
        EXPECT_EQ(r->error().code, "cloud_unavailable");
        EXPECT_EQ(r->error().message, "无法连接云端服务");
        // The token never shows in an error.
        EXPECT_EQ(r->error().details.value_or("").find(row.token), std::string::npos);
      }
    }
    if (!upload) {
      EXPECT_EQ(upload.error().code, "cloud_unavailable");
    }
    EXPECT_EQ(cloud.requests().size(), (row.refused ? 0u : 1u) + (token_bad ? 0u : 2u));
  }
}

TEST(CloudClient, TheAddressRule) {
  struct Row {
    std::string base;
    bool allowed;
  };
  for (const Row& row : std::vector<Row>{{"https://cloud.example.com", true},
                                         {"https://cloud.example.com:8443/api/", true},
                                         {"HTTPS://cloud.example.com", true},
                                         {"http://127.0.0.1:8080", true},
                                         {"http://127.1.2.3", true},
                                         {"http://localhost:9000/", true},
                                         {"http://LocalHost", true},
                                         {"http://[::1]:9000", true},
                                         {"http://cloud.example.com", false},
                                         {"http://10.0.0.1", false},
                                         {"http://127.0.0.1.example.com", false},
                                         {"http://localhost.example.com", false},
                                         {"http://[::2]", false},
                                         {"ftp://cloud.example.com", false},
                                         {"file:///etc/passwd", false},
                                         {"cloud.example.com", false},
                                         {"", false},
                                         {"https://cloud.example.com\r\n", false}}) {
    SCOPED_TRACE(row.base);
    auto r = check_address(row.base);
    EXPECT_EQ(r.has_value(), row.allowed);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_request");
      EXPECT_EQ(r.error().message, "云端服务地址必须使用 https");
    }
  }
  // A user name or password in the address (curl would send it as Basic) is refused, and the
  // refusal never shows the password.
  for (const std::string base : {"http://ann:pw-4711-hidden@127.0.0.1:8080", "https://ann:pw-4711-hidden@cloud.example.com",
                                 "https://:pw-4711-hidden@cloud.example.com", "https://ann@cloud.example.com"}) {
    SCOPED_TRACE(base);
    auto r = check_address(base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_request");
    EXPECT_EQ(r.error().message, "云端服务地址不能包含用户名或密码，请只填写服务地址");
    EXPECT_EQ(r.error().debug().find("pw-4711-hidden"), std::string::npos) << r.error().debug();
  }
  // Every call applies it before anything is sent (no network needed for the refusal).
  auto client = CloudClient::make("http://cloud.example.com", "t");
  EXPECT_EQ(client.get_value("/v1/me").error().code, "invalid_request");
  EXPECT_EQ(client.post_value("/v1/check", json::Value::object()).error().code, "invalid_request");
  EXPECT_EQ(client.upload("/v1/files", "a", "x").error().code, "invalid_request");
  EXPECT_EQ(client.reachable().error().code, "invalid_request");
}

TEST(CloudClient, RedirectsStayAtTheServiceOrigin) {
  FakeCloud other([](const CloudRequest&) { return CloudReply::json(zo_test::parse_json(R"({"at":"other"})")); });
  FakeCloud cloud([&other](const CloudRequest& r) {
    if (r.target == "/v1/here") return CloudReply::redirect("/v1/there");
    if (r.target == "/v1/away") return CloudReply::redirect(other.url() + "/v1/x", 307);
    if (r.target == "/v1/away308") return CloudReply::redirect(other.url() + "/v1/x", 308);
    if (r.target == "/v1/away302") return CloudReply::redirect(other.url() + "/v1/x", 302);
    if (r.target == "/v1/away303") return CloudReply::redirect(other.url() + "/v1/x", 303);
    if (r.target == "/v1/post303") return CloudReply::redirect("/v1/there", 303);
    if (r.target == "/v1/post308") return CloudReply::redirect("/v1/there", 308);
    if (r.target == "/v1/outside") return CloudReply::redirect("http://cloud.example.com/v1/x");
    if (r.target == "/v1/ftp") return CloudReply::redirect("ftp://127.0.0.1/x");
    return CloudReply::json(zo_test::parse_json(R"({"at":"cloud"})"));
  });
  auto client = CloudClient::make(cloud.url(), "secret");

  auto same = client.get_value("/v1/here");
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ((*same)["at"], json::Value("cloud"));
  auto there = cloud.requests_to("/v1/there");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].header("Authorization"), "Bearer secret");

  // Away from the service's origin: refused before anything reaches the other origin, whether the
  // call carries a body or only its answer would be used.
  struct Away {
    std::string name;
    std::function<bool()> call;
  };
  for (const Away& row : std::vector<Away>{
           {"a POST redirected with 307", [&] { return client.post_value("/v1/away", zo_test::parse_json(R"({"a":1})")).has_value(); }},
           {"a POST redirected with 308", [&] { return client.post_value("/v1/away308", zo_test::parse_json(R"({"a":1})")).has_value(); }},
           {"an upload redirected with 307", [&] { return client.upload("/v1/away", "p/x.json", "bytes").has_value(); }},
           {"a GET redirected with 302", [&] { return client.get_value("/v1/away302").has_value(); }},
           {"a POST redirected with 303", [&] { return client.post_value("/v1/away303", json::Value::object()).has_value(); }}}) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.call());
    EXPECT_TRUE(other.requests().empty());
  }
  auto away = client.post_value("/v1/away", zo_test::parse_json(R"({"a":1})"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().code, "cloud_unavailable");
  EXPECT_EQ(away.error().message, "无法连接云端服务");

  cloud.clear();
  ASSERT_TRUE(client.post_value("/v1/post303", zo_test::parse_json(R"({"a":1})")));
  ASSERT_TRUE(client.post_value("/v1/post308", zo_test::parse_json(R"({"a":2})")));
  there = cloud.requests_to("/v1/there");
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(there[0].method, "GET");
  EXPECT_EQ(there[0].body, "");
  EXPECT_EQ(there[1].method, "POST");
  EXPECT_EQ(there[1].body, R"({"a":2})");

  for (std::string path : {"/v1/outside", "/v1/ftp"}) {
    SCOPED_TRACE(path);
    auto refused = client.get_value(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "cloud_unavailable");
    EXPECT_EQ(refused.error().message, "无法连接云端服务");
  }
}

TEST(CloudClient, AtMostTenRedirects) {
  // "/hop/N" redirects to "/hop/N-1" until "/hop/0", which answers.
  FakeCloud cloud([](const CloudRequest& r) {
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return CloudReply::json(zo_test::parse_json("{}"));
    return CloudReply::redirect("/hop/" + std::to_string(n - 1), 301);
  });
  auto client = CloudClient::make(cloud.url(), "t");
  EXPECT_TRUE(client.get_value("/hop/10"));
  cloud.clear();
  auto refused = client.get_value("/hop/11");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "cloud_unavailable");
  EXPECT_EQ(cloud.requests().size(), 11u);
}

TEST(CloudClient, HttpsNeverRedirectsToHttp) {
  using zo_workflows::cloud::client::detail::check_redirect;
  struct Row {
    std::string from, to;
    bool allowed;
  };
  for (const Row& row : std::vector<Row>{{"https://a.example/x", "https://b.example/y", true},
                                         {"https://a.example/x", "http://a.example/y", false},
                                         {"https://a.example/x", "http://127.0.0.1/y", false},
                                         {"http://127.0.0.1:1/x", "http://localhost:2/y", true},
                                         {"http://127.0.0.1:1/x", "https://a.example/y", true},
                                         {"http://127.0.0.1:1/x", "http://a.example/y", false},
                                         {"https://a.example/x", "ftp://a.example/y", false}}) {
    SCOPED_TRACE(row.from + " -> " + row.to);
    auto r = check_redirect(row.from, row.to);
    EXPECT_EQ(r.has_value(), row.allowed);
    if (!r) {
      EXPECT_EQ(r.error().code, "cloud_unavailable");
    }
  }
}

TEST(CloudClient, TransportFailuresAndTheCallLimit) {
  FakeCloud cloud([](const CloudRequest&) {
    CloudReply r = CloudReply::json(json::Value::object());
    r.delay = 1s;
    return r;
  });
  auto client = CloudClient::make(cloud.url(), "t");
  EXPECT_EQ(client.tls().timeout_ms, 120000);
  auto slow = CloudClient::make(cloud.url(), "t", 200ms);
  EXPECT_EQ(slow.tls().timeout_ms, 200);
  auto late = slow.get_value("/v1/me");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "cloud_unavailable");
  EXPECT_EQ(late.error().message, "无法连接云端服务");
  EXPECT_FALSE(late.error().details.value_or("").empty());

  // A port that nobody listens on.
  std::string closed;
  {
    FakeCloud gone;
    closed = gone.url();
  }
  auto refused = CloudClient::make(closed, "t").reachable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "cloud_unavailable");
  EXPECT_EQ(refused.error().message, "无法连接云端服务");
}

// Whether a call succeeded, and its error.
zo_contracts::Result<void> outcome(zo_contracts::Result<json::Value> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Certificates are verified: a service whose certificate no trusted root signed is refused at the
// handshake, and nothing (the token least of all) is sent to it.
TEST(CloudClient, ASelfSignedCertificateIsRefused) {
  FakeCloud cloud([](const CloudRequest& r) {
    if (r.target == "/healthz") return CloudReply::text("ok");
    return CloudReply::json(json::Value::object());
  }, zo_test::SelfSignedTls{});
  ASSERT_EQ(cloud.url().substr(0, 8), "https://");
  auto client = CloudClient::make(cloud.url(), "secret");
  struct Row {
    std::string name;
    std::function<zo_contracts::Result<void>()> call;
  };
  for (const Row& row : std::vector<Row>{
           {"the probe", [&] { return client.reachable(); }},
           {"a GET", [&] { return outcome(client.get_value("/v1/me")); }},
           {"a POST", [&] { return outcome(client.post_value("/v1/ops", json::Value::object())); }}}) {
    SCOPED_TRACE(row.name);
    const auto before = cloud.connections();
    auto refused = row.call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "cloud_unavailable");
    EXPECT_EQ(refused.error().message, "无法连接云端服务");
    EXPECT_NE(refused.error().details.value_or("").find("certificate"), std::string::npos)
        << refused.error().details.value_or("");
    EXPECT_GT(cloud.connections(), before);  // the listener was reached
  }
  EXPECT_EQ(cloud.handshakes(), 0u);
  EXPECT_TRUE(cloud.requests().empty());
}

// An https address speaks TLS, also when a plain loopback address redirects to it: a plain HTTP
// server fails the handshake and never receives a request it could read (nor the token).
TEST(CloudClient, TlsToAPlainHttpServerFailsTheHandshake) {
  FakeCloud plain([](const CloudRequest&) { return CloudReply::text("ok"); });
  const std::string https = "https://127.0.0.1:" + std::to_string(plain.port());
  FakeCloud redirecting([&](const CloudRequest& r) { return CloudReply::redirect(https + r.target); });
  for (const std::string& base : {https, redirecting.url()}) {
    SCOPED_TRACE(base);
    const auto before = plain.connections();
    auto client = CloudClient::make(base, "secret");
    for (auto refused : {client.reachable(), outcome(client.get_value("/v1/me"))}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, "cloud_unavailable");
      EXPECT_EQ(refused.error().message, "无法连接云端服务");
    }
    EXPECT_GT(plain.connections(), before);  // the server was reached
    EXPECT_TRUE(plain.requests().empty());
  }
}

using zo_test::peak_growth_kib;

// A reply of records is bounded in text and in values (a tree of tiny values is many times its
// text): past either bound the call fails with cloud_unavailable, without reading or parsing the
// rest. The bound of a record reply in memory is documented as 48 MiB.
TEST(CloudClient, RecordRepliesAreBoundedInTextAndValues) {
  struct Row {
    std::string name;
    CloudReply reply;
  };
  const std::vector<Row> rows{
      {"64 MB of tiny arrays", CloudReply::repeated("[", "[],", 64'000'000 / 3, "[]]")},
      {"a short reply of a million tiny arrays", CloudReply::repeated("[", "[],", 1'000'000, "[]]")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud([&](const CloudRequest&) { return row.reply; });
    auto client = CloudClient::make(cloud.url(), "t");
    zo_contracts::Result<json::Value> got;
    auto growth = peak_growth_kib([&] { got = client.post_value("/v1/ops", json::Value::object()); });
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().code, "cloud_unavailable");
      EXPECT_EQ(got.error().message, "无法连接云端服务");
      EXPECT_NE(got.error().details.value_or("").find("too large"), std::string::npos) << got.error().to_string();
    }
    if (growth) {
      EXPECT_LT(*growth, 48 * 1024) << *growth << " KiB";
    }
  }
  // The rounds of a sync may carry whole files past the record bound.
  const std::string text(kRecordBytes + 1024, 'a');
  FakeCloud cloud([&](const CloudRequest&) {
    return CloudReply::repeated(R"({"sync_id":"s1","write":{"data/artifacts/p/plans/r/a.json":")", "a",
                                text.size(), "\"}}");
  });
  auto round = zo_workflows::cloud::client::post_json<zo_contracts::cloud::SyncResponse>(
      CloudClient::make(cloud.url(), "t"), "/v1/tasks/p/sync", json::Value::object(), ReplySize::files);
  ASSERT_TRUE(round) << round.error().to_string();
  ASSERT_EQ(round->write.size(), 1u);
  EXPECT_EQ(round->write.begin()->second, text);
}

// A sync round is bounded by what one sync may write and a record around it: a round carrying more
// is refused before it is parsed.
TEST(CloudClient, SyncRoundsPastWhatASyncWritesAreRefused) {
  EXPECT_LE(kFileReplyBytes, (std::size_t{256} << 20) + kRecordBytes);
  FakeCloud cloud([&](const CloudRequest&) {
    return CloudReply::repeated(R"({"sync_id":"s1","write":{"data/artifacts/p/plans/r/a.json":")", "a", kFileReplyBytes,
                                "\"}}");
  });
  auto round = zo_workflows::cloud::client::post_json<zo_contracts::cloud::SyncResponse>(
      CloudClient::make(cloud.url(), "t"), "/v1/tasks/p/sync", json::Value::object(), ReplySize::files);
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error().code, "cloud_unavailable");
  EXPECT_NE(round.error().details.value_or("").find("too large"), std::string::npos) << round.error().to_string();
}

// A service on this machine is reached directly whatever proxy the environment names: the token
// never passes through it.
TEST(CloudClient, LoopbackServicesBypassTheProxies) {
  FakeCloud proxy([](const CloudRequest&) { return CloudReply::error(502, "proxy", "a proxy"); });
  std::string dead;
  {
    FakeCloud gone;
    dead = gone.url();
  }
  FakeCloud cloud([](const CloudRequest& r) {
    if (r.target == "/healthz") return CloudReply::text("ok");
    return CloudReply::json(zo_test::parse_json(R"({"at":"cloud"})"));
  });
  for (const std::string& through : {proxy.url(), dead}) {
    SCOPED_TRACE(through);
    std::vector<std::unique_ptr<zo_test::ScopedEnv>> env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.push_back(std::make_unique<zo_test::ScopedEnv>(name, through));
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.push_back(std::make_unique<zo_test::ScopedEnv>(name, std::nullopt));
    for (const std::string& base : {cloud.url(), "http://localhost:" + std::to_string(cloud.port())}) {
      SCOPED_TRACE(base);
      auto client = CloudClient::make(base, "secret");
      EXPECT_TRUE(client.reachable());
      auto got = client.get_value("/v1/me");
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ((*got)["at"], json::Value("cloud"));
      auto posted = client.post_value("/v1/ops", json::Value::object());
      ASSERT_TRUE(posted) << posted.error().to_string();
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST(CloudClient, CopiesShareOnePoolAcrossThreads) {
  FakeCloud cloud([](const CloudRequest& r) { return CloudReply::json(zo_test::parse_json(R"({"n":)" + r.body + "}")); });
  auto client = CloudClient::make(cloud.url(), "t");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([client, t, &failures] {
      for (int i = 0; i < 20; ++i) {
        auto r = client.post_value("/v1/ops", json::Value(t * 100 + i));
        if (!r || (*r)["n"] != json::Value(t * 100 + i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
