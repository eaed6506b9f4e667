#pragma once
// A fake cloud service for tests: an HTTP/1.1 server on 127.0.0.1 (a port of its own) that answers
// every request from the test's handler and records what it received. Each connection is served on
// a thread of its own, so a keep-alive ping and a poll can be in flight together.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/json/value.hpp"

namespace zo_test {

struct CloudRequest {
  std::string method;  // "GET", "POST" …
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The header's value ("" when absent); names compare without case.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  zo_contracts::json::Value json() const;
};

struct CloudReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type defaults to JSON
  std::chrono::milliseconds delay{0};                       // waited before answering
  // A long body sent as it goes, never held whole: `body`, then `piece` `times` times, then `tail`.
  std::string piece{};
  std::size_t times = 0;
  std::string tail{};

  static CloudReply json(const zo_contracts::json::Value& v, unsigned status = 200);
  static CloudReply text(std::string body, unsigned status = 200);
  // A ToolError body {code, message, details}.
  static CloudReply error(unsigned status, std::string_view code, std::string_view message);
  static CloudReply redirect(std::string location, unsigned status = 302);
  // A JSON body of `head`, `piece` repeated `times` times and `tail`, streamed.
  static CloudReply repeated(std::string head, std::string piece, std::size_t times, std::string tail);
};

// Asks for a FakeCloud that speaks TLS with a self-signed certificate for 127.0.0.1, made afresh
// when the service starts; no client that verifies certificates gets through its handshake.
struct SelfSignedTls {};

class FakeCloud {
 public:
  using Handler = std::function<CloudReply(const CloudRequest&)>;

  explicit FakeCloud(Handler handler = {});
  FakeCloud(Handler handler, SelfSignedTls);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:{port}" ("https://" with TLS)
  std::string url() const;
  unsigned short port() const;
  void set_handler(Handler handler);
  // Every request received so far, in order of arrival.
  std::vector<CloudRequest> requests() const;
  // The requests whose target starts with `prefix`.
  std::vector<CloudRequest> requests_to(std::string_view prefix) const;
  void clear();
  // Whether the requests recorded keep their bodies (they do until told otherwise); the handler
  // always sees the whole body. Large bodies left out keep a test's memory its own.
  void keep_bodies(bool keep);
  // Connections accepted, and (with TLS) handshakes that completed.
  std::size_t connections() const;
  std::size_t handshakes() const;

 private:
  void start(Handler handler);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handler that refuses (401, ToolError "unauthorized") every request but "/healthz" whose
// Authorization is not "Bearer {token}", and hands the others to `next`.
FakeCloud::Handler with_bearer(std::string token, FakeCloud::Handler next);

}  // namespace zo_test
