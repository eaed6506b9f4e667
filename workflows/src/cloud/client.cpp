// The cloud client: libcurl calls with a pool of reusable handles (each keeps its own live
// connections; DNS and TLS sessions are shared), redirects followed here so that the token never
// leaves its origin, exact floats out and back, and the mapping of every failure to a ToolError.

#include "zo_workflows/cloud/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "cloud/roots.hpp"
#include "zo_basics/loopback.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/cloud.hpp"
#include "zo_contracts/text.hpp"

namespace zo_workflows::cloud::client {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::size_t kGetLimit = 10u * 1024 * 1024;
// Longer than any secret the redaction knows (a token is at most kMaxTokenBytes): a text is
// redacted only this far past what is kept of it.
constexpr std::size_t kSecretWindow = 64u << 10;
// What is read of an error body past kErrorBodyBytes: enough for its kept details.
constexpr std::size_t kErrorHeadBytes = 2 * (kServiceDetailsBytes + kSecretWindow);
constexpr long kMaxRedirects = 10;
constexpr const char* kRedirectProtocols = "https";

// Every text of the client's errors passes the redaction: a URL may carry a password, a service's
// reply or a transport message may quote the token.
ToolError unavailable(std::string_view details) {
  return ToolError("cloud_unavailable", "无法连接云端服务").with_details(zo_basics::without_secrets(std::string(details)));
}

// The error of every call of a retired client.
ToolError retired_error(std::string_view base) {
  return ToolError("cloud_unavailable", "云端登录或模式已更改，这个云端连接已停用")
      .with_details(fmt::format("the client of {} was replaced by a sign-in, sign-out or mode change", base));
}

// A text of the service, or the start of one (`whole` false), redacted and then cut within `bytes`.
// Only a window past `bytes` is redacted; a secret the window cuts off is redacted in no part, so
// what the window's last kSecretWindow bytes became is never kept.
std::string redacted_start(std::string_view text, bool whole, std::size_t bytes) {
  for (std::size_t window = bytes + kSecretWindow;; window *= 2) {
    std::string redacted = zo_basics::without_secrets(std::string(text.substr(0, window)));
    if (whole && window >= text.size()) return zo_contracts::text::cut_bytes(redacted, bytes);
    if (redacted.size() >= bytes + kSecretWindow) return zo_contracts::text::cut_bytes(redacted, bytes);
    if (window >= text.size()) {
      const std::size_t sure = redacted.size() > kSecretWindow ? redacted.size() - kSecretWindow : 0;
      return zo_contracts::text::cut_bytes(redacted, std::max<std::size_t>(3, std::min(bytes, sure)));
    }
  }
}

ToolError bad_address(std::string_view base) {
  return ToolError("invalid_request", "云端服务地址必须使用 https")
      .with_details(zo_basics::without_secrets(std::string(base)));
}

// Whether curl finds a user name or a password in `url`: curl would send them as Basic
// authorization, the probe included, so such an address is refused.
bool has_user_info(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool found = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, 0) == CURLUE_OK) found = true;
      curl_free(value);
    }
  }
  curl_url_cleanup(u);
  return found;
}

