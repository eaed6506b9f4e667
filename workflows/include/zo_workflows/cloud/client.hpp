#pragma once
// The one object through which the studio talks to the cloud service: authenticated JSON calls with
// exact floats, raw uploads, the "/healthz" probe and the project file sync. Copies share one
// connection pool; every call blocks its thread and may run on many threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_editor::project {
class Editor;
}

namespace zo_workflows::cloud::client {

struct Agent;  // the shared HTTP agent (pooled libcurl handles, shared DNS and TLS session caches)

// The service address rule: https, or plain http to a loopback host (127.0.0.0/8, ::1, "localhost").
// Otherwise invalid_request "云端服务地址必须使用 https", the address as details.
zo_contracts::Result<void> check_address(std::string_view base);

namespace detail {
// Whether a redirect from `from` to `to` may be followed: the address rule for `to`, and never from
// https to another scheme. Refused: cloud_unavailable "无法连接云端服务" with the reason as details.
zo_contracts::Result<void> check_redirect(std::string_view from, std::string_view to);
}  // namespace detail

// The longest service address and token a client is made with: far past any real one. Past them a
// sign-in is refused and a call fails, saying so, before anything is sent.
inline constexpr std::size_t kMaxAddressBytes = 8u << 10;
inline constexpr std::size_t kMaxTokenBytes = 16u << 10;

// What the studio keeps of every error and text the service sends (a reply outside 200–299, a
// run's end, a run's stage, a step's label, an event): each secret of the process (the token too)
// redacted, then its code and message within kServiceTextBytes and its details within
// kServiceDetailsBytes, each cut and marked (zo_contracts::text::cut_bytes). Only the start of a
// long text is looked at.
inline constexpr std::size_t kServiceTextBytes = 256;
inline constexpr std::size_t kServiceDetailsBytes = 16u << 10;
std::string service_text(std::string_view text, std::size_t bytes);
zo_contracts::ToolError service_error(zo_contracts::ToolError e);
// The largest body of a reply outside 200–299 that is read whole (as the service's ToolError or
// its text); of a longer one only the start is read, and it is the details of cloud_error.
inline constexpr std::size_t kErrorBodyBytes = zo_contracts::json::kRecordBytes;

// What the client's TLS and transport are set to, for inspection.
struct TlsSettings {
  bool verify_peer = true;
  bool verify_host = true;
  std::size_t root_certificates = 0;  // built-in trust anchors; the system's trust store is not used
  std::string protocols;              // "https"; "http,https" for a loopback http base
  std::string redirect_protocols;
  long max_redirects = 10;
  long timeout_ms = 120000;
};

// How large a POST reply may be. Records (ops, polls, plan and style lists, sync rounds without
// file bodies) are bounded as records are (zo_contracts/json/bounds.hpp: 8 MiB of text, 500,000
// JSON values); only the rounds of a project file sync may carry the files' whole texts, bounded by
// what one sync may write (256 MiB of file texts) and a record's bytes around it. Every reply is
// also bounded in the JSON values it holds, so a hostile reply cannot grow a tree many times its
// size. Past either bound the call fails with cloud_unavailable and a details text saying the reply
// was too large.
enum class ReplySize { records, files };
inline constexpr std::size_t kFileReplyBytes = 256u * 1024 * 1024 + zo_contracts::json::kRecordBytes;

// A file the sync left as this machine has it against the service's word, and why.
struct KeptFile {
  std::string path;
  std::string reason;
  std::string details;
};

// What a sync has to tell beyond success: the files it kept, and the paths of the service it
// refused (a control character in a path it asked for or deleted, a new file past the bound of the
// artifact folders, a song's file or an analysis result of none the record holds), each with why.
struct SyncOutcome {
  std::vector<KeptFile> kept;
  std::vector<KeptFile> refused;
};

// What one sync may send: each file at most once (again only when it changed since it was sent),
// at most `round` bytes of request body in one round and `sync` bytes in all its rounds. The bounds
// sit well above the first sync of the studio's largest project (10,000 analysed videos: a record
// of some 80 MB as this machine writes it, and their analysis results). Past either the sync fails
// with cloud_error "一次同步要发送给云端的文件过多", the bound in the details, before that round is
// sent.
struct SendBounds {
  std::size_t round = std::size_t{512} << 20;
  std::size_t sync = std::size_t{1} << 30;
};
SendBounds send_bounds();

// How long and how many callers wait for a project's sync that runs (CloudClient::sync). The time
// is a little more than one sync takes at the most (its four rounds and its ack, each within the
// call limit of two minutes), so a service that answers is always waited for; it starts again when
// the sync waited for starts. Past either, or once the caller's client has gone
// (zo_basics::caller_gone), the caller stops waiting: cloud_unavailable "这个项目的云端同步正忙，请稍后再试"
// (at once past the count), cancelled "已停止" for a client gone.
struct WaitBounds {
  std::chrono::milliseconds time = std::chrono::minutes(12);
  std::size_t waiters = 16;
};
WaitBounds wait_bounds();

class CloudClient {
 public:
  // How long one call may take as a whole unless the client is made with another limit.
  static constexpr std::chrono::milliseconds kCallLimit{120000};

