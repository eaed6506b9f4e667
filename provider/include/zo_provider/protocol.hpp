#pragma once
// The line protocol spoken with the model-provider worker: which events end a request, how an
// error event becomes a ToolError, how a reply's quota reading is read, and how the worker's
// output is cut into lines.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_provider {

// The longest worker line kept. Replies carry whole model answers (a few MiB at most); anything
// longer is dropped rather than held in memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What a request keeps of its worker's output. A line longer than kKeptEventBytes is not parsed
// into a tree unless it is the request's reply: an event other than the reply is kept as its
// "id", "event" and "size" (the line's bytes) only. Of the events other than the reply the newest
// is always kept, older ones while they are at most kKeptEvents and their lines at most
// kKeptTailBytes together.
inline constexpr std::size_t kKeptEvents = 64;
inline constexpr std::size_t kKeptEventBytes = std::size_t{256} << 10;
inline constexpr std::size_t kKeptTailBytes = std::size_t{1} << 20;
// What all requests of one worker keep together: their events kept whole weigh at most this much
// (an event weighs the memory its parsed tree holds: every value's slot, the blocks of its arrays
// and objects, its texts and keys; or its line's bytes when that is more).
// Past it the oldest non-terminal events kept whole, of any request, are dropped first; an event
// that still does not fit is kept as its stub, and a reply so kept fails its request.
inline constexpr std::size_t kKeptAllBytes = std::size_t{64} << 20;
// A reply whose line is longer than this, or holds more values (containers and scalars alike),
// fails its request with tool_unavailable instead of being parsed.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxReplyValues = zo_contracts::json::kRecordValues;

// The message of every request whose worker is gone (exited, killed, output ended or unwritable).
inline constexpr std::string_view kWorkerGone = "模型适配进程已退出";

// Whether an event name ends its request: "error" and the seven reply names.
bool is_terminal_event(std::string_view name);

// The ToolError of an "error" event: the worker's code as written ("model_error" when it has none
// that is text), its message for that code, the text "detail" (secrets left out) in full-width
// parentheses, and the proxy advice when the detail mentions 403. No details.
zo_contracts::ToolError error_from_event(const zo_contracts::json::Value& event);

// The reading in a reply's "subscription_quota": an object with "five_hour" and "seven_day" (numbers,
// null or missing) or an array of exactly those two values. Absent for any other form.
std::optional<zo_contracts::SubscriptionQuota> quota_of(const zo_contracts::json::Value& reply);

// What a line holds, found by one pass over its text without building a tree: whether it is an
// object, its top-level "id" and "event" when they are texts without escapes, and how many values
// it holds. The error is the reason a line is not JSON (by its structure: the texts of strings and
// numbers are not checked).
struct LineShape {
  bool object = false;
  std::optional<std::string_view> id;
  std::optional<std::string_view> event;
  std::size_t values = 0;
};
std::expected<LineShape, std::string> shape_of(std::string_view line);

// Cuts a byte stream into lines ended by "\n", a "\r" before it removed. A line longer than the cap
// is not held: its bytes are skipped up to its end and it is reported as overlong, with only its
// first kOverlongHead bytes (enough to name the request it answers).
class LineSplitter {
 public:
  static constexpr std::size_t kOverlongHead = 256;

  struct Line {
    std::string_view text;  // of an overlong line, its first bytes only
    bool overlong = false;
  };

  explicit LineSplitter(std::size_t max_bytes = kMaxLineBytes) : max_(max_bytes) {}

  // Feeds the next bytes; `on_line(Line)` is called for every line they complete.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      auto nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      if (nl != std::string_view::npos && pending_.empty() && !overlong_ && part.size() <= max_) {
        on_line(Line{strip_cr(part)});  // a whole line inside this chunk: no copy
      } else {
        take(part);
        if (nl == std::string_view::npos) return;
        emit(on_line);
      }
      bytes.remove_prefix(nl + 1);
    }
  }

  // At the end of the stream: a last line without its "\n" still counts.
  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty() || overlong_) emit(on_line);
  }

 private:
  static std::string_view strip_cr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  void take(std::string_view part) {
    if (overlong_) {
      if (head_.size() < kOverlongHead) head_.append(part.substr(0, kOverlongHead - head_.size()));
      return;
    }
    if (pending_.size() + part.size() > max_) {
      overlong_ = true;
      head_.assign(pending_, 0, std::min(pending_.size(), kOverlongHead));
      if (head_.size() < kOverlongHead) head_.append(part.substr(0, kOverlongHead - head_.size()));
      std::string().swap(pending_);
      return;
    }
    pending_.append(part);
  }
  template <class F>
  void emit(F& on_line) {
    if (overlong_) {
      overlong_ = false;
      on_line(Line{head_, true});
      head_.clear();
      return;
    }
    on_line(Line{strip_cr(pending_)});
    pending_.clear();
    // A long reply's buffer is not kept for the short lines after it.
    if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
  }

  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  std::size_t max_;
  std::string pending_;
  std::string head_;  // the start of the overlong line being skipped
  bool overlong_ = false;
};

}  // namespace zo_provider
