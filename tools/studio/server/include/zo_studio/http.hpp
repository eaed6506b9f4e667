#pragma once
// The server's own view of an HTTP exchange: what handlers, the router and the guard see. It knows
// nothing of the HTTP library underneath, so these headers stay light to compile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo_studio {

enum class Method : std::uint8_t { get, head, post, put, delete_, patch, options, other };

// "GET", "DELETE", … ("OTHER" for anything else).
std::string_view method_name(Method m);
Method method_from(std::string_view name);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::get;
  std::string target;  // the request target as received: path and query, still percent-encoded
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;
  // Set when the body could not be read whole ("length limit exceeded"); the body is then empty.
  std::optional<std::string> body_error;
  // Path parameters of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the server once the client has closed its connection while the request is being
  // handled: a handler waiting on a peer for it may give up. Null outside the server.
  std::shared_ptr<const std::atomic<bool>> gone;

  // The path part of the target (before "?"), still encoded.
  std::string_view path() const;
  // The query (after the first "?"), absent when the target has no "?".
  std::optional<std::string_view> query() const;
  // The first header of that name (ASCII case-insensitive), if any.
  const std::string* header(std::string_view name) const;
  // The value of a path parameter ("" when the route has none of that name).
  const std::string& param(std::string_view name) const;
};

// An open file streamed as a response body.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;  // where the bytes sent begin
  std::uint64_t size = 0;    // how many are sent
  std::uint64_t device = 0;  // the file's identity, which tells its reads held in the kernel
  std::uint64_t inode = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

// How long the oldest read in flight of a body of the file (`device`, `inode`) has lasted, when
// past two seconds: the kernel holds it (a source on a mount that stopped answering), and a body of
// that file is refused at once rather than given a reader of its own that would be held too.
std::optional<std::chrono::milliseconds> held_body_read(std::uint64_t device, std::uint64_t inode);

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is this file's bytes instead of `body`
  // When set, the body is this text, shared with other answers instead of copied into `body`.
  std::shared_ptr<const std::string> shared;
  // The answer to a HEAD request: headers (Content-Length included) as for GET, no body bytes.
  bool head_only = false;

  Response() = default;
  explicit Response(unsigned s) : status(s) {}
  Response& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  const std::string* find_header(std::string_view name) const;
  std::uint64_t body_size() const { return file ? file->size : shared ? shared->size() : body.size(); }

  // 200 (or `status`) with a JSON body and "application/json".
  static Response json(std::string body, unsigned status = 200);
  // The same, its body a text shared with other answers (one large record's text, say).
  static Response json(std::shared_ptr<const std::string> body, unsigned status = 200);
  static Response text(unsigned status, std::string content_type, std::string body);
};

// Hands the response of one request back to its connection. Call it exactly once, from any
// thread; the connection stays open (and the server keeps running) until it is called.
using Reply = std::function<void(Response)>;

// The whole application as the server sees it: one request in, one reply out.
using App = std::function<void(Request, Reply)>;

bool iequals(std::string_view a, std::string_view b);
// A header value, or a piece of one, without the spaces and tabs around it.
std::string_view trim_ows(std::string_view s);
// Percent-decoding of a path piece ("%zz" and a lone "%" stay as they are).
std::string percent_decode(std::string_view s);

// A path made fit for a Location header that stays on this site: whatever leading run of "/" and
// "\" it has (a browser reads two as the start of another host; none begins a URL with its own
// scheme and host), it begins with exactly one "/".
std::string same_site_location(std::string_view path);

}  // namespace zo_studio
