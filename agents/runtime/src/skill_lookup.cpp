// Reading a loaded skill: limits, phases, listed files, the prompt version, fragments and their
// rendering. Nothing here falls back to a default: what the skill does not declare is an error.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "skill_invalid.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/text.hpp"

namespace zo_agent_runtime::skill {

using zo_contracts::Result;

namespace {

// The empty key is refused on its own because all_of is true for an empty range; "{}" in a
// fragment therefore stays literal text.
bool placeholder_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Result<std::uint64_t> Skill::limit(std::string_view name) const {
  auto it = limits.find(name);
  if (it == limits.end()) return std::unexpected(invalid(fmt::format("skill 的 limits 里没有 {}", name)));
  return it->second;
}

Result<const Phase*> Skill::phase(std::string_view name) const {
  auto it = std::ranges::find(phases, name, &Phase::name);
  if (it == phases.end()) return std::unexpected(invalid(fmt::format("skill 里没有阶段 {}", name)));
  // Points into this skill's own phases, so it is valid only while the skill lives and phases is
  // unchanged. With repeated names the first one is returned.
  return &*it;
}

Result<std::filesystem::path> Skill::file(std::string_view name) const {
  // The name must equal a listed entry exactly, so an unlisted "../x" is refused before it is ever
  // joined to the folder.
  if (std::ranges::find(files, name) == files.end())
    return std::unexpected(invalid(fmt::format("skill 没有列出文件 {}", name)));
  return dir / name;
}

std::optional<std::string> version_of_line(std::string_view text) {
  std::string_view line(text);
  if (std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  constexpr std::string_view open = "<!-- version:";
  constexpr std::string_view close = "-->";
  // The size test comes first so that the unsigned subtraction below cannot wrap. The markers take
  // 13 and 3 characters: "<!-- version: 3 -->" has 19, which leaves " 3 ", trimmed to "3".
  if (line.size() < open.size() + close.size() || !line.starts_with(open) || !line.ends_with(close))
    return std::nullopt;
  std::string_view v = zo_contracts::text::trim_white_space(
      line.substr(open.size(), line.size() - open.size() - close.size()));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Result<std::string> Skill::prompt_version() const {
  auto v = version_of_line(body);
  if (!v) return std::unexpected(invalid(fmt::format("skill {} {} 的提示词缺少版本", id, version)));
  return std::move(*v);
}

bool Skill::has_fragment(std::string_view name) const { return fragments.contains(name); }

Result<std::string_view> Skill::fragment(std::string_view name) const {
  auto it = fragments.find(name);
  if (it == fragments.end())
    return std::unexpected(invalid(fmt::format("skill {} {} 里没有片段 {}", id, version, name)));
  // A view of the stored text, not a copy; it must not outlive the skill or a change to that
  // fragment.
  return std::string_view(it->second);
}

Result<std::string> Skill::render(std::string_view name, std::span<const RenderValue> values) const {
  std::string_view rest = ZO_TRY(fragment(name));
  std::string out;
  for (;;) {
    std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    // In "{a {b}" the first key would be "a {b", which is no valid key, so only the first brace is
    // written out and the next pass finds {b}.
    std::size_t close = rest.find('}', open + 1);
    if (close != std::string_view::npos) {
      std::string_view key = rest.substr(open + 1, close - open - 1);
      if (placeholder_key(key)) {
        auto v = std::ranges::find(values, key, &RenderValue::name);
        if (v == values.end()) return std::unexpected(invalid(fmt::format("片段 {} 缺少 {{{}}} 的值", name, key)));
        // The value goes straight to the output and is not scanned, so braces inside a value are
        // never expanded.
        out += v->value;
        rest.remove_prefix(close + 1);
        continue;
      }
    }
    // Not a placeholder: the brace is text, and what follows it is scanned again.
    out += '{';
    rest.remove_prefix(open + 1);
  }
}

}  // namespace zo_agent_runtime::skill
