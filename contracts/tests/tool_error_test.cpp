#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace {
using namespace zo_contracts;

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

  auto bad = from_json<ToolError>(R"({"code":"a","message":"b","details":5,"x":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_json");
  EXPECT_EQ(bad.error().message, "JSON 数据无效");
  EXPECT_EQ(bad.error().details, "invalid type: integer `5`, expected a string at line 1 column 37");
}

TEST(ToolError, JsonForms) {
  struct Case {
    const char* text;
    const char* compact;  // written back, or the error text
  };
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
    ZO_TRY(step(ok));
    return {};
  };
  EXPECT_TRUE(both(true));
  EXPECT_EQ(both(false).error().code, "step");
}

}  // namespace
