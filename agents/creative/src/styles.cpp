// Style files: a "---" header of targets and a versioned guide.

#include "zo_creative_agent/styles.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent {

namespace fs = std::filesystem;
using zo_contracts::text::trim_white_space;

namespace {

using Header = std::map<std::string, std::string, std::less<>>;
using Problem = std::unexpected<std::string>;

// Keys as written in the header; a later line replaces an earlier one.
std::expected<Header, std::string> read_header(std::string_view text) {
  Header header;
  while (true) {
    // On the last line there is no line feed, so substr takes all that remains and the loop
    // returns after handling it.
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!zo_contracts::text::is_blank(line)) {
      // Only the first colon separates, so "when: a: b" gives the key "when" and the value "a: b".
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Problem(fmt::format("文件头格式错误：{}", line));
      header[std::string(trim_white_space(line.substr(0, colon)))] = std::string(trim_white_space(line.substr(colon + 1)));
    }
    if (lf == std::string_view::npos) return header;
    text.remove_prefix(lf + 1);
  }
}

// A number of the header. A value that is no finite decimal number is refused, and so is a value
// that `fits` refuses (a time beyond the microsecond range).
template <class Fits>
std::expected<std::optional<double>, std::string> number(const Header& header, std::string_view key, bool required,
                                                         Fits fits) {
  // A missing optional key gives an empty optional, but a key that is present with a bad value is
  // an error even when optional. With required set, a successful result therefore holds a number,
  // which lets the callers dereference it.
  auto it = header.find(key);
  if (it == header.end()) {
    if (required) return Problem(fmt::format("缺少 {}", key));
    return std::optional<double>();
  }
  std::optional<double> v = zo_contracts::parse_f64(it->second);
  if (!v || !std::isfinite(*v) || !fits(*v)) return Problem(fmt::format("{} 不是数字", key));
  return v;
}

// For shares and counts, where being finite is the only condition checked at this stage.
bool any(double) { return true; }
// Seconds whose microseconds fit a signed 64-bit integer.
bool time_fits(double s) { return std::fabs(std::round(s * 1e6)) < 9.2e18; }

// 2.5 seconds become 2500000 microseconds.
std::int64_t micros(double s) { return zo_contracts::saturating_round<std::int64_t>(s * 1e6); }
std::uint32_t whole(double v) { return zo_contracts::saturating_cast<std::uint32_t>(v); }

}  // namespace

