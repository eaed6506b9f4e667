// Style files: the header reader, the number conversions, the checks in their order, and the folder.

#include "zo_creative_agent/styles.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zo_contracts/json/record.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_creative_agent {
namespace {

// The valid base that the cases vary. load_styles' test also cuts this text by position, so the id
// line has to stay first and keep its length.
constexpr std::string_view kHeader =
    "id: calm\nname: 舒缓\nwhen: 慢节奏的旅行\nshot_min_s: 2\nshot_max_s: 6\nshot_target_s: 3.5\n"
    "day_coverage_min: 0.5\npeople_share_min: 0.25\nasset_uses_max: 2\n";
constexpr std::string_view kGuide = "<!-- version: 1.2 -->\n节奏放慢。\n";

// A style file: the base header with `extra` lines after it (a later key wins) and without the
// line of `drop`.
std::string style_file(std::string_view extra = "", std::string_view drop = "", std::string_view after = "\n") {
  std::string header;
  for (std::string_view rest = kHeader; !rest.empty();) {
    // Each line of kHeader must end in a newline. Without one, find returns npos, npos + 1 wraps
    // to 0, the line comes out empty and the loop never ends.
    std::string_view line = rest.substr(0, rest.find('\n') + 1);
    rest.remove_prefix(line.size());
    // The added colon makes `drop` match a whole key, not the start of a longer one. Lines in
    // `extra` are not filtered.
    if (drop.empty() || !line.starts_with(std::string(drop) + ":")) header += line;
  }
  // `extra` must end with its own newline, or the closing separator would join its last line.
  // `after` sits between that separator and the version line; by default it is one blank line.
  return fmt::format("---\n{}{}---\n{}{}", header, extra, after, kGuide);
}

// "name|when|params|version" or the problem.
std::string outcome(const std::expected<StyleDef, std::string>& r) {
  // A problem is returned as its bare text, so one string comparison covers both the accepted and
  // the refused files.
  if (!r) return r.error();
  return fmt::format("{}|{}|{}|{}", r->name, r->when, zo_contracts::json::write(r->params).value(), r->version);
}

// The expected outcome of the base file with these targets (and optional members appended).
std::string ok(std::string_view when = "慢节奏的旅行", std::int64_t min_us = 2000000, std::int64_t target_us = 3500000,
               std::uint64_t uses = 2, std::string_view optional = "") {
  // The longest shot stays at 6000000, from the 6 seconds in kHeader, because no accepted case
  // changes it. `optional` is spliced in directly after asset_uses_max, so it must bring its own
  // leading comma.
  return fmt::format(
      R"(舒缓|{}|{{"shot_min_us":{},"shot_max_us":6000000,"shot_target_us":{},"day_coverage_min":0.5,"people_share_min":0.25,"asset_uses_max":{}{}}}|1.2)",
      when, min_us, target_us, uses, optional);
}

// Several rows break two rules at once to pin which problem is reported first. A bad shot order
// wins over a missing version line, and a missing version line wins over an empty name. Changing
// the order of the checks in parse_style changes these texts.
TEST(ParseStyleTest, HeaderNumbersAndChecks) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Seconds become microseconds, rounded: 0.0000015 s is 1.5 µs and gives 2. Whole numbers are cut
  // and clamped instead: 2.9 gives 2, 1e300 gives 4294967295, and -1 camera moves gives 0, which
  // the minimum of 1 then refuses. The same 1e300 as seconds is refused as not a number. A
  // malformed line is quoted with its spaces but without its carriage return.
  const Case cases[] = {
      {"valid", style_file(), ok()},
      {"blank header lines and carriage returns", style_file("\r\n   \nname: 舒缓\r\n"), ok()},
      {"later key wins, unknown keys ignored", style_file("when: 雨天\nmood: x\n"), ok("雨天")},
      {"optional numbers", style_file("shot_size_change_min: 0.4\ncamera_moves_min: 3.7\nmood_light_share_min: 1e-1\n"),
       ok("慢节奏的旅行", 2000000, 3500000, 2, R"(,"shot_size_change_min":0.4,"camera_moves_min":3,"mood_light_share_min":0.1)")},
      {"whole number truncated", style_file("asset_uses_max: 2.9\n"), ok()},
      {"whole number saturated", style_file("asset_uses_max: 1e300\n"), ok("慢节奏的旅行", 2000000, 3500000, 4294967295)},
      {"seconds rounded half away from zero", style_file("shot_min_s: 0.000001\nshot_target_s: 0.0000015\n"), ok("慢节奏的旅行", 1, 2)},
      {"blank lines before the version line", style_file("", "", "\n\n  \n"), ok()},
      {"carriage return line feed opening", "---\r\n" + style_file().substr(4), "缺少文件头"},
      {"too short", "---", "缺少文件头"},
      {"two adjacent separators", "---\n---\n<!-- version: 1 -->\n", "文件头没有结束"},
      {"empty header", "---\n\n---\n<!-- version: 1 -->\n", "缺少 id"},
      {"line without colon, as written", style_file("  oops \r\n"), "文件头格式错误：  oops "},
      {"id differs in case", style_file("id: Calm\n"), "id「Calm」与文件名「calm」不一致"},
      {"required number missing", style_file("", "people_share_min"), "缺少 people_share_min"},
      {"number written empty", style_file("shot_max_s:\n"), "shot_max_s 不是数字"},
      {"optional number written empty", style_file("camera_moves_min:  \n"), "camera_moves_min 不是数字"},
      {"not a number", style_file("day_coverage_min: half\n"), "day_coverage_min 不是数字"},
      {"infinite seconds", style_file("shot_max_s: inf\n"), "shot_max_s 不是数字"},
      {"nan share", style_file("people_share_min: nan\n"), "people_share_min 不是数字"},
      {"seconds beyond the microsecond range", style_file("shot_max_s: 1e300\n"), "shot_max_s 不是数字"},
      {"overflowing optional number", style_file("mood_light_share_min: 1e400\n"), "mood_light_share_min 不是数字"},
      {"negative camera moves become 0", style_file("camera_moves_min: -1\n"), "风格参数无效：运镜种类至少为 1"},
      {"shot lengths out of order", style_file("shot_target_s: 7\n"), "风格参数无效：镜头时长需满足 0 < 最短 ≤ 目标 ≤ 最长"},
      {"numbers before the version", style_file("shot_target_s: 7\n", "", "intro\n"), "风格参数无效：镜头时长需满足 0 < 最短 ≤ 目标 ≤ 最长"},
      {"text before the version line", style_file("", "", "\nintro\n"), "缺少版本行"},
      {"version before name", style_file("name:\n", "", "intro\n"), "缺少版本行"},
      {"name written empty", style_file("name:\n"), "缺少 name"},
      {"when missing", style_file("", "when"), "缺少 when"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument plays the file name without its extension, which the header's id must
    // equal exactly, case included.
    EXPECT_EQ(outcome(parse_style("calm", c.text)), c.expected);
  }
}

TEST(ParseStyleTest, BodyStartsAtTheVersionLine) {
  // One empty line and one holding only a space stand before the version line. Both must be gone
  // from the body, which still keeps the version line itself and the final newline.
  auto style = parse_style("calm", style_file("", "", "\n \n"));
  ASSERT_TRUE(style) << style.error();
  EXPECT_EQ(style->id, "calm");
  EXPECT_EQ(style->body, kGuide);
}

TEST(LoadStylesTest, FolderInNameOrderWithProblems) {
  zo_test::TempDir tmp;
  const auto dir = tmp.path / "skills" / "styles";
  // Position 12 of the base file is the newline that ends its id line: 4 characters for the
  // opening separator and its newline, then 8 for the id. Everything after the id is therefore
  // reused and only the id changes.
  auto named = [](std::string_view id) { return "---\nid: " + std::string(id) + style_file().substr(12); };
  // b.md is written before a.md, so the expected order a, b cannot come from the order of
  // creation.
  zo_test::write_text(dir / "b.md", named("b"));
  zo_test::write_text(dir / "a.md", named("a"));
  zo_test::write_text(dir / "c.txt", named("c"));
  zo_test::write_text(dir / "D.MD", named("D"));
  zo_test::write_text(dir / "bad.md", "no header");
  zo_test::write_text(dir / "late.md", named("other"));

  // The call gets the root folder and finds skills/styles below it by itself. c.txt and D.MD are
  // passed over without a problem, since only the lower-case .md ending counts, while an invalid
  // .md file is left out of the styles and reported.
  LoadedStyles loaded = load_styles(tmp.path);
  std::vector<std::string> ids;
  for (const StyleDef& s : loaded.styles) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(loaded.problems, (std::vector<std::string>{"风格文件 bad.md 无效，已忽略：缺少文件头",
                                                       "风格文件 late.md 无效，已忽略：id「other」与文件名「late」不一致"}));

  // A root without a styles folder gives an empty result, not a problem.
  LoadedStyles none = load_styles(tmp.path / "elsewhere");
  EXPECT_TRUE(none.styles.empty());
  EXPECT_TRUE(none.problems.empty());
}

}  // namespace
}  // namespace zo_creative_agent
