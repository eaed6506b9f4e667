#pragma once
// Editing styles: one Markdown file per style under "skills/styles", a header of targets between
// "---" lines and a versioned guide for the model.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/style.hpp"
#include "zo_contracts/json/value.hpp"

namespace zo_creative_agent {

struct StyleDef {
  std::string id;  // always the file name without ".md"
  std::string name;
  std::string when;
  zo_contracts::creative::StyleParams params;
  std::string version;  // of the guide's first line
  std::string body;     // the guide, from its version line to the end of the file

  friend bool operator==(const StyleDef&, const StyleDef&) = default;
};

struct LoadedStyles {
  std::vector<StyleDef> styles;       // in ascending file-name order
  std::vector<std::string> problems;  // one text per file left out
};

// The styles under the resources folder (`root` when none was fixed). Never fails: a folder that
// cannot be listed gives nothing, a bad file is left out with one problem.
LoadedStyles load_styles(const std::filesystem::path& root);

// One style file's text; the error is the problem in words.
std::expected<StyleDef, std::string> parse_style(std::string_view stem, std::string_view text);

// A style as "list_styles" shows it: {"guidance": the body, "id", "name", "params", "when"}.
zo_contracts::json::Value style_entry(const StyleDef& style);

}  // namespace zo_creative_agent
