/*
 * These tests cover how failures become ToolError values and how such errors are printed, stored
 * as JSON and passed up by ZO_TRY. The middle group turns system error codes and exceptions into
 * errors whose details name the work, the system's text and the limit that was met. To make those
 * texts predictable, the tests lower the limits of their own process and point the cgroup lookup
 * at files in a temporary directory. Both changes reach the whole process, so they are undone
 * before the next test runs.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "../src/core/test_seams.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_contracts;

// The later checks on `e` still find no details, so with_details must return a changed copy and
// leave its object alone. Without details the text form keeps its trailing space.
TEST(ToolError, TextForm) {
  ToolError e("x", "y");
  EXPECT_EQ(e.to_string(), "x: y ");
  EXPECT_EQ(e.with_details("z").to_string(), "x: y z");
  EXPECT_EQ(fmt::format("{}", e.with_details("z")), "x: y z");
  EXPECT_EQ(e.with_details("first").with_details("second").details, "second");
  EXPECT_EQ(e.debug(), R"(ToolError { code: "x", message: "y", details: None })");
  EXPECT_EQ(e.with_details("a\"b").debug(), R"(ToolError { code: "x", message: "y", details: Some("a\"b") })");
}

TEST(ToolError, Conversions) {
  ToolError io = io_error(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io.code, "io_error");
  EXPECT_EQ(io.message, "文件读取或写入失败");
  EXPECT_EQ(io.details, "No such file or directory (os error 2)");

  // Column 37 is the digit 5 itself, the last byte of the value that has the wrong type.
  auto bad = from_json<ToolError>(R"({"code":"a","message":"b","details":5,"x":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_json");
  EXPECT_EQ(bad.error().message, "JSON 数据无效");
  EXPECT_EQ(bad.error().details, "invalid type: integer `5`, expected a string at line 1 column 37");
}

// Sets a soft limit for the scope, the hard one kept.
struct SoftLimit {
  int resource;
  rlimit saved{};
  // The value is capped at the hard limit, since setrlimit refuses a soft limit above it. Asking
  // for RLIM_INFINITY therefore gives the hard limit, which may still be finite.
  SoftLimit(int r, rlim_t value) : resource(r) {
    getrlimit(r, &saved);
    rlimit lim = saved;
    lim.rlim_cur = std::min<rlim_t>(value, saved.rlim_max);
    setrlimit(r, &lim);
  }
  ~SoftLimit() { setrlimit(resource, &saved); }
};

TEST(ToolError, AnErrorThatMetALimitNamesTheLimit) {
  auto os = [](int e) { return std::error_code(e, std::system_category()); };
  {
    // Both numbers come back in the expected texts: 200 descriptors, and 1 << 20 as 1048576 bytes.
    // The hard limits must allow them, or the capped values would be named instead.
    SoftLimit files(RLIMIT_NOFILE, 200);
    SoftLimit size(RLIMIT_FSIZE, 1 << 20);
    struct Row {
      int error;
      std::string details;
      std::string code;  // a descriptor short is no fault of the file
    };
    // ENFILE concerns the whole system, so its note gives no number of this process. EFBIG names
    // its limit yet stays an io_error, and ENOENT shows that an unrelated error gets no note even
    // while limits are set.
    const Row rows[] = {
        {EMFILE, "Too many open files (os error 24); open-file limit 200", "resource_exhausted"},
        {ENFILE, "Too many open files in system (os error 23); the system's open-file table is full",
         "resource_exhausted"},
        {EFBIG, "File too large (os error 27); file-size limit 1048576 bytes", "io_error"},
        {ENOENT, "No such file or directory (os error 2)", "io_error"},
    };
    for (const auto& row : rows) {
      EXPECT_EQ(io_error(os(row.error)).details, row.details);
      EXPECT_EQ(io_error(os(row.error)).code, row.code) << row.details;
    }
    ToolError r = resource_error("cannot start a reader thread", os(EMFILE));
    EXPECT_EQ(r.code, "resource_exhausted");
    EXPECT_EQ(r.details, "cannot start a reader thread: Too many open files (os error 24); open-file limit 200");
  }
  // With no limit set the note is empty: the text is the system's alone.
  {
    SoftLimit size(RLIMIT_FSIZE, RLIM_INFINITY);
    rlimit hard{};
    getrlimit(RLIMIT_FSIZE, &hard);
    // The soft limit was capped at the hard one, so the empty note can be expected only where the
    // hard limit is infinite too.
    if (hard.rlim_cur == RLIM_INFINITY) {
      EXPECT_EQ(limit_note(os(EFBIG)), "");
    }
  }
  // rfind from position 0 compared with 0 is a test for a prefix. What follows the system's text
  // depends on the limits of the machine, so it is left open.
  EXPECT_EQ(out_of_memory("rendering a frame").details.value_or("").rfind("rendering a frame: Cannot allocate memory (os error 12)", 0), 0u);
  std::system_error thread_failure(os(EAGAIN), "thread");
  EXPECT_EQ(thread_start_error("x", thread_failure).details.value_or("").rfind("x: Resource temporarily unavailable (os error 11)", 0), 0u);
  // This exception has no error code, only a text, and it must still be classed as a resource
  // error.
  std::runtime_error tbb_failure("pthread_create has failed: Resource temporarily unavailable");
  EXPECT_EQ(thread_start_error("x", tbb_failure).code, "resource_exhausted");
}

// A fork refused with EAGAIN names the pids cgroup that stands at its limit, the process's own or
// one above it, in either hierarchy, before the user's task limit, which it names only when no
// cgroup is full.
TEST(ToolError, ATaskLimitNamesTheCgroupThatIsFull) {
  zo_test::TempDir dir;
  const std::filesystem::path mount = dir.path / "cgroup";
  // An ofstream does not create directories, so they are made first. The stream is a temporary and
  // closes at the end of its statement, so the text is on file before limit_note reads it.
  auto write = [](const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  struct Row {
    std::string name;
    std::string proc_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the mount: path, text
    std::string note;                                         // what follows the process limit's absence
  };
  const std::string own = (mount / "user.slice/app").string();
  // The second row has no limit on the group itself ("max"), so the search goes up to the parent,
  // which is full at 10 of 10. The version 1 row has two controllers, and only the pids line may
  // be followed, to a path below `pids` in the mount. At 12 of 64 the group is not full, and the
  // process limit is named.
  const Row rows[] = {
      {"unified, its own group full", "0::/user.slice/app\n",
       {{"user.slice/app/pids.max", "64\n"}, {"user.slice/app/pids.current", "64\n"}},
       "; the cgroup task limit 64 (pids.max of " + own + ")"},
      {"unified, the parent full", "0::/user.slice/app\n",
       {{"user.slice/app/pids.max", "max\n"}, {"user.slice/app/pids.current", "3\n"},
        {"user.slice/pids.max", "10\n"}, {"user.slice/pids.current", "10\n"}},
       "; the cgroup task limit 10 (pids.max of " + (mount / "user.slice").string() + ")"},
      {"version 1 pids controller", "4:memory:/x\n3:pids:/box\n",
       {{"pids/box/pids.max", "5\n"}, {"pids/box/pids.current", "5\n"}},
       "; the cgroup task limit 5 (pids.max of " + (mount / "pids/box").string() + ")"},
      {"a limit not reached", "0::/user.slice/app\n",
       {{"user.slice/app/pids.max", "64\n"}, {"user.slice/app/pids.current", "12\n"}}, "; process limit 50"},
      {"no limit", "0::/user.slice/app\n", {{"user.slice/app/pids.max", "max\n"}}, "; process limit 50"},
      {"no cgroup list", "", {}, "; process limit 50"},
  };
  rlimit as{};
  getrlimit(RLIMIT_AS, &as);
  if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "an address-space limit is set, which EAGAIN names first";
  // This limit is in force for every row, so the rows with a full cgroup also show that the cgroup
  // is named in its place.
  SoftLimit tasks(RLIMIT_NPROC, 50);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Files of an earlier row would change the result: the parent left full at 10 of 10 by the
    // second row would be named in the fourth, where no group is full.
    std::filesystem::remove_all(dir.path);
    write(dir.path / "proc-cgroup", row.proc_cgroup);
    for (const auto& [file, text] : row.files) write(mount / file, text);
    // The former paths are kept and put back at the end of the pass. The checks between are
    // EXPECT, which carry on after a failure; an ASSERT would return early and leave the replaced
    // paths in place for later tests.
    auto old = layout::replace_cgroup_files_for_tests({dir.path / "proc-cgroup", mount});
    const std::error_code fork_refused(EAGAIN, std::system_category());
    EXPECT_EQ(limit_note(fork_refused), row.note);
    EXPECT_EQ(io_error_text(fork_refused), "Resource temporarily unavailable (os error 11)" + row.note);
    layout::replace_cgroup_files_for_tests(std::move(old));
  }
}

// Which exceptions stand for memory or a thread the system did not give: those are resource
// errors about the work named, every other one is left to its own handling.
TEST(ToolError, ExceptionsOfMemoryOrThreadsShortAreResourceErrors) {
  auto os = [](int e) { return std::error_code(e, std::system_category()); };
  struct Row {
    std::string name;
    std::function<std::optional<ToolError>()> of;
    std::optional<std::string> details;  // the start of the details; none: not a resource error
  };
  // The error code decides, not the exception type: std::system_error appears with EAGAIN and
  // ENOMEM as a shortage, and with ENOENT as none. The lambdas hold `os` by reference, so it must
  // outlive the rows.
  const Row rows[] = {
      {"bad_alloc", [] { return resource_error_of("a frame", std::bad_alloc()); },
       "a frame: Cannot allocate memory (os error 12)"},
      {"a thread not started",
       [&] { return resource_error_of("a reader", std::system_error(os(EAGAIN), "thread")); },
       "a reader: Resource temporarily unavailable (os error 11)"},
      {"ENOMEM", [&] { return resource_error_of("a map", std::system_error(os(ENOMEM), "mmap")); },
       "a map: Cannot allocate memory (os error 12)"},
      {"another system error", [&] { return resource_error_of("x", std::system_error(os(ENOENT), "open")); },
       std::nullopt},
      {"a logic error", [] { return resource_error_of("x", std::logic_error("bug")); }, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = row.of();
    // Once both sides agree, an empty result ends the row, and past that point `*row.details` is
    // known to hold a value.
    ASSERT_EQ(e.has_value(), row.details.has_value());
    if (!e) continue;
    EXPECT_EQ(e->code, "resource_exhausted");
    EXPECT_TRUE(e->details.value_or("").starts_with(*row.details)) << e->details.value_or("");
  }
  EXPECT_TRUE(resource_shortage(os(EAGAIN)));
  // This code is of the generic category while its neighbours are of the system one; a shortage
  // must be recognised in both.
  EXPECT_TRUE(resource_shortage(std::make_error_code(std::errc::not_enough_memory)));
  EXPECT_TRUE(resource_shortage(os(EMFILE)));
  EXPECT_FALSE(resource_shortage(os(ENOENT)));
}

TEST(ToolError, JsonForms) {
  struct Case {
    const char* text;
    const char* compact;  // written back, or the error text
  };
  // An object may leave `details` out, but the array form needs all three elements, so `["a","b"]`
  // fails with length 2.
  const Case cases[] = {
      {R"({"code":"a","message":"b"})", R"({"code":"a","message":"b","details":null})"},
      {R"({"code":"a","message":"b","details":null})", R"({"code":"a","message":"b","details":null})"},
      {R"({"code":"a","message":"b","details":"c","extra":1})", R"({"code":"a","message":"b","details":"c"})"},
      {R"(["a","b",null])", R"({"code":"a","message":"b","details":null})"},
      {R"(["a","b","c"])", R"({"code":"a","message":"b","details":"c"})"},
      {R"(["a","b"])", "invalid length 2, expected struct ToolError with 3 elements at line 1 column 9"},
      {R"({"message":"b"})", "missing field `code` at line 1 column 15"},
      {R"({})", "missing field `code` at line 1 column 2"},
      {R"({"code":"a","code":"b","message":"c"})", "duplicate field `code` at line 1 column 18"},
      {R"({"code":"a","message":"b","details":null,"details":"x"})", "duplicate field `details` at line 1 column 50"},
      {R"({"code":5,"message":"b"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected struct ToolError at line 1 column 1"},
      {R"("e")", "invalid type: string \"e\", expected struct ToolError at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse<ToolError>(c.text);
    // The outcome of the parse picks the comparison, not the row. A text read against expectation
    // still fails, because its written form is then compared with an error text.
    if (r) EXPECT_EQ(*json::write(*r), c.compact);
    else EXPECT_EQ(r.error().text(), c.compact);
  }
  // As a generic value, the keys are in ascending order.
  auto v = to_json_value(ToolError("a", "b"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*json::write_value(*v), R"({"code":"a","details":null,"message":"b"})");
  EXPECT_EQ(*from_json_value<ToolError>(*v), ToolError("a", "b"));
}

TEST(ToolError, Pretty) {
  EXPECT_EQ(*to_json_pretty(ToolError("a", "b").with_details("c")),
            "{\n  \"code\": \"a\",\n  \"message\": \"b\",\n  \"details\": \"c\"\n}");
}

// On success ZO_TRY yields the value, so 4 becomes 5. On failure it returns from the enclosing
// lambda with the same error, before `v + 1` is reached.
TEST(ToolError, ZoTryPassesTheErrorOn) {
  auto inner = [](bool ok) -> Result<int> {
    if (ok) return 4;
    return std::unexpected(ToolError("bad", "m"));
  };
  auto outer = [&](bool ok) -> Result<int> {
    int v = ZO_TRY(inner(ok));
    return v + 1;
  };
  EXPECT_EQ(*outer(true), 5);
  EXPECT_EQ(outer(false).error().code, "bad");
  auto step = [](bool ok) -> Result<void> {
    if (ok) return {};
    return std::unexpected(ToolError("step", "m"));
  };
  auto both = [&](bool ok) -> Result<void> {
    // With Result<void> there is no value to bind, so the macro must also work as a plain
    // statement.
    ZO_TRY(step(ok));
    return {};
  };
  EXPECT_TRUE(both(true));
  EXPECT_EQ(both(false).error().code, "step");
}

}  // namespace