// A header value or URL part that would let the request be rewritten on the wire.
bool has_control_byte(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

// Scheme, host and port of a URL as curl parses it (default ports filled in).
struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{zo_contracts::text::lower(scheme), zo_contracts::text::lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The shared DNS and TLS session caches need a lock per kind of data.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ShareLocks*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ShareLocks*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reason phrases of the standard status codes.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The agent: idle easy handles (each with its live connections) and the share handle.
struct Agent {
  ShareLocks locks;
  CURLSH* share = nullptr;
  std::mutex mutex;
  std::vector<CURL*> idle;
  std::atomic<bool> retired{false};

  Agent() {
    global_init();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLocks::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareLocks::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Agent() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mutex);
    idle.push_back(h);
  }
};

namespace {

// Stops a transfer under way once its client is retired.
int on_progress(void* agent, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Agent*>(agent)->retired.load() ? 1 : 0;
}

// A handle of the pool for one call; back to the pool (its connections kept) at the end.
class Handle {
 public:
  explicit Handle(Agent& agent) : agent_(agent), h_(agent.take()) {}
  ~Handle() {
    if (h_) agent_.give_back(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  Agent& agent_;
  CURL* h_;
};

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct Sink {
  CURL* handle = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool keep_going = false;  // past the limit: keep reading, drop the body (uploads)
  bool overflow = false;
  // Whether the status lies outside 200–299, known once the body starts. Such a body is read whole
  // only within kErrorBodyBytes; past them its start is kept (kErrorHeadBytes), and it ends there.
  std::optional<bool> failed;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  std::size_t bytes = size * n;
  if (!sink.failed) {
    long status = 0;
    curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
    sink.failed = status < 200 || status > 299;
    if (*sink.failed) sink.limit = std::min(sink.limit, kErrorBodyBytes);
  }
  if (sink.overflow) return bytes;
  if (sink.body.size() + bytes > sink.limit) {
    sink.overflow = true;
    if (*sink.failed) {
      sink.body.append(data, std::min(bytes, kErrorHeadBytes - std::min(kErrorHeadBytes, sink.body.size())));
      sink.body.resize(std::min(sink.body.size(), kErrorHeadBytes));
      sink.body.shrink_to_fit();
    } else {
      sink.body.clear();
    }
    return sink.keep_going ? bytes : 0;
  }
  sink.body.append(data, bytes);
  return bytes;
}

// A POST body of several texts, read out by the transport one after another.
struct PieceReader {
  std::span<const std::string> pieces;
  std::size_t index = 0;
  std::size_t offset = 0;
};

std::size_t read_pieces(char* out, std::size_t size, std::size_t n, void* user) {
  auto& r = *static_cast<PieceReader*>(user);
  const std::size_t room = size * n;
  std::size_t given = 0;
  while (given < room && r.index < r.pieces.size()) {
    const std::string& piece = r.pieces[r.index];
    const std::size_t take = std::min(room - given, piece.size() - r.offset);
    std::memcpy(out + given, piece.data() + r.offset, take);
    given += take;
    r.offset += take;
    if (r.offset == piece.size()) {
      ++r.index;
      r.offset = 0;
    }
  }
  return given;
}

struct Call {
  bool post = false;
  std::string path;
  std::string content_type;                      // POST only
  std::string_view body;                         // POST only
  std::optional<std::span<const std::string>> pieces;  // POST only, in place of `body`
  std::vector<std::pair<std::string, std::string>> headers;  // besides Authorization
  bool authorised = true;
  // A redirect may lead away from the service's origin only for a call that sends nothing and whose
  // answer is not used (the probe): a body or an applied answer never comes from another origin.
  bool same_origin = true;
  std::size_t limit = kGetLimit;
  bool keep_going = false;
};

struct Reply {
  long status = 0;
  std::string body;
  bool overflow = false;
};

}  // namespace

Result<void> check_address(std::string_view base) {
  if (base.size() > kMaxAddressBytes)
    return std::unexpected(ToolError("invalid_request", "云端服务地址过长")
                               .with_details(fmt::format("{} bytes; at most {}", base.size(), kMaxAddressBytes)));
  std::string url(base);
  if (has_control_byte(url)) return std::unexpected(bad_address(base));
  auto origin = origin_of(url);
  if (!origin || origin->host.empty()) return std::unexpected(bad_address(base));
  if (has_user_info(url))
    return std::unexpected(ToolError("invalid_request", "云端服务地址不能包含用户名或密码，请只填写服务地址")
                               .with_details(zo_basics::without_secrets(url)));
  if (origin->scheme == "https") return {};
  if (origin->scheme == "http" && zo_basics::is_loopback_host(origin->host)) return {};
  return std::unexpected(bad_address(base));
}

Result<void> detail::check_redirect(std::string_view from, std::string_view to) {
  auto a = origin_of(std::string(from));
  auto b = origin_of(std::string(to));
  if (!a || !b) return std::unexpected(unavailable(fmt::format("redirect to an invalid URL {}", to)));
  if (a->scheme == "https" && b->scheme != "https")
    return std::unexpected(unavailable(fmt::format("redirect from https to {} refused", b->scheme)));
  if (!check_address(to)) return std::unexpected(unavailable(fmt::format("redirect to {} refused", to)));
  return {};
}

namespace {

// What no call carries: an address the rule refuses, a control byte in its path, token or headers.
Result<void> check_call(const Agent* agent, const std::string& base, const std::string& token, const Call& call) {
  ZO_TRY(check_address(base));
  if (!agent) return std::unexpected(unavailable("the client was not made with CloudClient::make"));
  if (has_control_byte(call.path)) return std::unexpected(unavailable("the request path holds a control byte"));
  if (call.authorised && token.size() > kMaxTokenBytes)
    return std::unexpected(unavailable(fmt::format("the token is {} bytes; at most {}", token.size(), kMaxTokenBytes)));
  if (call.authorised && (has_control_byte(token) || token.find('\t') != std::string_view::npos))
    return std::unexpected(unavailable("the token holds a control byte"));
  for (const auto& [name, value] : call.headers)
    if (has_control_byte(value)) return std::unexpected(unavailable(fmt::format("header {} holds a control byte", name)));
  return {};
}

// One request as it goes out: where, as which method, with the token or not, within how long.
struct Hop {
  const std::string& url;
  const Origin& here;
  bool post = false;
  bool with_token = false;
  std::chrono::milliseconds left{};
};

// What one request brought back: the reply, and where it redirects to (empty when it does not).
struct Landed {
  Reply reply;
  std::string location;
};

// The options of one request on a reset handle; the pointers into `hop`, `headers`, `error`,
// `sink` and `reader` stay with it until it is detached.
void set_options(CURL* h, Agent& agent, const Call& call, const Hop& hop, const Headers& headers, char* error,
                 Sink& sink, PieceReader& reader, curl_blob& roots) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // Only the scheme the address rule let through ("https", or "http" to this machine).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, hop.here.scheme.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A service on this machine is reached directly: the token never passes through a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, zo_basics::is_loopback_host(hop.here.host) ? "*" : nullptr);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.left.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_SHARE, agent.share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zo-studio");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &agent);
  if (hop.post && call.pieces) {
    reader.pieces = *call.pieces;
    std::size_t size = 0;
    for (const auto& piece : reader.pieces) size += piece.size();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_pieces);
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
  } else if (hop.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// One request through a handle of the agent's pool, no redirect followed.
Result<Landed> send_once(Agent& agent, const std::string& base, const std::string& token, const Call& call,
                         const Hop& hop) {
  Handle handle(agent);
  CURL* h = handle.get();
  if (!h) return std::unexpected(unavailable("cannot make an HTTP handle"));
  curl_easy_reset(h);

  Headers headers;
  if (hop.with_token) headers.add("Authorization: Bearer " + token);
  if (hop.post) headers.add("Content-Type: " + call.content_type);
  for (const auto& [name, value] : call.headers) headers.add(name + ": " + value);
  headers.add("Expect:");

  curl_blob roots{const_cast<char*>(roots::pem), roots::pem_size, CURL_BLOB_NOCOPY};
  char error[CURL_ERROR_SIZE] = {};
  Sink sink;
  PieceReader reader;
  sink.handle = h;
  sink.limit = call.limit;
  sink.keep_going = call.keep_going;
  set_options(h, agent, call, hop, headers, error, sink, reader, roots);

  CURLcode rc = curl_easy_perform(h);
  // The handle must not keep pointers into this frame once it is back in the pool.
  auto detach = [h] {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  };
  // An error body past its bound ended the transfer: its start is the reply.
  const bool error_cut = rc == CURLE_WRITE_ERROR && sink.overflow && sink.failed.value_or(false);
  if (rc != CURLE_OK && !error_cut) {
    detach();
    if (agent.retired.load()) return std::unexpected(retired_error(base));
    if (rc == CURLE_WRITE_ERROR && sink.overflow)
      return std::unexpected(unavailable(fmt::format("reply too large: body longer than {} bytes", call.limit)));
    std::string text = error[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), error) : curl_easy_strerror(rc);
    return std::unexpected(unavailable(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  Landed landed{Reply{status, std::move(sink.body), sink.overflow}, location ? location : ""};
  detach();
  return landed;
}

// One call with the redirects followed here: at most kMaxRedirects, https only after https,
// Authorization only to the origin of `base`, and (unless the call allows it) never to another origin.
Result<Reply> perform(Agent* agent, const std::string& base, const std::string& token,
                      std::chrono::milliseconds limit, const Call& call) {
  ZO_TRY(check_call(agent, base, token, call));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string url = base + call.path;
  const auto home = origin_of(url);
  if (!home) return std::unexpected(unavailable(fmt::format("invalid URL {}", url)));
  bool post = call.post;

  for (long hop = 0;; ++hop) {
    auto here = origin_of(url);
    if (!here) return std::unexpected(unavailable(fmt::format("invalid URL {}", url)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(unavailable("operation timed out"));
    if (agent->retired.load()) return std::unexpected(retired_error(base));

    Landed landed = ZO_TRY(send_once(*agent, base, token, call, Hop{url, *here, post, call.authorised && *here == *home, left}));
    const long status = landed.reply.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || landed.location.empty()) return std::move(landed.reply);

    if (hop + 1 > kMaxRedirects)
      return std::unexpected(unavailable(fmt::format("too many redirects (more than {})", kMaxRedirects)));
    ZO_TRY(detail::check_redirect(url, landed.location));
    if (call.same_origin && origin_of(landed.location) != home)
      return std::unexpected(unavailable(fmt::format("redirect to another origin {} refused", landed.location)));
    // 303 always, and 301/302 after a POST, continue as a GET without a body.
    if (status == 303 || ((status == 301 || status == 302) && post)) post = false;
    url = std::move(landed.location);
  }
}

// A reply outside 200–299: the service's own ToolError, or cloud_error with the status and the
// body's start; `whole` false when the body was past kErrorBodyBytes and only its start was read.
ToolError status_error(long status, const std::string& body, bool whole) {
  if (whole && json::values_in(body) <= json::kRecordValues)
    if (auto parsed = zo_contracts::from_json<ToolError>(body)) return service_error(std::move(*parsed));
  return ToolError("cloud_error", fmt::format("云端服务出错（{}）", status_text(status)))
      .with_details(redacted_start(body, whole, kServiceDetailsBytes));
}

// The body text of a JSON reply: lossy (GET) or strict (POST) UTF-8.
Result<std::string> reply_text(Reply reply, bool strict) {
  if (!zo_contracts::text::valid_utf8(reply.body)) {
    if (strict) return std::unexpected(unavailable("reply body is not valid UTF-8"));
    return zo_contracts::text::lossy_utf8(reply.body);
  }
  return std::move(reply.body);
}

Result<json::Value> json_reply(Result<Reply> reply, bool strict) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  long status = reply->status;
  if (reply->overflow && (status < 200 || status > 299))
    return std::unexpected(status_error(status, zo_contracts::text::lossy_utf8(reply->body), false));
  auto text = reply_text(std::move(*reply), strict);
  if (!text) return std::unexpected(std::move(text.error()));
  if (status < 200 || status > 299) return std::unexpected(status_error(status, *text, true));
  if (json::values_in(*text) > json::kRecordValues)
    return std::unexpected(unavailable(fmt::format("reply too large: more than {} JSON values", json::kRecordValues)));
  auto value = json::parse_value(*text);
  // The body is let go before the value is decoded, so the two are never held at once.
  std::string().swap(*text);
  if (!value) return std::unexpected(zo_contracts::json_error(value.error()));
  return zo_contracts::cloud::from_exact(std::move(*value));
}

}  // namespace

std::string service_text(std::string_view text, std::size_t bytes) { return redacted_start(text, true, bytes); }

ToolError service_error(ToolError e) {
  e.code = service_text(e.code, kServiceTextBytes);
  e.message = service_text(e.message, kServiceTextBytes);
  if (e.details) e.details = service_text(*e.details, kServiceDetailsBytes);
  return e;
}

CloudClient CloudClient::make(std::string_view base, std::string token, std::chrono::milliseconds limit) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  CloudClient c;
  c.base_ = std::string(base);
  zo_basics::hold_secret(token);
  c.token_ = std::move(token);
  c.agent_ = std::make_shared<Agent>();
  c.limit_ = limit;
  return c;
}

void CloudClient::retire() const {
  if (agent_) agent_->retired.store(true);
}

void CloudClient::Retirer::retire() const {
  if (auto agent = agent_.lock()) agent->retired.store(true);
}

CloudClient::Retirer CloudClient::retirer() const {
  Retirer r;
  r.agent_ = agent_;
  return r;
}

TlsSettings CloudClient::tls() const {
  TlsSettings t;
  t.verify_peer = true;
  t.verify_host = true;
  t.root_certificates = roots::count;
  // An https base stays on https; a loopback http base may be redirected to https.
  auto origin = origin_of(base_);
  t.protocols = origin && origin->scheme == "https" ? "https" : "http,https";
  t.redirect_protocols = kRedirectProtocols;
  t.max_redirects = kMaxRedirects;
  t.timeout_ms = static_cast<long>(limit_.count());
  return t;
}

Result<json::Value> CloudClient::get_value(std::string_view path) const {
  Call call;
  call.path = std::string(path);
  return json_reply(perform(agent_.get(), base_, token_, limit_, call), false);
}

Result<json::Value> CloudClient::post_value(std::string_view path, const json::Value& body, ReplySize size) const {
  auto text = json::write_value(zo_contracts::cloud::exact(body));
  if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
  Call call;
  call.post = true;
  call.path = std::string(path);
  call.content_type = "application/json";
  call.body = *text;
  call.limit = size == ReplySize::files ? kFileReplyBytes : json::kRecordBytes;
  return json_reply(perform(agent_.get(), base_, token_, limit_, call), true);
}

Result<json::Value> CloudClient::post_pieces(std::string_view path, std::span<const std::string> pieces,
                                             ReplySize size) const {
  Call call;
  call.post = true;
  call.path = std::string(path);
  call.content_type = "application/json";
  call.pieces = pieces;
  call.limit = size == ReplySize::files ? kFileReplyBytes : json::kRecordBytes;
  return json_reply(perform(agent_.get(), base_, token_, limit_, call), true);
}

Result<void> CloudClient::upload(std::string_view path, std::string_view file_path, std::string_view bytes) const {
  Call call;
  call.post = true;
  call.path = std::string(path);
  call.content_type = "application/octet-stream";
  call.body = bytes;
  call.headers.emplace_back("x-zo-path", std::string(file_path));
  call.limit = kGetLimit;
  call.keep_going = true;
  auto reply = perform(agent_.get(), base_, token_, limit_, call);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return {};
  return std::unexpected(status_error(reply->status, zo_contracts::text::lossy_utf8(reply->body), !reply->overflow));
}

Result<void> CloudClient::reachable() const {
  Call call;
  call.path = "/healthz";
  call.authorised = false;
  call.same_origin = false;
  auto reply = perform(agent_.get(), base_, token_, limit_, call);
  if (!reply) return std::unexpected(std::move(reply.error()));
  long status = reply->status;
  std::string body = zo_contracts::text::lossy_utf8(reply->body);
  if (status >= 200 && status <= 299 && zo_contracts::text::trim_white_space(body) == "ok") return {};
  return std::unexpected(
      ToolError("cloud_unavailable", "这个地址能连上，但不是 Zorvane 云端服务").with_details(status_text(status)));
}

}  // namespace zo_workflows::cloud::client
