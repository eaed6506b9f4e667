#pragma once
// Editing styles: one Markdown file per style under "skills/styles", a header of targets between
// "---" lines and a versioned guide for the model.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/creative/style.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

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

// The answer of "list_styles": {"how_to_use", "styles": their entries}, or a note and no styles
// when there are none.
zo_contracts::json::Value styles_answer(std::span<const StyleDef> styles, std::string_view how_to_use);

// The style of this id among `styles`, or null.
const StyleDef* find_style(std::span<const StyleDef> styles, std::string_view id);

// Words the refusal of a script whose style params differ from the style file's.
using ChangedParams = std::function<std::string(const zo_contracts::creative::StyleParams& script,
                                                const zo_contracts::creative::StyleParams& file)>;

// The style rule of a submitted script (invalid_script): a style named when styles exist, none when
// none exist, listed first unless the script is fixed, one of the listed ids, and the file's
// params unless an adjustment explains the change.
std::optional<zo_contracts::ToolError> style_problem(std::span<const StyleDef> styles,
                                                     const zo_contracts::creative::CreativeScript& script,
                                                     bool styles_listed, bool fixed_script,
                                                     const ChangedParams& changed);

}  // namespace zo_creative_agent
