#pragma once
// Skills: the packaged instructions of one agent. A skill is a folder {root}/{id}/{version} holding
// "SKILL.md" (a header between "---" lines, then the prompt) and the fragment files and other files
// that its header lists. A loaded Skill is never changed, so any number of threads may read it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_agent_runtime::skill {

// Largest SKILL.md or fragment file read, and the most fragment-file bytes one skill may read in
// all: skills are small hand-written texts, anything near these sizes is not one.
inline constexpr std::uintmax_t max_skill_file_bytes = 1u << 20;
inline constexpr std::uintmax_t max_skill_total_bytes = 16u << 20;

// A resource text read whole, as zo_basics::read_resource_bytes reads it (a regular file, links
// followed, anything else refused without waiting on it) of at most max_skill_file_bytes, valid
// UTF-8. The error is the text for the details.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The trimmed version of a text's first line "<!-- version: … -->" (a carriage return before its
// line feed dropped), or none when that line is not a version line or its version is blank.
std::optional<std::string> version_of_line(std::string_view text);

// The value of one header key while the header is read.
struct Value {
  using Text = std::string;
  using List = std::vector<std::string>;
  using Map = std::map<std::string, std::string>;
  using Item = std::map<std::string, Value>;
  using Items = std::vector<Item>;

  std::variant<Text, List, Map, Items> data;

  const Text* text() const { return std::get_if<Text>(&data); }
  const List* list() const { return std::get_if<List>(&data); }
  const Map* map() const { return std::get_if<Map>(&data); }
  const Items* items() const { return std::get_if<Items>(&data); }

  friend bool operator==(const Value&, const Value&) = default;
};

// Reads one value text: "{k: v, …}" a Map, "[a, b]" a List, anything else the trimmed Text.
Value scalar(std::string_view text);

struct Phase {
  std::string name;
  std::vector<std::string> tools;
};

// One name and its value for Skill::render.
struct RenderValue {
  std::string_view name;
  std::string_view value;
};

struct Skill {
  std::string id;
  std::string version;
  std::string tier;
  std::string agent;
  std::filesystem::path dir;
  std::string body;
  std::vector<Phase> phases;
  std::map<std::string, std::uint64_t, std::less<>> limits;
  std::map<std::string, std::string, std::less<>> fragments;
  std::vector<std::string> files;

  // Reads and checks the skill in the version folder `dir`.
  static zo_contracts::Result<Skill> load(const std::filesystem::path& dir);

  // Lookups; each fails with skill_invalid naming what the skill does not declare.
  zo_contracts::Result<std::uint64_t> limit(std::string_view name) const;
  // The first phase with exactly that name.
  zo_contracts::Result<const Phase*> phase(std::string_view name) const;
  // dir/name, for a name listed under `files` exactly as written.
  zo_contracts::Result<std::filesystem::path> file(std::string_view name) const;
  // The version in the prompt's first line, "<!-- version: … -->".
  zo_contracts::Result<std::string> prompt_version() const;
  bool has_fragment(std::string_view name) const;
  zo_contracts::Result<std::string_view> fragment(std::string_view name) const;
  // The fragment with every placeholder {key} (ASCII lower-case letters, digits, "_") replaced by
  // the first value of that name; a placeholder without a value fails the whole render.
  zo_contracts::Result<std::string> render(std::string_view name, std::span<const RenderValue> values) const;
  zo_contracts::Result<std::string> render(std::string_view name,
                                           std::initializer_list<RenderValue> values = {}) const {
    return render(name, std::span<const RenderValue>(values.begin(), values.size()));
  }
};

// Where skills are looked for: {root}/pack/skills, then {resources}/skills.
struct SkillPaths {
  std::vector<std::filesystem::path> roots;

  // The two roots for the caller's resources folder `root`; the second one is the process-wide
  // resources folder when one was fixed, else `root` again. Does not touch the disk.
  static SkillPaths of(const std::filesystem::path& root);

  // Loads {root}/{id}/{version} from the first root that has its SKILL.md (anything there but a
  // folder: one that is not a regular file fails to load, naming itself); later roots are not
  // tried, even when that copy fails to load.
  zo_contracts::Result<Skill> find(std::string_view id, std::string_view version) const;
};

}  // namespace zo_agent_runtime::skill