  // Trailing "/" of `base` removed; never fails (a bad address fails at each call). Each call is
  // given up after `limit` as a whole.
  static CloudClient make(std::string_view base, std::string token, std::chrono::milliseconds limit = kCallLimit);

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }
  TlsSettings tls() const;
  // Ends this client and every copy of it: a call after it, and one under way, fails with
  // cloud_unavailable "云端登录或模式已更改，这个云端连接已停用" before more is sent with its token.
  void retire() const;
  // What retires this client and its copies later without keeping them alive.
  class Retirer {
   public:
    void retire() const;
    bool expired() const { return agent_.expired(); }

   private:
    friend class CloudClient;
    std::weak_ptr<Agent> agent_;
  };
  Retirer retirer() const;

  // Authorised GET, reply read as one JSON value with exact floats decoded.
  zo_contracts::Result<zo_contracts::json::Value> get_value(std::string_view path) const;
  // Authorised POST of a JSON body (floats sent exact), reply read as above within `size`.
  zo_contracts::Result<zo_contracts::json::Value> post_value(std::string_view path,
                                                             const zo_contracts::json::Value& body,
                                                             ReplySize size = ReplySize::records) const;
  // Authorised POST of a JSON body already written (floats exact): the texts of `pieces` one after
  // another, handed to the transport as they are, never joined into one text.
  zo_contracts::Result<zo_contracts::json::Value> post_pieces(std::string_view path,
                                                              std::span<const std::string> pieces,
                                                              ReplySize size = ReplySize::records) const;
  // Authorised POST of raw bytes; `file_path` travels in "x-zo-path".
  zo_contracts::Result<void> upload(std::string_view path, std::string_view file_path, std::string_view bytes) const;
  // GET "/healthz" without the token: 2xx with the body "ok".
  zo_contracts::Result<void> reachable() const;

  // The project file sync of one project (src/cloud/sync.hpp). At most one sync of a project (its
  // data root and id) runs at a time: a caller that finds one running waits for it (within
  // WaitBounds) and then shares the outcome of the next one with every caller that arrived meanwhile. The service never deletes the project
  // record or the interaction log, never deletes or overwrites a file changed here since the scan,
  // and never writes a project record that names files outside the project's artifacts or is larger
  // than 64 MiB: each is kept and named. A reply writing more than 10,000 files or 256 MiB is refused whole
  // (cloud_error "云端一次同步返回的文件过多"). The artifact folders (plan files, songs' beats and
  // meta, analysis results, the capture and place-name caches) hold at most 20,000 files that the
  // sync offered or wrote, all syncs together and all folders in one count: a new file past that is
  // refused and named; and at most 256 MiB of them: a write that would grow them past it is kept and
  // named, as is a file of no record kind over a record's 8 MiB. A song's files are taken only for a
  // song the project record names, an analysis result only for an asset it holds or where it names
  // one: others are refused and named. The interaction log keeps every local line (one that is
  // not UTF-8 too); the service's lines grow it to at most 200,000 lines and 64 MiB in all, and a
  // local log that cannot be read (over 256 MiB) is left as it is and named.
  zo_contracts::Result<SyncOutcome> sync(const zo_editor::project::Editor& store, std::string_view project_id) const;
  // The same sync, unless one of the project runs now (of any sign-in): then none, at once, so that
  // a caller that only reads need not wait for that sync's writes.
  std::optional<zo_contracts::Result<SyncOutcome>> sync_unless_running(const zo_editor::project::Editor& store,
                                                                       std::string_view project_id) const;

 private:
  std::string base_;
  std::string token_;
  std::shared_ptr<Agent> agent_;
  std::chrono::milliseconds limit_ = kCallLimit;
};

// The reply of a GET read as the record T (or a plain JSON value).
template <class T>
zo_contracts::Result<T> get_json(const CloudClient& client, std::string_view path) {
  auto v = client.get_value(path);
  if (!v) return std::unexpected(std::move(v.error()));
  if constexpr (std::is_same_v<T, zo_contracts::json::Value>) {
    return std::move(*v);
  } else {
    return zo_contracts::from_json_value<T>(*v);
  }
}

// A record or JSON value POSTed, the reply read as T. A body that cannot be written: invalid_json.
template <class T, class Body>
zo_contracts::Result<T> post_json(const CloudClient& client, std::string_view path, const Body& body,
                                  ReplySize size = ReplySize::records) {
  zo_contracts::json::Value value;
  if constexpr (std::is_same_v<Body, zo_contracts::json::Value>) {
    value = body;
  } else {
    auto converted = zo_contracts::to_json_value(body);
    if (!converted) return std::unexpected(std::move(converted.error()));
    value = std::move(*converted);
  }
  auto v = client.post_value(path, value, size);
  if (!v) return std::unexpected(std::move(v.error()));
  if constexpr (std::is_same_v<T, zo_contracts::json::Value>) {
    return std::move(*v);
  } else {
    return zo_contracts::from_json_value<T>(*v);
  }
}

}  // namespace zo_workflows::cloud::client
