/*
 * Exercises a project's interaction log on real files in temporary folders. Root builds a data
 * root with one project; most tests then write raw bytes to the log, open it through Interactions
 * and look at the events read back or at the file itself. Whether an append stored its event is
 * often judged by the file having grown, and the bytes that were there before must stay as they
 * were. The later tests place the last line at chosen distances from the file's end to reach the
 * edges of the tail search.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zo_basics/clock.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/files.hpp"
#include "zo_test/memory_peak.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_memory;
using zo_contracts::memory::InteractionKind;
namespace fs = std::filesystem;
namespace json = zo_contracts::json;

using zo_test::read_text;
using zo_test::write_text;

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_value(text); }

// A data root whose projects live in data/tasks, with the project "p1".
struct Root : zo_test::DataRoot {
  // Must agree with the "tasks" setting passed to the base below, or open() would look for the
  // project elsewhere.
  fs::path project = dir.path / "data" / "tasks" / "p1";
  // The base is built before `project` is set, so `dir` already exists by then. The folder has to
  // be made here because open() answers not_found for a missing project.
  Root() : zo_test::DataRoot(R"({"tasks":"data/tasks","artifacts":"data/media"})") { fs::create_directories(project); }
  fs::path file() const { return project / "interactions.jsonl"; }
  // Unchecked dereference: for tests where opening must work. Tests that expect a failure call
  // Interactions::open themselves.
  Interactions open() const { return *Interactions::open(dir.path, "p1"); }
};

TEST(MemoryInteractionsOpen, Failures) {
  struct Case {
    const char* label;
    const char* config;  // nullptr: no config file
    const char* id;
    const char* code;
    const char* message;  // nullptr: not compared
  };
  // The bad ids come without a config file, which shows that the id is refused before the config
  // is read; a good id with no config gives io_error instead. "out" is a plain relative path, so
  // it gets past the check on the path's form and is refused for where its link leads.
  const Case cases[] = {
      {"empty id", nullptr, "", "invalid_id", "无效的项目标识"},
      {"space", nullptr, "a b", "invalid_id", "无效的项目标识"},
      {"dot", nullptr, "a.b", "invalid_id", "无效的项目标识"},
      {"slash", nullptr, "a/b", "invalid_id", "无效的项目标识"},
      {"no config", nullptr, "p1", "io_error", "文件读取或写入失败"},
      {"bad json", "{", "p1", "invalid_json", "JSON 数据无效"},
      {"tasks a number", R"({"tasks":5})", "p1", "invalid_config", "缺少任务目录配置"},
      {"tasks missing", R"({"artifacts":"x"})", "p1", "invalid_config", "缺少任务目录配置"},
      {"not an object", R"(["data/tasks"])", "p1", "invalid_config", "缺少任务目录配置"},
      {"project missing", R"({"tasks":"data/tasks"})", "nope", "not_found", "项目不存在"},
      {"tasks absolute", R"({"tasks":"/etc"})", "p1", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"tasks escapes", R"({"tasks":"../tasks"})", "p1", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"tasks link out", R"({"tasks":"out"})", "p1", "invalid_path", "项目数据路径指向项目外部"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zo_test::TempDir root, outside;
    fs::create_directories(root.path / "data" / "tasks" / "p1");
    // The linked folder has a "p1" of its own, so the "tasks link out" row cannot fail merely
    // because the project is missing.
    fs::create_directories(outside.path / "p1");
    fs::create_directory_symlink(outside.path, root.path / "out");
    if (c.config) write_text(root.path / "config" / "paths.json", c.config);
    auto r = Interactions::open(root.path, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
    // A refused open must leave nothing behind, even where a link leads out of the root.
    EXPECT_FALSE(fs::exists(outside.path / "p1" / "interactions.jsonl"));
  }
}

TEST(MemoryInteractionsOpen, MemoryFileLinkedOutsideIsRefused) {
  Root r;
  zo_test::TempDir outside;
  // The target exists and the project folder is an ordinary one, so the log's own link is the one
  // thing that leads outside.
  write_text(outside.path / "log", "");
  fs::create_symlink(outside.path / "log", r.file());
  auto got = Interactions::open(r.dir.path, "p1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "项目数据路径指向项目外部");
}

TEST(MemoryInteractions, FreshProjectReadsEmptyAndCreatesNothing) {
  Root r;
  auto m = Interactions::open(r.dir.path, "p1");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->path(), r.file());
  EXPECT_TRUE(m->read().empty());
  // Neither open() nor read() makes the log; a missing file simply reads as no events.
  EXPECT_FALSE(fs::exists(r.file()));
}

TEST(MemoryInteractions, ReadTable) {
  const std::string a = R"({"at_ms":1,"kind":"brief_submitted","run_id":"r1","summary":"A","data":null})";
  const std::string b = R"({"at_ms":2,"kind":"plan_generated","run_id":null,"summary":"B","data":{"x":1}})";
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> summaries;
  };
  // Rows with a good line after the bad one show that reading goes on past it. A missing run_id is
  // accepted as none, while a missing summary or data drops the line. In "bad byte inside an
  // event" the JSON is whole apart from a character cut to two of its three bytes, so the UTF-8
  // check alone costs that line.
  const Case cases[] = {
      {"mixed lines", a + "\n\nplain text\n" + b, {"A", "B"}},
      {"crlf", a + "\r\n" + b + "\r\n", {"A", "B"}},
      {"cut-off last line", a + "\n" + R"({"at_ms":3,"kind":"exp)", {"A"}},
      {"no run_id key", R"({"at_ms":1,"kind":"exported","summary":"E","data":1})", {"E"}},
      {"no data", R"({"at_ms":1,"kind":"exported","summary":"E"})" "\n" + b, {"B"}},
      {"no summary", R"({"at_ms":1,"kind":"exported","data":1})" "\n" + b, {"B"}},
      {"unknown kind", R"({"at_ms":1,"kind":"danced","summary":"E","data":1})" "\n" + b, {"B"}},
      {"negative at_ms", R"({"at_ms":-1,"kind":"exported","summary":"E","data":1})", {}},
      {"bad byte on its own line", a + "\n\xff\n" + b, {"A", "B"}},
      {"bad byte inside an event",
       a + "\n" + R"({"at_ms":3,"kind":"exported","summary":")" "\xe4\xb8" R"(","data":1})" "\n" + b,
       {"A", "B"}},
      {"last line cut inside a character",
       a + "\n" + b + "\n" + R"({"at_ms":3,"kind":"exported","summary":")" "\xe5\xaf",
       {"A", "B"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Root r;
    write_text(r.file(), c.text);
    std::vector<std::string> got;
    for (const auto& e : r.open().read()) got.push_back(e.summary);
    EXPECT_EQ(got, c.summaries);
  }
}

TEST(MemoryInteractions, ReadKeepsFields) {
  Root r;
  // Keys in another order, the kind in its map form and no line feed at the end: all of these must
  // still read as one event.
  write_text(r.file(), R"({"data":[1,2],"summary":"S","run_id":"run","kind":{"comment_added":null},"at_ms":42})");
  auto events = r.open().read();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at_ms, 42u);
  EXPECT_EQ(events[0].kind, InteractionKind::comment_added);
  EXPECT_EQ(events[0].run_id, "run");
  EXPECT_EQ(events[0].data, parse("[1,2]"));
}

TEST(MemoryInteractions, AppendWritesCompactLinesAndSkipsRepeats) {
  Root r;
  Interactions m = r.open();
  ASSERT_TRUE(m.append(InteractionKind::exported, "r1", "导出", parse(R"({"b":1,"a":2})")));
  // Same event again (keys in another order): not stored twice in a row.
  ASSERT_TRUE(m.append(InteractionKind::exported, "r1", "导出", parse(R"({"a":2,"b":1})")));
  // Differs from the last line in its run id, so it is stored.
  ASSERT_TRUE(m.append(InteractionKind::exported, std::nullopt, "导出", parse(R"({"a":2,"b":1})")));
  // Equal to the first event but not to the one just before it. Repeats are judged against the
  // last line alone, so this one is stored again.
  ASSERT_TRUE(m.append(InteractionKind::exported, "r1", "导出", parse(R"({"a":2,"b":1})")));
  // An integer never equals a number written with a fraction.
  ASSERT_TRUE(m.append(InteractionKind::exported, "r1", "导出", parse(R"({"a":2.0,"b":1})")));
  ASSERT_TRUE(m.append(InteractionKind::comment_added, std::nullopt, "line\nbreak", json::Value()));

  auto events = m.read();
  // Six appends, of which the second was a repeat.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].run_id, std::nullopt);
  EXPECT_EQ(events[4].summary, "line\nbreak");
  EXPECT_TRUE(events[4].data.is_null());

  std::string text = read_text(r.file());
  // One line feed for each stored event: the one inside the last summary is written as an escape
  // and does not split its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.back(), '\n');
  std::string first = text.substr(0, text.find('\n'));
  // Pins the exact form of a line: no spaces, and the data's keys as a, b although they were
  // passed as b, a. The time stamp comes from the clock, so it is taken from the event read back.
  EXPECT_EQ(first, fmt::format(R"({{"at_ms":{},"kind":"exported","run_id":"r1","summary":"导出","data":{{"a":2,"b":1}}}})",
                               events[0].at_ms));
  EXPECT_NE(text.find(R"("run_id":null,"summary":"line\nbreak","data":null})"), std::string::npos);
}

TEST(MemoryInteractions, AppendAfterCutOffLineStartsANewLine) {
  const std::string good = R"({"at_ms":1,"kind":"brief_submitted","run_id":null,"summary":"A","data":null})";
  struct Case {
    const char* label;
    std::string cut;
  };
  const Case cases[] = {
      {"cut between characters", R"({"at_ms":2,"kind":"plan_gen)"},
      // "导" is e5 af bc: the write stopped after two of its three bytes.
      {"cut inside a three-byte character", R"({"at_ms":2,"kind":"exported","run_id":null,"summary":")" "\xe5\xaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Root r;
    // The log ends in the middle of a line, as a write that stopped early would leave it.
    write_text(r.file(), good + "\n" + c.cut);
    Interactions m = r.open();
    ASSERT_TRUE(m.append(InteractionKind::plan_generated, "r2", "B", json::Value(1)));
    auto events = m.read();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].summary, "A");
    EXPECT_EQ(events[1].summary, "B");
    std::string text = read_text(r.file());
    // The cut text stays in the file and gets its own line feed. Without that the new event would
    // be joined to it and both would be lost to read().
    EXPECT_EQ(text.substr(0, good.size() + 1 + c.cut.size() + 1), good + "\n" + c.cut + "\n");
  }
}

// Fault: an append read and parsed the whole log to compare with its last event. Only the last
// line counts now, read from the file's tail, however long the log.
TEST(MemoryInteractions, AppendComparesWithTheLastLineOnly) {
  const std::string same = R"({"at_ms":1,"kind":"exported","run_id":"r1","summary":"导出","data":{"a":1}})";
  const std::string other = R"({"at_ms":2,"kind":"exported","run_id":"r2","summary":"导出","data":null})";
  std::string many;
  // A line is 75 bytes with its line feed, so the log comes to about 75 MB, far above the 8 MiB
  // that the append may add to peak memory.
  for (int i = 0; i < 1'000'000; ++i) many += other + "\n";
  struct Case {
    const char* label;
    std::string log;
    bool appended;
  };
  // The damaged line does not parse and the 1 MiB line is longer than the search accepts, so
  // neither counts as the same event and the new one is stored. 100,000 blank bytes exceed the
  // 65,536 looked past, so the event before them is not found. For the log without a line feed the
  // repeat is noticed before the missing line feed is dealt with, so the file stays unchanged.
  const Case cases[] = {
      {"the same event last, after a million lines", many + same + "\n", false},
      {"the same event last, then blank lines and CR LF", many + same + "\r\n\n  \n", false},
      {"the same event before the last line", same + "\n" + many, true},
      {"a damaged last line after the same event", same + "\n{\"at_ms\":3,\"kind\n", true},
      {"a last line longer than the event", same + "\n" + std::string(1 << 20, 'x') + "\n", true},
      {"the same event as the whole log, no line feed", same, false},
      {"the same event, then more blank space than is looked past", same + "\n" + std::string(100'000, '\n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Root r;
    write_text(r.file(), c.log);
    Interactions m = r.open();
    zo_contracts::Result<void> appended;
    // Covers the append alone; the log is written and opened beforehand, and read back afterwards.
    auto growth = zo_test::peak_growth_kib(
        [&] { appended = m.append(InteractionKind::exported, "r1", "导出", parse(R"({"a":1})")); });
    ASSERT_TRUE(appended) << appended.error().to_string();
    const std::string text = read_text(r.file());
    EXPECT_EQ(text.size() > c.log.size(), c.appended);
    EXPECT_EQ(text.substr(0, c.log.size()), c.log);
    // The limit is checked only when the helper gives a figure.
    if (growth) {
      EXPECT_LT(*growth, 8 * 1024) << *growth << " KiB";
    }
  }
}

// Fault: the last line was looked for in windows of the file's tail, and a window that held the
// line's end but not the line feed before it counted as no line, so the same event went in twice.
// Blank space after the line, up to the bound, no longer hides it, wherever the windows fall.
TEST(MemoryInteractions, AppendFindsTheLastLineWhereverTheBlankSpaceEnds) {
  const std::string same = R"({"at_ms":1,"kind":"exported","run_id":"r1","summary":"导出","data":{"a":1}})";
  const std::string other = R"({"at_ms":2,"kind":"exported","run_id":"r2","summary":"导出","data":null})";
  // The tail is read in windows of the new line, its line feed, 4096 bytes of slack and one more.
  const zo_contracts::memory::InteractionEvent next{zo_basics::now_ms(), InteractionKind::exported, "r1", "导出",
                                                    parse(R"({"a":1})")};
  // Has to match the sum in append() and last_line(), or the cases below miss the window edges.
  // The stamp is a real clock value because its digits count towards the line's length.
  const std::size_t window = zo_contracts::to_json(next).value().size() + 1 + 4096 + 1;
  const std::size_t bound = 64 * 1024;  // blank bytes looked past
  // `n` blank bytes, the first a line feed.
  auto blanks = [](std::size_t n) {
    std::string out;
    const std::string_view cycle = "  \t\r\n\n";
    // The first byte ends the event's own line; the rest mixes spaces, tabs, carriage returns and
    // line feeds. For n = 4 the result is line feed, space, tab, carriage return.
    for (std::size_t i = 0; i < n; ++i) out.push_back(i == 0 ? '\n' : cycle[i % cycle.size()]);
    return out;
  };
  // Longer than the blank bound plus three windows, so with these lines in front the search never
  // reaches the start of the file.
  std::string others;
  while (others.size() < bound + 3 * window) others += other + "\n";
  struct Case {
    const char* label;
    std::size_t blank;  // bytes after the last line's last character, its line feed included
    bool appended;
  };
  // A blank run one byte short of a whole number of windows leaves just the line's last character
  // in the window that finds it, so the line must be read back again. With a 13-digit time stamp
  // the window is 4187 bytes, and the last such edge within the bound is 15 windows less one,
  // 62,804 bytes. At 65,536 blank bytes the event is still found; one more and it is stored again.
  const Case cases[] = {
      {"no line feed", 0, false},
      {"a line feed", 1, false},
      {"a window less one", window - 1, false},
      {"a window", window, false},
      {"a window and one", window + 1, false},
      {"two windows less one", 2 * window - 1, false},
      {"the last window edge within the bound", (bound + 1) / window * window - 1, false},
      {"the bound", bound, false},
      {"one past the bound", bound + 1, true},
      {"a window past the bound", bound + window, true},
  };
  for (const auto& c : cases) {
    // As the only line, the event has no line feed before it, and the start of the file has to
    // serve as the line's start.
    for (const bool first : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({} bytes){}", c.label, c.blank, first ? ", the only line" : ""));
      Root r;
      const std::string log = (first ? std::string() : others) + same + blanks(c.blank);
      write_text(r.file(), log);
      ASSERT_TRUE(r.open().append(InteractionKind::exported, "r1", "导出", parse(R"({"a":1})")));
      const std::string text = read_text(r.file());
      EXPECT_EQ(text.size() > log.size(), c.appended);
      EXPECT_EQ(text.substr(0, log.size()), log);
    }
  }
  // A longer last line seen by its end only is no match, however far back it starts.
  for (const std::size_t blank : {std::size_t{1}, window - 1, 2 * window - 1}) {
    SCOPED_TRACE(blank);
    Root r;
    // The last line ends in the text of the event but begins three windows earlier. Taking the
    // part in view for the whole line would wrongly drop the append. The true copy on the first
    // line does not count, as it is not the last.
    const std::string log = same + "\n" + std::string(3 * window, 'x') + same + blanks(blank);
    write_text(r.file(), log);
    ASSERT_TRUE(r.open().append(InteractionKind::exported, "r1", "导出", parse(R"({"a":1})")));
    EXPECT_GT(read_text(r.file()).size(), log.size());
  }
}

TEST(MemoryInteractions, AppendAgainstAnUnwritableFileFails) {
  Root r;
  // Opening still works, since it checks that the project folder exists and does not open the log;
  // the failure comes when append() opens the path for writing.
  fs::create_directories(r.file());  // a folder where the file should be
  auto got = r.open().append(InteractionKind::exported, std::nullopt, "x", json::Value());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "io_error");
}

}  // namespace
