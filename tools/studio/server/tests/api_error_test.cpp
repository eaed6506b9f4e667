/*
 * Checks how a ToolError becomes an HTTP answer: its code alone picks the status, and code,
 * message and details make up the JSON body, with no server running.
 */
#include <gtest/gtest.h>

#include "zo_studio/api_error.hpp"

using zo_contracts::ToolError;
using zo_studio::ApiError;

// Codes match whole and case-sensitively: "IO_ERROR" and "io_error " with its trailing space both
// get 400, as the empty code does.
TEST(ApiError, StatusByExactCode) {
  struct Row {
    const char* code;
    unsigned status;
  } rows[] = {
      {"io_error", 500},
      {"storage_error", 500},
      {"tool_unavailable", 500},
      {"not_found", 404},
      {"source_missing", 404},
      {"plan_not_found", 404},
      {"asset_not_found", 404},
      {"comment_not_found", 404},
      {"plan_stale", 409},
      {"plan_legacy", 409},
      {"plan_in_use", 409},
      {"project_busy", 409},
      {"plan_not_draft", 409},
      {"comment_applied", 409},
      {"version_conflict", 409},
      {"plan_not_current", 409},
      {"run_not_stoppable", 409},
      {"plan_not_restorable", 409},
      {"plan_not_commentable", 409},
      {"internal_error", 400},
      {"invalid_request", 400},
      {"IO_ERROR", 400},
      {"io_error ", 400},
      {"", 400},
      {"unauthorized", 400},
      {"server_stopping", 503},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // Asked directly and through a built response, so the two paths cannot drift apart.
    EXPECT_EQ(zo_studio::status_for(r.code), r.status);
    EXPECT_EQ(ApiError(ToolError(r.code, "m")).into_response().status, r.status);
  }
}

TEST(ApiError, BodyAlwaysHasThreeKeysAndKeepsNonAscii) {
  auto r = ApiError(ToolError("not_found", "记录不存在")).into_response();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"code":"not_found","message":"记录不存在","details":null})");
  // Stops the test here on a missing header, since the next check dereferences the pointer.
  ASSERT_NE(r.find_header("content-type"), nullptr);
  EXPECT_EQ(*r.find_header("content-type"), "application/json");
  EXPECT_EQ(r.headers.size(), 1u);

  // The second details replace the first, and their quotes come out escaped.
  auto twice = ToolError("io_error", "文件读取或写入失败").with_details("first").with_details("second \"x\"");
  EXPECT_EQ(ApiError(twice).into_response().body,
            R"({"code":"io_error","message":"文件读取或写入失败","details":"second \"x\""})");
}

TEST(ApiError, InvalidUtf8DetailsStillGiveAJsonBody) {
  auto r = ApiError(ToolError("io_error", "文件读取或写入失败").with_details(std::string("bad \xff byte")))
               .into_response();
  EXPECT_EQ(r.status, 500u);
  // The byte 0xFF, never valid in UTF-8, becomes U+FFFD, encoded EF BF BD.
  EXPECT_EQ(r.body, "{\"code\":\"io_error\",\"message\":\"文件读取或写入失败\",\"details\":\"bad \xEF\xBF\xBD byte\"}");
}
