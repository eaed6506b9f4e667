/*
 * Supplies the request and response primitives the server passes between its connections and its
 * handlers. Incoming text goes through the name, whitespace and percent-decoding helpers, and
 * Request's accessors then search the stored target, headers and params without copying. Handlers
 * build answers with Response's factories, which set the content type and leave length and framing
 * to whoever writes the response out.
 */
#include "zo_studio/http.hpp"

#include <unistd.h>

#include <array>

namespace zo_studio {

namespace {
// Indexed by Method's numeric value in both directions, so the order must match the enumerators.
// The last entry is the fallback, which method_from's loop stops short of.
constexpr std::array<std::string_view, 8> kMethodNames = {"GET",   "HEAD",    "POST",   "PUT",
                                                          "DELETE", "PATCH", "OPTIONS", "OTHER"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string_view method_name(Method m) { return kMethodNames[static_cast<std::size_t>(m)]; }

// Matching is case-sensitive: "get" gives Method::other.
Method method_from(std::string_view name) {
  for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  return Method::other;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds every leading slash and backslash into one "/", because a browser reads "//host/x" as
// another host: that becomes "/host/x", and an empty path becomes "/".
std::string same_site_location(std::string_view path) {
  std::size_t lead = 0;
  while (lead < path.size() && (path[lead] == '/' || path[lead] == '\\')) ++lead;
  return "/" + std::string(path.substr(lead));
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist: "%41" becomes "A", while a trailing "%4" or a bad pair such as "%zz"
    // is copied unchanged. Output is not decoded again, so "%2541" yields "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// "/a" gives nullopt, "/a?" an empty view; both views point into target.
std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

const std::string& Request::param(std::string_view name) const {
  // Static, so the reference returned for a missing name stays valid; callers can't tell missing
  // from empty.
  static const std::string empty;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return empty;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

const std::string* Response::find_header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

Response Response::json(std::string body, unsigned status) {
  Response r(status);
  r.header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::json(std::shared_ptr<const std::string> body, unsigned status) {
  Response r(status);
  r.header("content-type", "application/json");
  r.shared = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string content_type, std::string body) {
  Response r(status);
  r.header("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace zo_studio
