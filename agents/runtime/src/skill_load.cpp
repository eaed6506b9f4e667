// Reading a skill folder: the SKILL.md header, the fragment files and the listed files.

#include <charconv>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "skill_invalid.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_contracts/text.hpp"

namespace zo_agent_runtime::skill {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::text::trim_white_space;

namespace {

std::string_view trim(std::string_view s) { return trim_white_space(s); }

// The text without White_Space at its start.
std::string_view trim_start(std::string_view s) {
  // `t` is a view into `s`, so the pointer difference is the number of bytes trimmed at the start:
  // for "  a " it is 2, leaving "a " with its trailing space. The blank case is answered without
  // using the pointer of an empty view.
  std::string_view t = trim_white_space(s);
  return t.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Pieces of `s` between commas, trimmed, empty ones dropped.
std::vector<std::string_view> comma_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = s.find(',');
    // Without a comma the length is npos and the piece is all that remains, so the last name is
    // taken before the return. "a,,b," gives "a" and "b".
    std::string_view piece = trim(s.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Names in the header lead from the version folder to a file: refused when they could leave it.
bool safe_name(std::string_view name) {
  fs::path p(name);
  // Joining a rooted path onto a folder with `/` can discard the folder, so such names are refused
  // before any join.
  if (p.has_root_name() || p.has_root_directory()) return false;
  for (const fs::path& part : p)
    if (part == "." || part == "..") return false;
  return true;
}

constexpr std::string_view kUnsafeName = "file names must be relative paths without . or .. components";

using Header = std::map<std::string, Value, std::less<>>;

// Reads two shapes of line: "key: value" at the left edge, and indented lines that fill the items
// of the last key whose value was blank. "phases:", "  - name: a", "    tools: [x]" give one item
// under "phases", with the Text "a" and the List "x".
Result<Header> read_header(std::string_view text) {
  Header header;
  // Set only while the latest left-edge key had a blank value, so header[*list_key] is sure to
  // hold Items and the std::get below cannot throw.
  std::optional<std::string> list_key;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view rest = trim_start(line);
    // Blank lines and comments are skipped before the indentation is looked at, so they do not end
    // a list. After this, `line` is not empty and front() is valid.
    if (rest.empty() || rest.front() == '#') continue;

    if (line.front() != ' ') {
      // Splits at the first colon, so a value may hold further colons. A repeated key replaces the
      // earlier value.
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(invalid(fmt::format("SKILL.md 头部这一行看不懂：{}", line)));
      std::string key(trim(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      if (zo_contracts::text::is_blank(value)) {
        header[key] = Value{Value::Items{}};
        list_key = std::move(key);
      } else {
        header[key] = scalar(value);
        list_key.reset();
      }
      continue;
    }

    if (!list_key) return std::unexpected(invalid(fmt::format("SKILL.md 头部这一行缩进不对：{}", line)));
    auto& items = std::get<Value::Items>(header[*list_key].data);
    bool dash = rest.starts_with("- ");
    if (dash) {
      items.emplace_back();
      rest.remove_prefix(2);
    }
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid(fmt::format("SKILL.md 头部这一行看不懂：{}", line)));
    // An indented line without a dash continues the latest item, so one must exist before
    // items.back() is used.
    if (items.empty()) return std::unexpected(invalid(fmt::format("SKILL.md 头部这一行前面缺少 “- ”：{}", line)));
    items.back()[std::string(trim(rest.substr(0, colon)))] = scalar(rest.substr(colon + 1));
  }
  return header;
}

const Value* member(const Header& h, std::string_view key) {
  auto it = h.find(key);
  return it == h.end() ? nullptr : &it->second;
}

Result<std::string> required_text(const Header& h, std::string_view key) {
  // A key written with nothing after its colon was stored as empty Items, not Text, so it is
  // refused here just like a missing key.
  const Value* v = member(h, key);
  const Value::Text* t = v ? v->text() : nullptr;
  if (!t || t->empty()) return std::unexpected(invalid(fmt::format("SKILL.md 头部缺少 {}", key)));
  return *t;
}

// An optional list of names ("fragments", "files").
Result<Value::List> name_list(const Header& h, std::string_view key) {
  const Value* v = member(h, key);
  // A missing key means no names, but a key with a blank value holds Items and is refused; an
  // empty list has to be written "[]".
  if (!v) return Value::List{};
  if (!v->list()) return std::unexpected(invalid(fmt::format("SKILL.md 头部的 {} 要写成 [a, b]", key)));
  return *v->list();
}

// "+"? digits, within u64.
std::optional<std::uint64_t> limit_value(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Only one "+" was removed, so "++5" stops here, as do signs, spaces and decimals.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value too large for 64 bits through `ec`, so 18446744073709551616 is
  // refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether `dir` ends with the components of id/version; empty pieces (a trailing separator) do
// not count.
bool folder_matches(const fs::path& dir, std::string_view id, std::string_view version) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  std::vector<fs::path> have = parts(dir);
  std::vector<fs::path> want = parts(fs::path(id) / fs::path(version));
  // Needed before the subtraction below, which would otherwise step in front of have.begin(). An
  // id may itself have several components: "a/b" with version "1" must match the last three of
  // `dir`.
  if (want.size() > have.size()) return false;
  return std::equal(want.begin(), want.end(), have.end() - static_cast<std::ptrdiff_t>(want.size()));
}

// The fragments of one file, named {stem}.{title}.
Result<void> read_fragments(std::string_view name, std::string_view text,
                            std::map<std::string, std::string, std::less<>>& out) {
  // Only the ".md" ending is removed, so the title "hurry" in "loop.md" becomes "loop.hurry", and
  // a file in a subfolder keeps that folder in its fragment names.
  std::string_view stem = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() < 4 || !line.starts_with("### ")) continue;
    std::string full = fmt::format("{}.{}", stem, trim(line.substr(4)));
    // Both fences are compared as whole lines, so trailing spaces or a carriage return make them
    // not match.
    if (i + 1 >= lines.size() || lines[i + 1] != "```text")
      return std::unexpected(invalid(fmt::format("片段 {} 的标题后面要紧跟 ```text", full)));
    std::size_t close = i + 2;
    while (close < lines.size() && lines[close] != "```") ++close;
    if (close >= lines.size()) return std::unexpected(invalid(fmt::format("片段 {} 没有结束的 ```", full)));
    std::string body;
    for (std::size_t k = i + 2; k < close; ++k) {
      // Line feeds go between lines only: the lines "a" and "b" give "a\nb" without a final line
      // feed, and an empty block gives an empty fragment.
      if (k > i + 2) body += '\n';
      body += lines[k];
    }
    // `out` is shared by all fragment files of the skill, so a name repeated in another file is
    // caught too.
    if (out.contains(full)) return std::unexpected(invalid(fmt::format("片段 {} 重复", full)));
    out.emplace(std::move(full), std::move(body));
    // Continues after the closing fence, so a "### " line inside a fragment stays text and starts
    // no new one.
    i = close;
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto bytes = zo_basics::read_resource_bytes(path, max_skill_file_bytes);
  if (!bytes) return std::unexpected(bytes.error().text());
  if (!zo_contracts::text::valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

Value scalar(std::string_view text) {
  std::string_view t = trim(text);
  // The size check keeps a single "{" from serving as both ends. Commas split without regard to
  // quotes or nested brackets, and quote characters stay part of the text.
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    Value::Map map;
    for (std::string_view piece : comma_pieces(t.substr(1, t.size() - 2))) {
      std::size_t colon = piece.find(':');
      if (colon == std::string_view::npos) continue;
      // The last value of a repeated key wins: "{a: 1, a: 2}" gives "2".
      map.insert_or_assign(std::string(trim(piece.substr(0, colon))), std::string(trim(piece.substr(colon + 1))));
    }
    return Value{std::move(map)};
  }
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    Value::List list;
    for (std::string_view piece : comma_pieces(t.substr(1, t.size() - 2))) list.emplace_back(piece);
    return Value{std::move(list)};
  }
  return Value{std::string(t)};
}

namespace {

// Skill::load, its refusals not yet naming SKILL.md.
Result<Skill> load_unnamed(const fs::path& dir) {
  const fs::path skill_file = dir / "SKILL.md";
  auto text = read_text_file(skill_file);
  if (!text)
    return std::unexpected(
        ToolError("skill_missing", "找不到 SKILL.md").with_details(fmt::format("{}: {}", skill_file.string(), text.error())));
  std::string_view all = *text;

  if (!all.starts_with("---\n")) return std::unexpected(invalid("SKILL.md 要以 --- 开头的头部开始"));
  // The search starts after the opening "---\n". For "---\nid: a\n---\nBody" it finds 9, so the
  // header is the 5 bytes from 4 and the prompt starts at 9 + 5 = 14. The closing line needs its
  // own line feed, even when no prompt follows.
  std::size_t close = all.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::unexpected(invalid("SKILL.md 的头部没有结束的 ---"));

  Header header = ZO_TRY(read_header(all.substr(4, close - 4)));

  Skill skill;
  skill.id = ZO_TRY(required_text(header, "id"));
  skill.version = ZO_TRY(required_text(header, "version"));
  // Keeps folder and header in agreement: a folder copied for a new version whose header still
  // states the old one is refused.
  if (!folder_matches(dir, skill.id, skill.version))
    return std::unexpected(invalid(fmt::format("skill {} {} 要放在目录 {}/{}/ 里", skill.id, skill.version, skill.id,
                                               skill.version)));
  skill.tier = ZO_TRY(required_text(header, "tier"));
  if (skill.tier != "core" && skill.tier != "pro" && skill.tier != "undecided")
    return std::unexpected(invalid(fmt::format("tier 只能是 core、pro 或 undecided：{}", skill.tier)));

  const Value* phases = member(header, "phases");
  // Covers three cases: no key, a key with a value on its own line, and a key with no items under
  // it.
  if (!phases || !phases->items() || phases->items()->empty())
    return std::unexpected(invalid("SKILL.md 头部缺少 phases"));
  for (const Value::Item& item : *phases->items()) {
    auto name = item.find("name");
    const Value::Text* n = name == item.end() ? nullptr : name->second.text();
    if (!n || n->empty()) return std::unexpected(invalid("每个阶段都要有 name"));
    auto tools = item.find("tools");
    // Tools must be written as "[a, b]"; a single bare name is Text and is refused. Other keys of
    // the item are ignored.
    const Value::List* t = tools == item.end() ? nullptr : tools->second.list();
    if (!t || t->empty()) return std::unexpected(invalid(fmt::format("阶段 {} 没有 tools", *n)));
    skill.phases.push_back(Phase{*n, *t});
  }

  if (const Value* limits = member(header, "limits")) {
    if (!limits->map()) return std::unexpected(invalid("limits 要写成 {name: 数字}"));
    for (const auto& [name, written] : *limits->map()) {
      auto v = limit_value(written);
      if (!v) return std::unexpected(invalid(fmt::format("limits 的 {} 要是整数：{}", name, written)));
      skill.limits.emplace(name, *v);
    }
  }

  // Adds up the sizes of the fragment files as they are read. Sixteen files of the largest size
  // just fit; one byte more is refused.
  std::uintmax_t fragment_bytes = 0;
  const Value::List fragment_names = ZO_TRY(name_list(header, "fragments"));
  for (const std::string& name : fragment_names) {
    const fs::path fragment_file = dir / name;
    // Shared by the three refusals below, for an unsafe name, an unreadable file and too many
    // bytes; only the details differ.
    auto missing = [&](std::string_view details) {
      return std::unexpected(
          invalid(fmt::format("找不到片段文件 {}", name)).with_details(fmt::format("{}: {}", fragment_file.string(), details)));
    };
    // Must come before the read, so that a refused name is never opened.
    if (!safe_name(name)) return missing(kUnsafeName);
    auto fragment_text = read_text_file(fragment_file);
    if (!fragment_text) return missing(fragment_text.error());
    fragment_bytes += fragment_text->size();
    if (fragment_bytes > max_skill_total_bytes)
      return missing(fmt::format("fragment files larger than {} bytes in all", max_skill_total_bytes));
    // These refusals concern the fragment file's contents, so that file is named here, before
    // Skill::load would put SKILL.md in its place.
    if (auto read = read_fragments(name, *fragment_text, skill.fragments); !read)
      return std::unexpected(zo_basics::naming_file(std::move(read).error(), fragment_file));
  }

  const Value::List file_names = ZO_TRY(name_list(header, "files"));
  for (const std::string& name : file_names) {
    auto missing = invalid(fmt::format("找不到 skill 列出的文件 {}", name));
    if (!safe_name(name)) return std::unexpected(std::move(missing).with_details(kUnsafeName));
    std::error_code ec;
    // Checks only that a regular file is there; its contents are not read. With `ec` a failed
    // lookup gives false instead of throwing.
    if (!fs::is_regular_file(dir / name, ec)) return std::unexpected(std::move(missing).with_details((dir / name).string()));
    skill.files.push_back(name);
  }

  skill.agent = ZO_TRY(required_text(header, "agent"));
  skill.dir = dir;
  // Copied because `all` only views the local text, which ends with this function.
  skill.body = std::string(all.substr(close + 5));
  return skill;
}

}  // namespace

// A skill's refusal names the file it is about: SKILL.md when the error names none yet.
Result<Skill> Skill::load(const fs::path& dir) {
  auto skill = load_unnamed(dir);
  // Errors that already carry details pass through unchanged, such as the one for an unreadable
  // SKILL.md, which holds its path and cause.
  if (!skill && !skill.error().details) return std::unexpected(zo_basics::naming_file(std::move(skill).error(), dir / "SKILL.md"));
  return skill;
}

SkillPaths SkillPaths::of(const fs::path& root) {
  return SkillPaths{{root / "pack" / "skills", zo_contracts::layout::resources_or(root) / "skills"}};
}

Result<Skill> SkillPaths::find(std::string_view id, std::string_view version) const {
  // The id and version come from code; still, neither may lead out of a root.
  if (safe_name(id) && safe_name(version) && !id.empty() && !version.empty()) {
    for (const fs::path& root : roots) {
      fs::path dir = root / fs::path(id) / fs::path(version);
      // Anything in the file's place but a folder is the skill's file: loading names it when it
      // cannot be read.
      std::error_code ec;
      // The error_code form does not throw: a missing file gives a status that fails the next
      // test, and the search moves on to the next root.
      const fs::file_status st = fs::status(dir / "SKILL.md", ec);
      if (fs::exists(st) && !fs::is_directory(st)) return Skill::load(dir);
    }
  }
  // Where it was looked for: each root's folder of that id and version.
  std::string looked;
  for (const fs::path& root : roots) {
    if (!looked.empty()) looked += ", ";
    // With an unsafe id or version no path is built from them, and the details list the bare
    // roots.
    looked += (safe_name(id) && safe_name(version) ? root / fs::path(id) / fs::path(version) : root).string();
  }
  return std::unexpected(
      ToolError("skill_missing", fmt::format("找不到 skill：{} {}", id, version)).with_details("looked in " + looked));
}

}  // namespace zo_agent_runtime::skill
