// Loading a skill folder: the SKILL.md header, fragment files, listed files and their refusals.

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_test/fifo.hpp"
#include "zo_test/layout.hpp"

namespace zo_agent_runtime::testing {
namespace {

using skill::Skill;
using skill::SkillPaths;
using skill::Value;

// Begins with "id: demo" and a line feed, nine characters, which is why substr(9) in later rows
// removes exactly the id line. Changing the start of kIdentity would break those rows.
const std::string kBase = std::string(kIdentity) + kPhase;
// The summary of a skill that only has the base header and the default body.
const std::string kBaseSummary = R"(demo v1 core "planner" phases=plan:a,b; limits= fragments= files= body="body\n")";

// One folder to load and the one line it should give. File names are relative to the version
// folder, and the expected text writes that folder as "<dir>" because its real path changes with
// each run.
struct LoadCase {
  std::string label;
  std::map<std::string, std::string> files;  // SKILL.md included
  std::string expected;                      // summary() of the load
};

void check_loads(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case, so files of one row cannot satisfy or disturb another.
    SkillDir d(c.files);
    // Success and refusal go through the same summary, so a row that should fail but loads shows
    // the whole loaded skill in the difference.
    EXPECT_EQ(with_dir_named(summary(Skill::load(d.dir)), d.dir), c.expected);
  }
}

// The opening must be the very first bytes, "---" and a line feed; a leading blank line or a
// carriage return there is refused. The closing line needs a header line before it, even an empty
// one: "---" directly after the opening is read as header text. After the closing line the body is
// kept as it is, including a further "---".
TEST(SkillLoad, HeaderFraming) {
  check_loads({
      {"minimal", {{"SKILL.md", skill_md(kBase)}}, kBaseSummary},
      {"body kept byte for byte", {{"SKILL.md", skill_md(kBase, "<!-- version: 3 -->\r\n\n---\nmore")}},
       R"(demo v1 core "planner" phases=plan:a,b; limits= fragments= files= body="<!-- version: 3 -->\r\n\n---\nmore")"},
      {"empty body", {{"SKILL.md", skill_md(kBase, "")}},
       R"(demo v1 core "planner" phases=plan:a,b; limits= fragments= files= body="")"},
      {"carriage-return line ends", {{"SKILL.md", "---\r\nid: demo\r\n---\r\nbody"}},
       "skill_invalid SKILL.md 要以 --- 开头的头部开始 [<dir>/SKILL.md]"},
      {"text before the opening line", {{"SKILL.md", "\n" + skill_md(kBase)}},
       "skill_invalid SKILL.md 要以 --- 开头的头部开始 [<dir>/SKILL.md]"},
      {"too short", {{"SKILL.md", "---"}}, "skill_invalid SKILL.md 要以 --- 开头的头部开始 [<dir>/SKILL.md]"},
      {"no closing line", {{"SKILL.md", "---\n" + kBase + "---"}}, "skill_invalid SKILL.md 的头部没有结束的 --- [<dir>/SKILL.md]"},
      {"closing line right after the opening is not one",
       {{"SKILL.md", "---\n---\n" + kBase + "---\nbody\n"}},
       "skill_invalid SKILL.md 头部这一行看不懂：--- [<dir>/SKILL.md]"},
      {"an empty header right after the opening is not closed", {{"SKILL.md", "---\n---\nbody\n"}},
       "skill_invalid SKILL.md 的头部没有结束的 --- [<dir>/SKILL.md]"},
      {"an empty header line", {{"SKILL.md", "---\n\n---\n"}}, "skill_invalid SKILL.md 头部缺少 id [<dir>/SKILL.md]"},
      {"one header line with a carriage return", {{"SKILL.md", skill_md("id: demo\r\n" + kBase.substr(9))}},
       kBaseSummary},
      {"no SKILL.md", {{"other.md", "x"}},
       "skill_missing 找不到 SKILL.md [<dir>/SKILL.md: No such file or directory (os error 2)]"},
      {"SKILL.md not UTF-8", {{"SKILL.md", skill_md(kBase, "\xff\n")}},
       "skill_missing 找不到 SKILL.md [<dir>/SKILL.md: stream did not contain valid UTF-8]"},
      {"SKILL.md over the size cap",
       {{"SKILL.md", skill_md(kBase, std::string(skill::max_skill_file_bytes, 'x'))}},
       "skill_missing 找不到 SKILL.md [<dir>/SKILL.md: file larger than 1048576 bytes]"},
  });
}

// Two leading spaces make a line belong to the key above it; a tab does not. In the tab row the
// line is read as a top-level scalar, so it is the indented line after it that gets refused.
// Within one item a repeated key takes its last value, but two phases of the same name are both
// kept.
TEST(SkillLoad, HeaderLines) {
  // Leaves out the agent, so that a row can supply its own value for it.
  const std::string idv = "id: demo\nversion: v1\ntier: core\n";
  check_loads({
      {"comments and blank lines",
       {{"SKILL.md", skill_md("# note\n  # indented note\n\n \t \n" + kBase + "x: 1 # not a comment\n")}},
       kBaseSummary},
      {"continuation before any dash", {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n  tools: [c]\n")}},
       "skill_invalid SKILL.md 头部这一行前面缺少 “- ”：  tools: [c] [<dir>/SKILL.md]"},
      {"indented line after a scalar key", {{"SKILL.md", skill_md("id: x\n  name: a\n" + kBase)}},
       "skill_invalid SKILL.md 头部这一行缩进不对：  name: a [<dir>/SKILL.md]"},
      {"blank and comment lines inside a list",
       {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n\n# c\n  - name: plan\n\n    tools: [a, b]\n")}},
       kBaseSummary},
      {"top-level line without colon", {{"SKILL.md", skill_md(kBase + "nonsense\n")}},
       "skill_invalid SKILL.md 头部这一行看不懂：nonsense [<dir>/SKILL.md]"},
      {"nested line without colon", {{"SKILL.md", skill_md(kBase + "  - plain\n")}},
       "skill_invalid SKILL.md 头部这一行看不懂：  - plain [<dir>/SKILL.md]"},
      {"tab-led line is top-level", {{"SKILL.md", skill_md(kBase + "\tname: a\n  - name: x\n")}},
       "skill_invalid SKILL.md 头部这一行缩进不对：  - name: x [<dir>/SKILL.md]"},
      {"quotes are text", {{"SKILL.md", skill_md(idv + "agent: \"q\"\n" + kPhase)}},
       R"(demo v1 core "\"q\"" phases=plan:a,b; limits= fragments= files= body="body\n")"},
      {"a later key wins", {{"SKILL.md", skill_md("agent: first\n" + kBase)}}, kBaseSummary},
      {"phases given twice keep the second items",
       {{"SKILL.md", skill_md(kBase + "phases:\n  - name: fill\n    tools: [c]\n")}},
       R"(demo v1 core "planner" phases=fill:c; limits= fragments= files= body="body\n")"},
      {"unknown keys are ignored", {{"SKILL.md", skill_md(kBase + "description: a: b\nextra:\n  - k: v\n")}},
       kBaseSummary},
      {"a dash item keeps later keys", {{"SKILL.md",
        skill_md(std::string(kIdentity) +
                 "phases:\n  - name: plan\n    tools: [a]\n    tools: [a, b]\n    note: x\n  - name: plan\n    tools: [c]\n")}},
       R"(demo v1 core "planner" phases=plan:a,b;plan:c; limits= fragments= files= body="body\n")"},
  });
}

// Each row removes or spoils one thing, and the message names it. A key with nothing after the
// colon counts as a list of items, not as empty text, so "id:" is reported as missing. The last
// row lacks an id and also has a bad tier: the id is reported, as it is checked first.
TEST(SkillLoad, RequiredKeys) {
  const std::string idv = "id: demo\nversion: v1\n";
  check_loads({
      {"no id", {{"SKILL.md", skill_md("version: v1\ntier: core\nagent: a\n" + std::string(kPhase))}},
       "skill_invalid SKILL.md 头部缺少 id [<dir>/SKILL.md]"},
      {"empty id is items", {{"SKILL.md", skill_md("id:\n" + kBase.substr(9))}}, "skill_invalid SKILL.md 头部缺少 id [<dir>/SKILL.md]"},
      {"id as a list", {{"SKILL.md", skill_md("id: [demo]\n" + kBase.substr(9))}}, "skill_invalid SKILL.md 头部缺少 id [<dir>/SKILL.md]"},
      {"no version", {{"SKILL.md", skill_md("id: demo\ntier: core\nagent: a\n" + std::string(kPhase))}},
       "skill_invalid SKILL.md 头部缺少 version [<dir>/SKILL.md]"},
      {"no tier", {{"SKILL.md", skill_md(idv + "agent: a\n" + kPhase)}}, "skill_invalid SKILL.md 头部缺少 tier [<dir>/SKILL.md]"},
      {"tier case matters", {{"SKILL.md", skill_md(idv + "tier: Core\nagent: a\n" + kPhase)}},
       "skill_invalid tier 只能是 core、pro 或 undecided：Core [<dir>/SKILL.md]"},
      {"tier pro", {{"SKILL.md", skill_md(idv + "tier: pro\nagent: planner\n" + kPhase)}},
       R"(demo v1 pro "planner" phases=plan:a,b; limits= fragments= files= body="body\n")"},
      {"no agent", {{"SKILL.md", skill_md(idv + "tier: core\n" + kPhase)}}, "skill_invalid SKILL.md 头部缺少 agent [<dir>/SKILL.md]"},
      {"no phases", {{"SKILL.md", skill_md(kIdentity)}}, "skill_invalid SKILL.md 头部缺少 phases [<dir>/SKILL.md]"},
      {"phases without items", {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n")}},
       "skill_invalid SKILL.md 头部缺少 phases [<dir>/SKILL.md]"},
      {"phases as text", {{"SKILL.md", skill_md(std::string(kIdentity) + "phases: plan\n")}},
       "skill_invalid SKILL.md 头部缺少 phases [<dir>/SKILL.md]"},
      {"phase without name", {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n  - tools: [a]\n")}},
       "skill_invalid 每个阶段都要有 name [<dir>/SKILL.md]"},
      {"empty tools", {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n  - name: p\n    tools: []\n")}},
       "skill_invalid 阶段 p 没有 tools [<dir>/SKILL.md]"},
      {"tools as text", {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n  - name: p\n    tools: a\n")}},
       "skill_invalid 阶段 p 没有 tools [<dir>/SKILL.md]"},
      {"empty list pieces dropped",
       {{"SKILL.md", skill_md(std::string(kIdentity) + "phases:\n  - name: plan\n    tools: [a,, b ,]\n")}},
       kBaseSummary},
      {"id checked before tier", {{"SKILL.md", skill_md("tier: nope\nversion: v1\n")}},
       "skill_invalid SKILL.md 头部缺少 id [<dir>/SKILL.md]"},
  });
}

// Values must fit an unsigned 64-bit number: 18446744073709551615 is accepted and one more is
// refused rather than wrapped. A leading plus is allowed, a minus, a fraction or a lone sign is
// not. The summary lists limits by name, so refusals comes before turns whatever the header's
// order.
TEST(SkillLoad, Limits) {
  // Puts one more line at the end of a valid header, so any refusal is due to that line.
  auto with = [](std::string line) { return std::map<std::string, std::string>{{"SKILL.md", skill_md(kBase + line)}}; };
  auto ok = [](std::string limits) {
    return fmt::format(R"(demo v1 core "planner" phases=plan:a,b; limits={} fragments= files= body="body\n")", limits);
  };
  // A piece without a colon vanishes silently and leaves the limit undeclared, while a name with
  // an empty value is an error. The last two rows show that a wrong shape is refused for the other
  // list keys as well.
  check_loads({
      {"two limits", with("limits: {turns: 12, refusals: +3}\n"), ok("refusals=3;turns=12;")},
      {"last of a repeated name", with("limits: {turns: 12, turns: 20}\n"), ok("turns=20;")},
      {"piece without colon dropped", with("limits: {turns}\n"), ok("")},
      {"zero", with("limits: {turns: 0}\n"), ok("turns=0;")},
      {"largest", with("limits: {turns: 18446744073709551615}\n"), ok("turns=18446744073709551615;")},
      {"overflow", with("limits: {turns: 18446744073709551616}\n"),
       "skill_invalid limits 的 turns 要是整数：18446744073709551616 [<dir>/SKILL.md]"},
      {"negative", with("limits: {turns: -1}\n"), "skill_invalid limits 的 turns 要是整数：-1 [<dir>/SKILL.md]"},
      {"decimal", with("limits: {turns: 1.5}\n"), "skill_invalid limits 的 turns 要是整数：1.5 [<dir>/SKILL.md]"},
      {"lone sign", with("limits: {turns: +}\n"), "skill_invalid limits 的 turns 要是整数：+ [<dir>/SKILL.md]"},
      {"empty value", with("limits: {turns: }\n"), "skill_invalid limits 的 turns 要是整数： [<dir>/SKILL.md]"},
      {"space inside", with("limits: {turns: 1 2}\n"), "skill_invalid limits 的 turns 要是整数：1 2 [<dir>/SKILL.md]"},
      {"written as items", with("limits:\n  - turns: 3\n"), "skill_invalid limits 要写成 {name: 数字} [<dir>/SKILL.md]"},
      {"written as a list", with("limits: [3]\n"), "skill_invalid limits 要写成 {name: 数字} [<dir>/SKILL.md]"},
      {"fragments as items", with("fragments:\n"), "skill_invalid SKILL.md 头部的 fragments 要写成 [a, b] [<dir>/SKILL.md]"},
      {"files as text", with("files: a.md\n"), "skill_invalid SKILL.md 头部的 files 要写成 [a, b] [<dir>/SKILL.md]"},
  });
}

// A fragment is a "### name" heading, then a "```text" line at once, then lines up to one that is
// exactly "```". Its key is the listed file name without ".md", a dot and the heading:
// "kinds/travel.md" with "### t" gives "kinds/travel.t".
TEST(SkillLoad, Fragments) {
  // Takes the files by value, adds a SKILL.md that lists them and hands the map back; rows give
  // only the fragment files.
  auto with = [](std::string list, std::map<std::string, std::string> files) {
    files["SKILL.md"] = skill_md(kBase + "fragments: " + list + "\n");
    return files;
  };
  auto ok = [](std::string fragments) {
    return fmt::format(R"(demo v1 core "planner" phases=plan:a,b; limits= fragments={} files= body="body\n")",
                       fragments);
  };
  // Only the two "###" headings count, and the spaces around "idle_nudge" are dropped. The block
  // under "hurry" is empty, which is a valid fragment with empty text, not a missing one.
  const std::string loop =
      "# Loop texts\nnotes here\n###  idle_nudge  \n```text\n请调用 {next}\n```\n"
      "#### not a heading\n## neither\n### hurry\n```text\n```\n";
  // Inside a block, "```json" and "### b" are plain text, and "``` " with a trailing space does
  // not close it. Keys must be unique across all files, so listing a file twice fails if it has a
  // fragment and passes if it has none. The last rows keep the reader's reason in brackets after
  // the file's path.
  check_loads({
      {"headings, notes and an empty block", with("[loop.md]", {{"loop.md", loop}}),
       ok(R"(loop.hurry="";loop.idle_nudge="请调用 {next}";)")},
      {"block keeps inner fences, headings and blank lines",
       with("[t.md]", {{"t.md", "### a\n```text\nx\n\n```json\n### b\n```\nafter\n"}}),
       ok(R"(t.a="x\n\n```json\n### b";)")},
      {"stem keeps the folder, only .md is dropped",
       with("[kinds/travel.md, notes.txt]", {{"kinds/travel.md", "### t\n```text\nv\n```"}, {"notes.txt", "### n\n```text\nw\n```"}}),
       ok(R"(kinds/travel.t="v";notes.txt.n="w";)")},
      {"carriage returns stay in lines", with("[w.md]", {{"w.md", "### a\r\n```text\r\nx\r\n```\r\n"}}),
       "skill_invalid 片段 w.a 的标题后面要紧跟 ```text [<dir>/w.md]"},
      {"fence must follow the heading", with("[w.md]", {{"w.md", "### a\n\n```text\nx\n```\n"}}),
       "skill_invalid 片段 w.a 的标题后面要紧跟 ```text [<dir>/w.md]"},
      {"heading on the last line", with("[w.md]", {{"w.md", "### a"}}), "skill_invalid 片段 w.a 的标题后面要紧跟 ```text [<dir>/w.md]"},
      {"fence with a language", with("[w.md]", {{"w.md", "### a\n```text \nx\n```\n"}}),
       "skill_invalid 片段 w.a 的标题后面要紧跟 ```text [<dir>/w.md]"},
      {"unclosed block", with("[w.md]", {{"w.md", "### a\n```text\nx\n``` \n"}}), "skill_invalid 片段 w.a 没有结束的 ``` [<dir>/w.md]"},
      {"repeat inside a file", with("[w.md]", {{"w.md", "### a\n```text\n```\n### a\n```text\n```\n"}}),
       "skill_invalid 片段 w.a 重复 [<dir>/w.md]"},
      {"file listed twice", with("[w.md, w.md]", {{"w.md", "### a\n```text\n```\n"}}), "skill_invalid 片段 w.a 重复 [<dir>/w.md]"},
      {"empty file listed twice", with("[e.md, e.md]", {{"e.md", "nothing\n"}}), ok("")},
      {"missing file", with("[gone.md]", {}),
       "skill_invalid 找不到片段文件 gone.md [<dir>/gone.md: No such file or directory (os error 2)]"},
      {"a folder", with("[sub]", {{"sub/x.md", ""}}), "skill_invalid 找不到片段文件 sub [<dir>/sub: Is a directory (os error 21)]"},
      {"not UTF-8", with("[w.md]", {{"w.md", "### a\n```text\n\xc3\n```\n"}}),
       "skill_invalid 找不到片段文件 w.md [<dir>/w.md: stream did not contain valid UTF-8]"},
      {"over the size cap", with("[big.md]", {{"big.md", std::string(skill::max_skill_file_bytes + 1, '#')}}),
       "skill_invalid 找不到片段文件 big.md [<dir>/big.md: file larger than 1048576 bytes]"},
  });
}

// A FIFO where SKILL.md or a fragment file belongs is refused at once, naming itself.
TEST(SkillLoad, AFifoInAFilesPlaceIsRefusedAtOnce) {
  // A valid fragment, so that the FIFO is the only thing wrong with either row.
  const std::string fragment = "### a\n```text\nx\n```\n";
  struct Row {
    std::string file;
    std::string expected;
  };
  for (const Row& row :
       {Row{"SKILL.md", "skill_missing 找不到 SKILL.md [<dir>/SKILL.md: a FIFO, not a regular file]"},
        Row{"w.md", "skill_invalid 找不到片段文件 w.md [<dir>/w.md: a FIFO, not a regular file]"}}) {
    SCOPED_TRACE(row.file);
    SkillDir d({{"SKILL.md", skill_md(kBase + "fragments: [w.md]\n")}, {"w.md", fragment}});
    // An assertion, since without the FIFO the load below would test nothing.
    ASSERT_TRUE(zo_test::make_fifo(d.dir / row.file));
    // Opening a FIFO for reading normally waits until something opens it for writing, so the
    // loader has to notice the file's kind instead of simply reading it.
    auto loaded = zo_test::beside_fifo(d.dir / row.file, [&] { return Skill::load(d.dir); });
    EXPECT_EQ(with_dir_named(summary(loaded), d.dir), row.expected);
  }
}

// Names in the header never lead out of the version folder, even where a file exists there.
TEST(SkillLoad, UnsafeNamesAreRefused) {
  const std::string why = "file names must be relative paths without . or .. components";
  // Apart from the absolute path, each name leads to a file the test creates. The refusal must
  // therefore come from how the name is written, not from a failed search.
  for (std::string name : {"../outside.md", "./loop.md", "a/../loop.md", "/etc/hostname", "kinds/./t.md"}) {
    SCOPED_TRACE(name);
    for (std::string key : {"fragments", "files"}) {
      SkillDir d({{"SKILL.md", skill_md(kBase + key + ": [" + name + "]\n")},
                  {"loop.md", "### a\n```text\nx\n```\n"},
                  {"kinds/t.md", "### a\n```text\nx\n```\n"}});
      // This is where "../outside.md" leads from the version folder demo/v1: a readable, valid
      // fragment file one level up.
      write_text(d.root / "demo" / "outside.md", "### a\n```text\nx\n```\n");
      const std::string message = key == "fragments" ? "找不到片段文件 " : "找不到 skill 列出的文件 ";
      // A fragment's refusal puts the joined path before the reason, a listed file's gives the
      // reason alone. Joining an absolute name replaces the folder, so for "/etc/hostname" the
      // path shown is just that name.
      const std::string where = key == "fragments" ? with_dir_named((d.dir / name).string(), d.dir) + ": " : "";
      EXPECT_EQ(with_dir_named(summary(Skill::load(d.dir)), d.dir), "skill_invalid " + message + name + " [" + where + why + "]")
          << key;
    }
  }
}

// Loading only checks that each listed name is a regular file; an empty one will do. Repeats are
// kept in order, unlike fragment files, whose repeated keys clash.
TEST(SkillLoad, ListedFiles) {
  auto with = [](std::string list, std::map<std::string, std::string> files) {
    files["SKILL.md"] = skill_md(kBase + "files: " + list + "\n");
    return files;
  };
  // In the last row "files" stands before "fragments" in the header and both are missing, yet the
  // fragment is reported: the order of checks does not follow the header.
  check_loads({
      {"in order, repeats kept", with("[kinds/travel.md, a.txt, a.txt]", {{"kinds/travel.md", ""}, {"a.txt", "x"}}),
       R"(demo v1 core "planner" phases=plan:a,b; limits= fragments= files=kinds/travel.md,a.txt,a.txt body="body\n")"},
      {"missing", with("[a.txt, gone.txt]", {{"a.txt", ""}}), "skill_invalid 找不到 skill 列出的文件 gone.txt [<dir>/gone.txt]"},
      {"a folder is not a file", with("[kinds]", {{"kinds/x", ""}}), "skill_invalid 找不到 skill 列出的文件 kinds [<dir>/kinds]"},
      {"files checked after fragments", {{"SKILL.md", skill_md(kBase + "files: [gone]\nfragments: [gone.md]\n")}},
       "skill_invalid 找不到片段文件 gone.md [<dir>/gone.md: No such file or directory (os error 2)]"},
  });
}

// The last two folder names must equal the header's id and version as whole names. "xdemo/v1" ends
// with the same characters as "demo/v1" and is still refused, so comparing the end of the path as
// text would not do.
TEST(SkillLoad, FolderMustNameIdAndVersion) {
  struct Row {
    std::string label, id, version, header;
    bool trailing_separator;
    std::string expected;
  };
  // The rest of a valid header; each row supplies its own id and version lines.
  const std::string rest = "tier: core\nagent: planner\n" + std::string(kPhase);
  for (const Row& r : std::vector<Row>{
           {"matching", "demo", "v1", "id: demo\nversion: v1\n", false, kBaseSummary},
           {"trailing separator", "demo", "v1", "id: demo\nversion: v1\n", true, kBaseSummary},
           {"other version", "demo", "v2", "id: demo\nversion: v1\n", false,
            "skill_invalid skill demo v1 要放在目录 demo/v1/ 里 [<dir>/SKILL.md]"},
           {"other id", "other", "v1", "id: demo\nversion: v1\n", false,
            "skill_invalid skill demo v1 要放在目录 demo/v1/ 里 [<dir>/SKILL.md]"},
           {"a name that merely ends the same", "xdemo", "v1", "id: demo\nversion: v1\n", false,
            "skill_invalid skill demo v1 要放在目录 demo/v1/ 里 [<dir>/SKILL.md]"},
       }) {
    SCOPED_TRACE(r.label);
    SkillDir d({{"SKILL.md", skill_md(r.header + rest)}}, r.id, r.version);
    // A path that ends in a separator has an empty last component, so a check that simply took the
    // file name would refuse this folder.
    fs::path dir = r.trailing_separator ? fs::path(d.dir.string() + "/") : d.dir;
    auto loaded = Skill::load(dir);
    EXPECT_EQ(with_dir_named(summary(loaded), d.dir), r.expected);
    if (loaded) {
      // The folder is kept just as it was given, trailing separator included, and not in a tidied
      // form.
      EXPECT_EQ(loaded->dir, dir);
    }
  }
}

// Brackets mean a list or a map only when both ends match; "[a" and "[a}" stay text. Map pieces
// split at their first colon, so "a: b: c" gives the value "b: c". A piece without a colon is
// dropped, but an empty name or an empty value is kept. Quotes are ordinary characters.
TEST(SkillLoad, Scalar) {
  struct Row {
    std::string text;
    Value expected;
  };
  for (const Row& r : std::vector<Row>{
           {"  plain text  ", {Value::Text("plain text")}},
           {"", {Value::Text("")}},
           {"[a, b]", {Value::List{"a", "b"}}},
           {"[ , a ,, ]", {Value::List{"a"}}},
           {"[]", {Value::List{}}},
           {"[a", {Value::Text("[a")}},
           {"{a", {Value::Text("{a")}},
           {"[a}", {Value::Text("[a}")}},
           {"{a: 1, b:2, c, : x, d:}", {Value::Map{{"a", "1"}, {"b", "2"}, {"", "x"}, {"d", ""}}}},
           {"{a: b: c}", {Value::Map{{"a", "b: c"}}}},
           {"{[x]: [y]}", {Value::Map{{"[x]", "[y]"}}}},
           {"\"quoted\"", {Value::Text("\"quoted\"")}},
       }) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(skill::scalar(r.text), r.expected);
  }
}

// A second valid copy of demo v1 that differs in tier and agent. The agent tells the tests which
// root answered: "other" for this one, "planner" for kBase.
const std::string kOther = skill_md("id: demo\nversion: v1\ntier: pro\nagent: other\n" + std::string(kPhase));

// One folder tree is changed step by step, so the order of the steps matters: each check relies on
// the files left by those before it.
TEST(SkillPathsTest, FirstRootWithTheFileDecides) {
  zo_test::TempDir tmp;
  const fs::path pack = tmp.path / "pack" / "skills";
  const fs::path shared = tmp.path / "skills";
  SkillPaths paths = SkillPaths::of(tmp.path);
  // The order is the search order, pack first. The messages below list the folders in the same
  // order.
  ASSERT_EQ(paths.roots, (std::vector<fs::path>{pack, shared}));

  // A missing skill names the folders it was looked for in.
  const std::string looked = " [looked in <dir>/pack/skills/demo/v1, <dir>/skills/demo/v1]";
  EXPECT_EQ(with_dir_named(summary(paths.find("demo", "v1")), tmp.path), "skill_missing 找不到 skill：demo v1" + looked);
  write_text(shared / "demo" / "v1" / "SKILL.md", kOther);
  // value() throws if the lookup failed, which fails the test at this point instead of reading a
  // skill that is not there.
  EXPECT_EQ(paths.find("demo", "v1").value().agent, "other");
  // A folder without SKILL.md in the first root does not hide the second.
  fs::create_directories(pack / "demo" / "v1");
  EXPECT_EQ(paths.find("demo", "v1").value().agent, "other");
  write_text(pack / "demo" / "v1" / "SKILL.md", skill_md(kBase));
  // Both roots now hold a valid copy and the first one wins.
  EXPECT_EQ(paths.find("demo", "v1").value().agent, "planner");
  // So is a first copy that is no regular file: named, never passed over nor waited on.
  ASSERT_TRUE(zo_test::make_fifo(pack / "demo" / "v1" / "SKILL.md"));
  EXPECT_EQ(with_dir_named(summary(zo_test::beside_fifo(pack / "demo" / "v1" / "SKILL.md",
                                                        [&] { return paths.find("demo", "v1"); })),
                           tmp.path),
            "skill_missing 找不到 SKILL.md [<dir>/pack/skills/demo/v1/SKILL.md: a FIFO, not a regular file]");
  // The FIFO has to go before the next write: opening it for writing would wait for a reader.
  fs::remove(pack / "demo" / "v1" / "SKILL.md");
  // An invalid first copy is the answer: the second root is not tried.
  write_text(pack / "demo" / "v1" / "SKILL.md", skill_md("id: demo\n"));
  // The shared root still holds a valid copy at this point. That the file is present decides which
  // root answers, not whether it loads, so a broken pack copy is reported instead of being hidden.
  EXPECT_EQ(with_dir_named(summary(paths.find("demo", "v1")), tmp.path),
            "skill_invalid SKILL.md 头部缺少 version [<dir>/pack/skills/demo/v1/SKILL.md]");
  EXPECT_EQ(with_dir_named(summary(paths.find("demo", "v2")), tmp.path),
            "skill_missing 找不到 skill：demo v2 [looked in <dir>/pack/skills/demo/v2, <dir>/skills/demo/v2]");
  // Joined to a root, this id would lead back to the existing demo folder. It is refused all the
  // same, and the message lists the bare roots because the name is not joined to them.
  EXPECT_EQ(with_dir_named(summary(paths.find("../skills/demo", "v1")), tmp.path),
            "skill_missing 找不到 skill：../skills/demo v1 [looked in <dir>/pack/skills, <dir>/skills]");
}

TEST(SkillPathsTest, SecondRootIsTheProcessResources) {
  // Two separate folders, so that the test can tell the caller's root from the process's resources
  // root.
  zo_test::TempDir caller, resources;
  const zo_test::ScopedLayout layout;
  zo_contracts::layout::init(resources.path, std::nullopt);
  SkillPaths paths = SkillPaths::of(caller.path);
  // Only the pack root follows the folder passed to of(); the second comes from the resources
  // folder given to init. In the test above, which does not call init, both lie under the same
  // folder.
  ASSERT_EQ(paths.roots, (std::vector<fs::path>{caller.path / "pack" / "skills", resources.path / "skills"}));
  // The skill exists only under the resources folder, so finding it proves that the second root is
  // really searched.
  write_text(resources.path / "skills" / "demo" / "v1" / "SKILL.md", kOther);
  EXPECT_EQ(paths.find("demo", "v1").value().agent, "other");
}

}  // namespace
}  // namespace zo_agent_runtime::testing