// Checks run in order and the first problem is returned: fences, header lines, id, numbers, the
// parameters as a whole, version line, name, when. The stem is the file name without its
// extension.
std::expected<StyleDef, std::string> parse_style(std::string_view stem, std::string_view text) {
  if (text.size() <= 3 || !text.starts_with("---\n")) return Problem("缺少文件头");
  constexpr std::string_view sep = "\n---\n";
  // The search starts right after the opening "---\n", so that line's own line feed cannot serve
  // as the start of the closing fence. "---\n---\n" is thus unfinished, while an extra blank line
  // between the two gives an empty header.
  std::size_t end = text.find(sep, 4);
  if (end == std::string_view::npos) return Problem("文件头没有结束");
  Header header = ZO_TRY(read_header(text.substr(4, end - 4)));

  // A key with an empty value counts as missing.
  auto text_key = [&](std::string_view key) -> std::optional<std::string> {
    auto it = header.find(key);
    if (it == header.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  std::optional<std::string> id = text_key("id");
  if (!id) return Problem("缺少 id");
  if (*id != stem) return Problem(fmt::format("id「{}」与文件名「{}」不一致", *id, stem));

  zo_contracts::creative::StyleParams params;
  params.shot_min_us = micros(*ZO_TRY(number(header, "shot_min_s", true, time_fits)));
  params.shot_max_us = micros(*ZO_TRY(number(header, "shot_max_s", true, time_fits)));
  params.shot_target_us = micros(*ZO_TRY(number(header, "shot_target_s", true, time_fits)));
  params.day_coverage_min = *ZO_TRY(number(header, "day_coverage_min", true, any));
  params.people_share_min = *ZO_TRY(number(header, "people_share_min", true, any));
  params.asset_uses_max = whole(*ZO_TRY(number(header, "asset_uses_max", true, any)));
  params.shot_size_change_min = ZO_TRY(number(header, "shot_size_change_min", false, any));
  // Without the key the field keeps its default, so an absent minimum is not turned into zero.
  if (auto v = ZO_TRY(number(header, "camera_moves_min", false, any))) params.camera_moves_min = whole(*v);
  params.mood_light_share_min = ZO_TRY(number(header, "mood_light_share_min", false, any));
  // Validation needs the complete set, so it comes after the last number has been read.
  if (auto checked = zo_creative_tools::StyleParamsExt::validate(params); !checked)
    return Problem(checked.error().message);

  std::string_view rest = text.substr(end + sep.size());
  std::string_view body = trim_white_space(rest);
  // Takes the text again from where the trimmed view starts, so only leading white space is
  // dropped: "\nText\n" becomes "Text\n". The subtraction relies on both views sharing one buffer,
  // and an empty body is handled apart because its pointer need not lie in that buffer.
  body = body.empty() ? std::string_view() : rest.substr(static_cast<std::size_t>(body.data() - rest.data()));
  std::optional<std::string> version = zo_agent_runtime::skill::version_of_line(body);
  if (!version) return Problem("缺少版本行");

  std::optional<std::string> name = text_key("name");
  if (!name) return Problem("缺少 name");
  std::optional<std::string> when = text_key("when");
  if (!when) return Problem("缺少 when");
  return StyleDef{std::move(*id), std::move(*name), std::move(*when), params, std::move(*version), std::string(body)};
}

// One bad file does not stop the others: it adds a message to problems and loading goes on.
LoadedStyles load_styles(const fs::path& root) {
  LoadedStyles out;
  const fs::path dir = zo_contracts::layout::resources_or(root) / "skills" / "styles";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives no styles and no problem message.
  if (ec) return out;
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure during the walk ends the listing early; the paths collected so far are still
    // loaded.
    if (ec) break;
    paths.push_back(it->path());
  }
  // Directory iteration has no specified order, so sorting keeps styles and problems in the same
  // order from run to run.
  std::ranges::sort(paths);
  for (const fs::path& path : paths) {
    if (path.extension() != ".md") continue;
    std::string stem = path.stem().string();
    // The stem goes into the problem message, which must not receive invalid UTF-8. An empty stem
    // also makes parse_style refuse the file, since the id may not be empty and has to equal the
    // stem.
    if (!zo_contracts::text::valid_utf8(stem)) stem.clear();
    auto text = zo_agent_runtime::skill::read_text_file(path);
    // A read error and a parse error end up in the same expected, so both are reported by the one
    // branch below.
    std::expected<StyleDef, std::string> style =
        text ? parse_style(stem, *text) : std::expected<StyleDef, std::string>(Problem(text.error()));
    if (style) out.styles.push_back(std::move(*style));
    else out.problems.push_back(fmt::format("风格文件 {}.md 无效，已忽略：{}", stem, style.error()));
  }
  return out;
}

namespace {

struct StyleEntry {
  std::string guidance;  // the body
  std::string id;
  std::string name;
  zo_contracts::json::Value params;
  std::string when;
};
ZO_RECORD(StyleEntry, ZO_F(guidance), ZO_F(id), ZO_F(name), ZO_F(params), ZO_F(when))
ZO_RECORD_DEFINE(StyleEntry)

struct StylesAnswer {
  std::optional<std::string> note;  // only without styles
  std::optional<std::string> how_to_use;
  std::vector<zo_contracts::json::Value> styles;
};
ZO_RECORD(StylesAnswer, ZO_F(note).skip(), ZO_F(how_to_use).skip(), ZO_F(styles))
ZO_RECORD_DEFINE(StylesAnswer)

}  // namespace

// Texts and generic values only: the conversions cannot fail.
zo_contracts::json::Value style_entry(const StyleDef& style) {
  namespace json = zo_contracts::json;
  // Initialised by position, so the values must follow the member order of StyleEntry, with the
  // body first.
  const StyleEntry entry{style.body, style.id, style.name, json::value_of(style.params),
                         style.when};
  return json::value_of(entry);
}

zo_contracts::json::Value styles_answer(std::span<const StyleDef> styles, std::string_view how_to_use) {
  namespace json = zo_contracts::json;
  StylesAnswer out;
  // Exactly one of note and how_to_use is set, depending on whether there are styles.
  if (styles.empty()) out.note = "没有可用的风格，脚本里不要写 style";
  else out.how_to_use = std::string(how_to_use);
  for (const StyleDef& style : styles) out.styles.push_back(style_entry(style));
  return json::value_of(out);
}

// The pointer refers to an element of the caller's span and lasts only as long as that storage; an
// unknown id gives nullptr.
const StyleDef* find_style(std::span<const StyleDef> styles, std::string_view id) {
  for (const auto& s : styles)
    if (s.id == id) return &s;
  return nullptr;
}

// Returns nullopt when the script's use of style is acceptable, otherwise a refusal. The checks go
// from whether a style is expected, through whether it was listed and exists, to whether its
// parameters match the definition.
std::optional<zo_contracts::ToolError> style_problem(std::span<const StyleDef> styles,
                                                     const zo_contracts::creative::CreativeScript& script,
                                                     bool styles_listed, bool fixed_script,
                                                     const ChangedParams& changed) {
  namespace rules = zo_creative_tools;
  auto refuse = [](std::string message) { return rules::refusal(rules::kInvalidScript, std::move(message)); };
  if (!script.style) {
    // Leaving the style out is accepted only when there is none to choose from.
    if (styles.empty()) return std::nullopt;
    return refuse("请先调用 list_styles，选一个风格并写在 style 里");
  }
  if (styles.empty()) return refuse("没有可用的风格，脚本里不要写 style");
  // A fixed script is exempt because list_styles offers no schema in that case, so a prior listing
  // cannot be demanded.
  if (!styles_listed && !fixed_script) return refuse("请先调用 list_styles 查看可用风格");
  const StyleDef* def = find_style(styles, script.style->id);
  if (def == nullptr) {
    std::vector<std::string> ids;
    for (const auto& s : styles) ids.push_back(s.id);
    return refuse(fmt::format("没有这个风格：{}（可用：{}）", script.style->id, rules::join(ids)));
  }
  // Numbers compare exactly, the optional ones present in both or absent in both.
  const auto& adjustment = script.style->adjustment;
  // Parameters must be copied unchanged unless the adjustment has text. A shot_min_us of 2000000
  // against 2500000 in the definition is refused without such a text and accepted with it.
  if (script.style->params == def->params || zo_contracts::text::has_text(adjustment))
    return std::nullopt;
  return refuse(changed(script.style->params, def->params));
}

}  // namespace zo_creative_agent
