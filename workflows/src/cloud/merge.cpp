#include "zo_workflows/cloud/merge.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "zo_contracts/text.hpp"

namespace zo_workflows::cloud::sync {

using zo_contracts::Result;
using zo_contracts::json::Array;
using zo_contracts::json::Value;

namespace {

bool all_keyed(const Array& items, std::string_view key) {
  return std::all_of(items.begin(), items.end(), [&](const Value& v) {
    const Value* k = v.is_object() ? v.find(key) : nullptr;
    return k && k->is_string();
  });
}

// "id" when every element of both carries a string "id", else "run_id" likewise, else none.
std::optional<std::string_view> array_key(const Array& mine, const Array& theirs) {
  for (std::string_view key : {"id", "run_id"})
    if (all_keyed(mine, key) && all_keyed(theirs, key)) return key;
  return std::nullopt;
}

// The first element whose `key` is the string `value`.
const Value* find_keyed(const Array& items, std::string_view key, const std::string& value) {
  for (const auto& v : items) {
    const Value* k = v.is_object() ? v.find(key) : nullptr;
    if (k && k->is_string() && k->as_string() == value) return &v;
  }
  return nullptr;
}

std::optional<Value> maybe(const Value* v) { return v ? std::optional<Value>(*v) : std::nullopt; }

Value merge_arrays(const Value* base, const Array& mine, const Array& theirs, std::string_view key) {
  static const Array kNone;
  const Array& base_items = base && base->is_array() ? base->as_array() : kNone;
  Array out;
  for (const auto& m : mine) {
    const auto& k = m[key].as_string();
    const Value* t = find_keyed(theirs, key, k);
    const Value* b = find_keyed(base_items, key, k);
    if (t) out.push_back(merge_json(maybe(b), m, *t));
    else if (b && *b == m) continue;  // deleted in the cloud, untouched here
    else out.push_back(m);
  }
  for (const auto& t : theirs) {
    const auto& k = t[key].as_string();
    if (find_keyed(mine, key, k)) continue;
    const Value* b = find_keyed(base_items, key, k);
    if (b && *b == t) continue;  // deleted here, untouched in the cloud
    out.push_back(t);
  }
  return Value(std::move(out));
}

Value merge_objects(const Value* base, const Value& mine, const Value& theirs) {
  const Value* base_object = base && base->is_object() ? base : nullptr;
  auto base_member = [&](std::string_view key) { return base_object ? base_object->find(key) : nullptr; };
  Value out = Value::object();
  for (const auto& [key, m] : mine.as_object()) {
    const Value* b = base_member(key);
    if (const Value* t = theirs.find(key)) out.set(key, merge_json(maybe(b), m, *t));
    else if (b && *b == m) continue;  // deleted in the cloud, untouched here
    else out.set(key, m);
  }
  for (const auto& [key, t] : theirs.as_object()) {
    if (mine.find(key)) continue;
    const Value* b = base_member(key);
    if (b && *b == t) continue;  // deleted here, untouched in the cloud
    out.set(key, t);
  }
  return out;
}

// A line's "at_ms" when it is a JSON object with a non-negative integer there; else 0 (a line
// that is not UTF-8, as a write cut inside a character leaves, included).
std::uint64_t line_key(std::string_view line) {
  if (!zo_contracts::text::valid_utf8(line)) return 0;
  auto v = zo_contracts::json::parse_value(line);
  if (!v || !v->is_object()) return 0;
  const Value* at = v->find("at_ms");
  return at && at->kind() == Value::Kind::u64 ? at->as_u64() : 0;
}

}  // namespace

Value merge_json(const std::optional<Value>& base, const Value& mine, const Value& theirs) {
  if (mine == theirs) return mine;
  if (base) {
    if (*base == theirs) return mine;
    if (*base == mine) return theirs;
  }
  const Value* b = base ? &*base : nullptr;
  if (mine.is_array() && theirs.is_array()) {
    if (auto key = array_key(mine.as_array(), theirs.as_array()))
      return merge_arrays(b, mine.as_array(), theirs.as_array(), *key);
    return theirs;
  }
  if (mine.is_object() && theirs.is_object()) return merge_objects(b, mine, theirs);
  return theirs;
}

std::string merge_lines(std::string_view mine, std::string_view theirs) {
  // Mine's lines exactly as they are; each compared without its "\r".
  std::vector<std::pair<std::uint64_t, std::string_view>> keyed, added;
  std::set<std::string_view> seen;
  const auto split = [](std::string_view text, auto&& take) {
    while (!text.empty()) {
      const auto nl = text.find('\n');
      take(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
  };
  const auto bare = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  split(mine, [&](std::string_view line) {
    seen.insert(bare(line));
    keyed.emplace_back(line_key(line), line);
  });
  split(theirs, [&](std::string_view line) {
    line = bare(line);
    if (zo_contracts::text::is_blank(line) || !seen.insert(line).second) return;
    added.emplace_back(line_key(line), line);
  });
  const auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
  // Of the lines only theirs has, the latest are taken while they stay within the bounds of one
  // merge and the whole log (mine's lines counted first) stays within its own.
  std::stable_sort(added.begin(), added.end(), by_key);
  std::size_t total_bytes = 0;
  for (const auto& [key, line] : keyed) total_bytes += line.size() + 1;
  std::size_t total_lines = keyed.size();
  std::size_t lines = 0, bytes = 0, first = added.size();
  while (first > 0) {
    const std::size_t size = added[first - 1].second.size() + 1;
    if (lines + 1 > kMergedLogLines || bytes + size > kMergedLogBytes) break;
    if (total_lines + 1 > kLogLinesWithService || total_bytes + size > kLogBytesWithService) break;
    --first;
    ++lines;
    bytes += size;
    ++total_lines;
    total_bytes += size;
  }
  // Mine's order stays whatever it is; a line of theirs goes before the first line of mine that
  // is later than it.
  std::string out;
  out.reserve(total_bytes);
  auto theirs_at = added.begin() + static_cast<std::ptrdiff_t>(first);
  for (const auto& [key, line] : keyed) {
    for (; theirs_at != added.end() && theirs_at->first < key; ++theirs_at) (out += theirs_at->second) += '\n';
    (out += line) += '\n';
  }
  for (; theirs_at != added.end(); ++theirs_at) (out += theirs_at->second) += '\n';
  return out;
}

Result<std::string> merge_text(std::string_view path, const std::optional<std::string>& base, std::string_view mine,
                               std::string_view theirs) {
  if (path.ends_with("/interactions.jsonl")) return merge_lines(mine, theirs);
  std::optional<Value> base_value;
  if (base) {
    if (auto parsed = zo_contracts::json::parse_value(*base)) base_value = std::move(*parsed);
  }
  auto mine_value = zo_contracts::json::parse_value(mine);
  if (!mine_value) return std::unexpected(zo_contracts::json_error(mine_value.error()));
  auto theirs_value = zo_contracts::json::parse_value(theirs);
  if (!theirs_value) return std::unexpected(zo_contracts::json_error(theirs_value.error()));
  auto text = zo_contracts::json::write_value(merge_json(base_value, *mine_value, *theirs_value), 2);
  if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
  return std::move(*text);
}

bool is_package_text(std::string_view text) {
  auto v = zo_contracts::json::parse_value(text);
  if (!v) return false;
  const Value* versions = v->find("versions");
  if (!versions || !versions->is_object()) return false;
  const Value* package = versions->find("search_package");
  return package && package->is_string();
}

}  // namespace zo_workflows::cloud::sync
