/*
 * Checks the rules for reading a provider worker's output one function at a time, with no process
 * started. Text is cut into lines, a line's shape is scanned, and parsed events are read as
 * errors, endings or quota readings. Most tests are tables whose rows pair an input with its exact
 * result, and each row's label is put on the trace so that a failure names its row. The rows share
 * no state, so one can be added or removed alone.
 */
#include "zo_provider/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace {

namespace json = zo_contracts::json;
using zo_contracts::SubscriptionQuota;
using namespace zo_provider;

// Bad JSON in a row marks the test failed but does not stop it; the null value returned lets the
// remaining rows run.
json::Value parse(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Starts with a full stop because it is appended directly after the closing bracket of the detail.
const std::string kAdvice =
    "。请求被服务端拒绝，常见于网络出口不被允许；Studio 沿用启动它的终端的网络环境变量（如 HTTPS_PROXY），"
    "与 claude 命令在别处能用不一定相同";

// The message is a phrase chosen by the code, followed by the detail in full-width brackets if the
// detail is a string. An unknown code is kept but gets the general phrase, while a missing or
// non-string code becomes model_error. The advice depends on the detail's text containing 403
// anywhere, so "id 14035" gets it and the number 403 does not.
TEST(ProviderProtocol, ErrorEventsBecomeToolErrors) {
  struct Row {
    const char* label;
    const char* event;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {"neither code nor detail", R"({"id":"a","event":"error"})", "model_error", "模型请求失败"},
      {"a known code with a detail", R"({"event":"error","code":"model-unavailable","detail":"gpt-x gone"})",
       "model-unavailable", "所选模型不可用（gpt-x gone）"},
      {"configuration", R"({"event":"error","code":"configuration"})", "configuration",
       "模型设置不完整或与所选模型不一致，请重新保存视觉模型设置"},
      {"claude code failed", R"({"event":"error","code":"claude-code-failed"})", "claude-code-failed",
       "本机 Claude Code 调用失败"},
      {"claude code login", R"({"event":"error","code":"claude-code-login-required"})",
       "claude-code-login-required", "Claude 订阅未登录，请在终端运行 claude auth login"},
      {"claude code missing", R"({"event":"error","code":"claude-code-missing"})", "claude-code-missing",
       "未找到本机 claude 程序，请先安装 Claude Code"},
      {"subscription limit", R"({"event":"error","code":"subscription-limit"})", "subscription-limit",
       "Claude 订阅额度已用尽，请等额度恢复后重试"},
      {"underscores are another code", R"({"event":"error","code":"subscription_limit"})", "subscription_limit",
       "模型请求失败"},
      {"an unknown code keeps its text", R"({"event":"error","code":"rate-limited","detail":"slow down"})",
       "rate-limited", "模型请求失败（slow down）"},
      {"403 gets the proxy advice", R"({"event":"error","code":"model-unavailable","detail":"HTTP 403"})",
       "model-unavailable", "所选模型不可用（HTTP 403）" + kAdvice},
      {"403 inside a longer number", R"({"event":"error","detail":"id 14035"})", "model_error",
       "模型请求失败（id 14035）" + kAdvice},
      {"a number detail is left out", R"({"event":"error","code":"configuration","detail":403})", "configuration",
       "模型设置不完整或与所选模型不一致，请重新保存视觉模型设置"},
      {"a number code counts as none", R"({"event":"error","code":7,"detail":"x"})", "model_error",
       "模型请求失败（x）"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto e = error_from_event(parse(r.event));
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.message, r.message);
    // The worker's detail is already part of the message, so the separate details field stays
    // empty.
    EXPECT_FALSE(e.details);
  }
}

TEST(ProviderProtocol, TerminalEventNames) {
  for (const char* name :
       {"error", "status", "logged_in", "configured", "logged_out", "chat_result", "visual_result", "review_result"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_terminal_event(name));
  }
  // Near misses: the match is on the whole name, so a capital letter, a trailing space or the bare
  // word "result" does not end a request.
  for (const char* name : {"", "progress", "login_url", "Chat_result", "chat_result ", "result"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_terminal_event(name));
  }
}

TEST(ProviderProtocol, QuotaReadingsInBothForms) {
  struct Row {
    const char* label;
    const char* reply;
    // Empty when the reply has no usable reading. That differs from a reading whose two members
    // are both empty, which an object with only a null seven_day gives.
    std::optional<SubscriptionQuota> reading;
  };
  // In an object a missing or null member is left empty, but a member of a wrong type voids the
  // whole reading. An array needs exactly two entries, five_hour first, each a number or null.
  const Row rows[] = {
      {"object with both", R"({"subscription_quota":{"five_hour":0.5,"seven_day":12}})", SubscriptionQuota{0.5, 12.0}},
      {"object with five_hour only", R"({"subscription_quota":{"five_hour":3}})", SubscriptionQuota{3.0, {}}},
      {"null seven_day, no five_hour", R"({"subscription_quota":{"seven_day":null}})", SubscriptionQuota{}},
      {"other keys are ignored", R"({"subscription_quota":{"five_hour":1,"other":"x"}})", SubscriptionQuota{1.0, {}}},
      {"array of two numbers", R"({"subscription_quota":[0.25,0.75]})", SubscriptionQuota{0.25, 0.75}},
      {"array with a null", R"({"subscription_quota":[null,2]})", SubscriptionQuota{{}, 2.0}},
      {"array with a text", R"({"subscription_quota":["a",2]})", std::nullopt},
      {"array of one", R"({"subscription_quota":[1]})", std::nullopt},
      {"array of three", R"({"subscription_quota":[1,2,3]})", std::nullopt},
      {"empty array", R"({"subscription_quota":[]})", std::nullopt},
      {"a text", R"({"subscription_quota":"80%"})", std::nullopt},
      {"a number", R"({"subscription_quota":5})", std::nullopt},
      {"a boolean member", R"({"subscription_quota":{"five_hour":true}})", std::nullopt},
      {"null", R"({"subscription_quota":null})", std::nullopt},
      {"absent", R"({"event":"chat_result"})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(quota_of(parse(r.reply)), r.reading);
  }
}

TEST(ProviderProtocol, LinesAreCutAtNewlinesAndOverlongOnesDropped) {
  struct Row {
    const char* label;
    // The longest line accepted, its newline not counted: with a cap of 4, "1234\n" passes and
    // "12345\n" is dropped.
    std::size_t cap;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // "<overlong:HEAD>" for a dropped line that starts with HEAD
  };
  // A dropped line is still reported once, by its head, and the line after it is read normally.
  // The head is bounded separately from the cap: in the last row 200 a's leave room for 56 b's,
  // 256 characters in all.
  const Row rows[] = {
      {"two lines, one ended by CRLF", 64, {"a\nb\r\n"}, {"a", "b"}},
      {"a line across chunks", 64, {"ab", "c\nd", "\n"}, {"abc", "d"}},
      {"a CR inside a line stays", 64, {"a\rb\n"}, {"a\rb"}},
      {"an empty line", 64, {"\n"}, {""}},
      {"a last line without its newline", 64, {"a\nlast"}, {"a", "last"}},
      {"exactly the cap", 4, {"1234\n"}, {"1234"}},
      {"one past the cap, then a good line", 4, {"12345\nok\n"}, {"<overlong:12345>", "ok"}},
      {"past the cap across chunks", 4, {"123", "45", "6789\nok\n"}, {"<overlong:123456789>", "ok"}},
      {"an overlong tail at the end", 4, {"123456"}, {"<overlong:123456>"}},
      {"only the head of an overlong line is kept", 4, {std::string(300, 'h') + "\n"},
       {"<overlong:" + std::string(LineSplitter::kOverlongHead, 'h') + ">"}},
      {"the head grows across chunks up to its bound", 4, {std::string(200, 'a'), std::string(200, 'b') + "\n"},
       {"<overlong:" + std::string(200, 'a') + std::string(56, 'b') + ">"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    LineSplitter split(r.cap);
    std::vector<std::string> got;
    // Writes both kinds of line into one list of strings, so a single comparison checks their
    // order as well as their text.
    auto take = [&](LineSplitter::Line l) {
      got.push_back(l.overlong ? "<overlong:" + std::string(l.text) + ">" : std::string(l.text));
    };
    for (const auto& c : r.chunks) split.feed(c, take);
    // Hands over a last line that had no newline, such as "last" after "a\n". Input that ended
    // with a newline yields no extra empty line here.
    split.finish(take);
    EXPECT_EQ(got, r.lines);
  }
}

// The shape of a line, read without a tree, agrees with what the parser makes of it: its id and
// event name at the top level only (the last of a name), and every value counted.
TEST(ProviderProtocol, TheShapeOfALineIsFoundWithoutParsingIt) {
  struct Row {
    const char* label;
    std::string line;
    bool json;  // the scan takes it as JSON
    const char* id;     // nullptr: none found
    const char* event;  // nullptr: none found
    // Counts containers and scalars but not keys. In the first row that is the object and its
    // three members, 4; repeated names count each time. Rows that are not JSON hold 0, which is
    // never compared.
    std::size_t values;
  };
  // An id or event written with an escape is reported as not found, though the line is still
  // valid. When a name repeats, a later non-string hides an earlier string, so "event":"x"
  // followed by "event":7 gives none. Nesting is accepted to 127 levels and refused at 128.
  const Row rows[] = {
      {"a plain event", R"({"id":"a","event":"status","n":1})", true, "a", "status", 4},
      {"spaces and nesting", R"( { "event" : "progress" , "x" : {"id":"inner","event":"no"}, "id" : "b" } )", true,
       "b", "progress", 6},
      {"the last of a name counts", R"({"id":"a","id":"c","event":"x","event":7})", true, "c", nullptr, 5},
      {"an escaped id is not taken", R"({"id":"\u0061","event":"s\"t"})", true, nullptr, nullptr, 3},
      {"strings hold brackets and quotes", R"({"id":"d","t":"]}\"[{","a":[[],{},[1,-2.5e3,true,null]]})", true, "d",
       nullptr, 11},
      {"an array of zeros", "[0,0,0]", true, nullptr, nullptr, 4},
      {"not an object", R"("id")", true, nullptr, nullptr, 1},
      {"text after the value", R"({"id":"a"} x)", false, nullptr, nullptr, 0},
      {"an unclosed object", R"({"id":"a")", false, nullptr, nullptr, 0},
      {"a mismatched close", R"({"a":[1})", false, nullptr, nullptr, 0},
      {"a bare word", R"({"a":nope})", false, nullptr, nullptr, 0},
      {"a missing colon", R"({"a" 1})", false, nullptr, nullptr, 0},
      {"an unterminated string", R"({"a":"b)", false, nullptr, nullptr, 0},
      {"127 levels", std::string(127, '[') + std::string(127, ']'), true, nullptr, nullptr, 127},
      {"128 levels", std::string(128, '[') + std::string(128, ']'), false, nullptr, nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto shape = shape_of(r.line);
    // Has to stop the test on a mismatch, since the shape is dereferenced below. The error is read
    // only when there is no shape.
    ASSERT_EQ(shape.has_value(), r.json) << (shape ? "" : shape.error());
    // Holds the scan and the real parser to the same verdict on each row, the depth limit
    // included.
    EXPECT_EQ(json::parse_value(r.line).has_value(), r.json);
    if (!shape) continue;
    // True only if the first character that is not a space is the opening brace. For "[0,0,0]" the
    // brace is not found, so the positions differ and false is expected.
    EXPECT_EQ(shape->object, r.line.find_first_not_of(' ') == r.line.find('{'));
    // The null check comes first because a string_view must not be built from a null pointer.
    EXPECT_EQ(shape->id, r.id ? std::optional<std::string_view>(r.id) : std::nullopt);
    EXPECT_EQ(shape->event, r.event ? std::optional<std::string_view>(r.event) : std::nullopt);
    EXPECT_EQ(shape->values, r.values);
  }
}

}  // namespace
