/*
 * Checks how the bodies of the background music requests are read, from objects and from arrays,
 * and when an optional text counts as given. The import table compares whole records or exact
 * error messages. The restore test first writes a timeline to get valid input, then wraps that
 * text in a request.
 */
#include <gtest/gtest.h>

#include "zo_contracts/bgm/requests.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::bgm;

// The bodies are only read; compare what was read.
TEST(ImportBgmRequest, Reading) {
  // A row with want expects an equal record, and a row without it expects exactly the message in
  // error. Optional texts may be null or missing, but stage must be a boolean, so null is refused
  // there.
  struct Row {
    const char* input;
    std::optional<ImportBgmRequest> want;
    std::string error = {};
  } rows[] = {
      {"{}", ImportBgmRequest{}},
      {"[]", ImportBgmRequest{}},
      {R"({"link":null,"path":"/m/a.mp3"})", ImportBgmRequest{std::nullopt, "/m/a.mp3", {}, {}, false}},
      {R"(["https://v.douyin.com/x",""])", ImportBgmRequest{"https://v.douyin.com/x", "", {}, {}, false}},
      {R"([null,null,null,"/l.srt",true])", ImportBgmRequest{{}, {}, {}, "/l.srt", true}},
      {R"({"stage":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"stage":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"link":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct ImportBgmRequest"},
      {R"({"path":"a","path":"b"})", std::nullopt, "duplicate field `path`"},
      {R"([null,null,null,null,false,1])", std::nullopt, "trailing characters"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto got = json::parse<ImportBgmRequest>(r.input);
    if (r.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }
}

TEST(LyricsRequest, Reading) {
  auto r = json::parse<LyricsRequest>(R"(["", ""])");
  ASSERT_TRUE(r);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*r, (LyricsRequest{"", ""}));
  EXPECT_EQ(*json::parse<LyricsRequest>("{}"), LyricsRequest{});
  auto dup = json::parse<LyricsRequest>(R"({"path":"a","path":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `path`");
}

TEST(RestoreTimelineRequest, Reading) {
  Timeline tl;
  tl.project_id = "p1";
  tl.version = 3;
  tl.bgm = BgmClip{"s1", 0, 5'000'000, -12, 500'000, 500'000};
  // The dereference needs the write to succeed, so the gain set above must be finite.
  const std::string timeline = *json::write(tl);
  auto t = json::parse<Timeline>(timeline);
  ASSERT_TRUE(t) << t.error().text();
  // The request has two elements, but bgm may be left off the end of the array. With no elements
  // at all, the required timeline is missing and the error reports length 0.
  auto only = json::parse<RestoreTimelineRequest>(std::string("[") + timeline + "]");
  ASSERT_TRUE(only) << only.error().text();
  EXPECT_EQ(only->timeline, *t);
  EXPECT_FALSE(only->bgm);
  auto empty = json::parse<RestoreTimelineRequest>("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "invalid length 0, expected struct RestoreTimelineRequest with 2 elements");
  auto missing = json::parse<RestoreTimelineRequest>(R"({"bgm":null})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `timeline`");
}

TEST(GivenText, PresentAndNotBlank) {
  EXPECT_FALSE(is_given(std::nullopt));
  EXPECT_FALSE(is_given(std::string("")));
  EXPECT_FALSE(is_given(std::string("   ")));
  // The ideographic space U+3000 counts as blank too, so a check for ASCII spaces alone would fail
  // here.
  EXPECT_FALSE(is_given(std::string("\u3000\t\n")));
  EXPECT_TRUE(is_given(std::string(" x ")));
}

}  // namespace
