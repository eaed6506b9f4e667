// Plan comments: adding and deleting them, and moving the open ones to a new plan version.
#include <gtest/gtest.h>

#include <thread>

#include "zo_test/plan_studio.hpp"
#include "zo_workflows/repair/comments.hpp"

namespace {

namespace fs = std::filesystem;

using zo_contracts::Project;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::ScriptFill;
using zo_contracts::memory::InteractionKind;
using zo_contracts::repair::CommentStatus;
using zo_contracts::repair::ShotComment;
using zo_test::workflows::PlanStudio;
namespace repair = zo_workflows::repair;
namespace plans = zo_workflows::plans;

// ASSERT_FALSE returns from this helper only, not from the calling test, so the caller goes on
// after a failure. The auto parameter lets it take results with different payload types.
void expect_error(const auto& result, const char* code, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

// The count is of whole strings, not bytes. With "好", which takes three bytes in UTF-8, 2000
// repeats are 2000 characters but 6000 bytes, so the length tests would catch a limit that counted
// bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An applied comment is given "r0", a run none of these tests create. If carrying settled it a
// second time, the changed run id would show in the comparison. The fixed time makes whole
// comments comparable.
ShotComment comment(std::string id, std::string beat, std::optional<std::uint32_t> slot,
                    CommentStatus status = CommentStatus::open) {
  ShotComment c;
  c.id = std::move(id);
  c.beat_id = std::move(beat);
  c.slot = slot;
  c.text = "太暗";
  c.created_at_ms = 5;
  c.status = status;
  if (status == CommentStatus::applied) c.applied_in = "r0";
  return c;
}

TEST(AddComment, StoresTrimmedOpenComments) {
  PlanStudio s;
  s.plan("r1");
  auto beat = repair::add_comment(s.editor(), s.project_id, "r1", "b2", std::nullopt, " \n整段太长\t");
  ASSERT_TRUE(beat) << beat.error().to_string();
  auto shot = repair::add_comment(s.editor(), s.project_id, "r1", "b1", 0, "换个角度");
  ASSERT_TRUE(shot) << shot.error().to_string();

  // The second call returns the plan's whole list, not just the new comment, with the earlier one
  // first.
  ASSERT_EQ(shot->comments.size(), 2u);
  const ShotComment& first = shot->comments[0];
  EXPECT_EQ(first.beat_id, "b2");
  EXPECT_EQ(first.slot, std::nullopt);
  EXPECT_EQ(first.text, "整段太长");
  EXPECT_EQ(first.status, CommentStatus::open);
  EXPECT_EQ(first.applied_in, std::nullopt);
  EXPECT_GT(first.created_at_ms, 0u);
  // Slot 0 is a real target and must stay distinct from no slot, which means the whole beat.
  EXPECT_EQ(shot->comments[1].slot, 0u);
  EXPECT_NE(first.id, shot->comments[1].id);
  // The raw file is checked because reading it back would hide the difference between null and a
  // missing key. An empty slot and applied_in are written as null, while an unset written_on is
  // left out.
  const std::string file = zo_test::read_text(s.folder("r1") / "comments.json");
  EXPECT_NE(file.find(R"("slot": null,)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("applied_in": null)"), std::string::npos) << file;
  EXPECT_EQ(file.find("written_on"), std::string::npos) << file;

  auto events = s.interactions();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, InteractionKind::comment_added);
  EXPECT_EQ(events[0].run_id, "r1");
  EXPECT_EQ(events[0].summary, "在 b2 整段上写了评论");
  EXPECT_EQ(events[1].summary, "在 b1 镜头位 0 上写了评论");
  // The event carries the id of the stored comment, which links the two, and a null slot for a
  // comment on the whole beat.
  EXPECT_EQ(zo_contracts::to_json(events[0].data).value(),
            R"({"beat_id":"b2","comment_id":")" + first.id + R"(","slot":null})");
}

TEST(AddComment, Refusals) {
  PlanStudio s;
  s.plan("r1");
  // Dropping the last beat leaves r2 with a fill for b1 only, so a comment on b2 has no target
  // there even though the beat is named without a slot.
  ScriptFill only_b1 = zo_test::workflows::two_beat_fill();
  only_b1.beats.pop_back();
  s.plan("r2", PlanStatus::draft, only_b1);
  s.plan("old", PlanStatus::superseded);
  s.plan("asks", PlanStatus::needs_answers);
  // This record has a confirmed status, which would otherwise allow comments, but no file paths.
  // The refusal therefore has to come from its old format and not from its status.
  s.change([](Project& p) {
    PlanRecord legacy;
    legacy.run_id = "legacy";
    legacy.status = PlanStatus::confirmed;
    p.plans.push_back(legacy);
  });

  // The "needs answers" row also passes an empty text and still expects the plan error, which
  // fixes the order: the plan's status is checked before the text. The blank row includes the
  // ideographic space U+3000, so trimming has to know more than ASCII whitespace.
  struct Row {
    const char* label;
    const char* run;
    const char* beat;
    std::optional<std::uint32_t> slot;
    std::string text;
    const char* code;
    const char* message;
  } rows[] = {
      {"blank", "r1", "b1", 0, " \n\u3000\t", "invalid_comment", "评论不能为空"},
      {"2001 characters", "r1", "b1", 0, repeat("好", 2001), "invalid_comment", "评论最多 2000 字"},
      {"slot not in the fill", "r1", "b1", 3, "太暗", "comment_target_missing", "这一段或这个镜头位不在方案里"},
      {"beat without slots", "r2", "b2", std::nullopt, "太暗", "comment_target_missing", "这一段或这个镜头位不在方案里"},
      {"superseded", "old", "b1", 0, "太暗", "plan_not_commentable", "只能评论待确认或已确认的方案"},
      {"needs answers", "asks", "b1", 0, "", "plan_not_commentable", "只能评论待确认或已确认的方案"},
      {"old format", "legacy", "b1", 0, "太暗", "plan_legacy", "旧格式的方案不能评论"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    expect_error(repair::add_comment(s.editor(), s.project_id, row.run, row.beat, row.slot, row.text), row.code,
                 row.message);
  }
  // The refused calls on r1 must leave no trace, neither a comments file nor a recorded
  // interaction.
  EXPECT_FALSE(fs::exists(s.folder("r1") / "comments.json"));
  EXPECT_TRUE(s.interactions().empty());

  // The input is 2003 characters long with its three spaces and is accepted, so the limit of 2000
  // applies to the trimmed text.
  auto longest = repair::add_comment(s.editor(), s.project_id, "r1", "b1", 0, "  " + repeat("好", 2000) + " ");
  ASSERT_TRUE(longest) << longest.error().to_string();
  EXPECT_EQ(longest->comments.at(0).text, repeat("好", 2000));
}

TEST(DeleteComment, RemovesOnlyOpenComments) {
  PlanStudio s;
  const PlanRecord r1 = s.plan("r1");
  // The comments are written directly instead of through add_comment, which allows fixed ids and
  // an applied one, and keeps the interaction list empty for the check at the end.
  ASSERT_TRUE(plans::write_comments(
      s.data(), s.project_id, r1,
      {comment("a", "b1", 0), comment("done", "b1", 0, CommentStatus::applied), comment("b", "b2", std::nullopt)}));
  auto deleted = repair::delete_comment(s.editor(), s.project_id, "r1", "a");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  ASSERT_EQ(deleted->comments.size(), 2u);
  EXPECT_EQ(deleted->comments[0].id, "done");
  EXPECT_EQ(deleted->comments[1].id, "b");
  // Deleting the same id twice is an error the second time, not a silent success.
  expect_error(repair::delete_comment(s.editor(), s.project_id, "r1", "a"), "comment_not_found", "评论不存在");
  expect_error(repair::delete_comment(s.editor(), s.project_id, "r1", "done"), "comment_applied",
               "这条评论已经用于修复，不能删除");
  // Both refused deletions must leave the two remaining comments in the file.
  EXPECT_EQ(plans::read_comments(s.data(), s.project_id, r1).size(), 2u);
  EXPECT_TRUE(s.interactions().empty());  // deleting records nothing
}

// Comments added to one plan by many callers at once: each read-change-write of the file is whole,
// so none is lost.
TEST(AddComment, ConcurrentAddsLoseNone) {
  PlanStudio s;
  const PlanRecord r1 = s.plan("r1");
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it. The studio is
  // captured by reference, which holds only because all threads are joined before it goes out of
  // scope.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(repair::add_comment(s.editor(), s.project_id, "r1", t % 2 ? "b1" : "b2", std::nullopt,
                                        std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  // Six threads with eight comments each must leave 48 in the file. A lost update would show as a
  // smaller count.
  EXPECT_EQ(plans::read_comments(s.data(), s.project_id, r1).size(), std::size_t{kThreads * kEach});
}

// A read, open comment is settled when no beat list is given, when its beat is in the list of
// refilled beats, or when the new fill lacks its target. Otherwise it is carried over open. With
// the list {"b2"}, "shot" on b1 slot 0 is carried, "beat" on b2 is settled as refilled, and "gone"
// is settled because b1 has no slot 5.
TEST(CarryComments, SettlesOrCarriesTheOpenComments) {
  struct Row {
    const char* label;
    std::optional<std::vector<std::string>> beats;
    bool fill_readable;
    std::vector<std::string> carried;  // open in the new version, in order
    std::vector<std::string> settled;  // applied in the new version's run, after the carried ones
  } rows[] = {
      {"no list: every open comment settled", std::nullopt, true, {}, {"shot", "beat", "gone"}},
      {"edited script refilled b2", std::vector<std::string>{"b2"}, true, {"shot"}, {"beat", "gone"}},
      {"refilled nothing", std::vector<std::string>{}, true, {"shot", "beat"}, {"gone"}},
      {"new fill unreadable", std::vector<std::string>{}, false, {}, {"shot", "beat", "gone"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlanStudio s;
    const PlanRecord earlier = s.plan("r1");
    PlanRecord fresh = s.plan("r2");
    // Only the fill path is spoiled. The script path stays good, so the comments file beside the
    // script can still be written. With no readable fill no target can be confirmed, so even an
    // empty beat list settles everything.
    if (!row.fill_readable) fresh.fill_path = "elsewhere/fill.json";
    // "late" was written after the run read the plan: it stays open in the earlier plan only.
    const std::vector<ShotComment> before = {comment("shot", "b1", 0), comment("done", "b1", 0, CommentStatus::applied),
                                             comment("beat", "b2", std::nullopt), comment("late", "b1", 0),
                                             comment("gone", "b1", 5)};
    ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, earlier, before));
    // The last argument lists the comments the run read. "done" is in it although already applied,
    // and must be neither copied nor marked again; "late" is missing from it and must not be
    // touched.
    auto carried =
        plans::carry_comments(s.data(), s.project_id, earlier, fresh, row.beats, {"shot", "done", "beat", "gone"});
    ASSERT_TRUE(carried) << carried.error().to_string();

    // The expected lists are built from the input: the earlier plan keeps every comment in its old
    // order, and the new plan gets the carried ones first, then the settled copies.
    std::vector<ShotComment> expect_earlier = before;
    std::vector<ShotComment> expect_fresh;
    for (const auto& id : row.carried)
      for (const auto& c : before)
        if (c.id == id) expect_fresh.push_back(c);
    for (const auto& id : row.settled)
      for (auto& c : expect_earlier)
        if (c.id == id) {
          c.status = CommentStatus::applied;
          c.applied_in = "r2";
          // Only the copy in the new version names the plan it was written on. The original is
          // marked applied in r2 but keeps written_on unset, so the copy is taken before that
          // field is filled.
          ShotComment copy = c;
          copy.written_on = "r1";
          expect_fresh.push_back(copy);
        }
    EXPECT_EQ(plans::read_comments(s.data(), s.project_id, earlier), expect_earlier);
    EXPECT_EQ(plans::read_comments(s.data(), s.project_id, fresh), expect_fresh);
  }
}

TEST(CarryComments, NothingOpenWritesNothing) {
  PlanStudio s;
  const PlanRecord earlier = s.plan("r1");
  const PlanRecord fresh = s.plan("r2");
  // Neither plan has a comments file yet, and carrying must still succeed.
  ASSERT_TRUE(plans::carry_comments(s.data(), s.project_id, earlier, fresh, std::nullopt, {}));
  ASSERT_TRUE(
      plans::write_comments(s.data(), s.project_id, earlier, {comment("done", "b1", 0, CommentStatus::applied)}));
  // An applied comment in the read list is not open, so there is still nothing to carry and no
  // file is made for r2.
  ASSERT_TRUE(plans::carry_comments(s.data(), s.project_id, earlier, fresh, std::nullopt, {"done"}));
  EXPECT_FALSE(fs::exists(s.folder("r2") / "comments.json"));

  // Open comments the run never read move nowhere.
  const std::vector<ShotComment> unread = {comment("done", "b1", 0, CommentStatus::applied), comment("late", "b1", 0)};
  ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, earlier, unread));
  ASSERT_TRUE(plans::carry_comments(s.data(), s.project_id, earlier, fresh, std::nullopt, {"done"}));
  EXPECT_FALSE(fs::exists(s.folder("r2") / "comments.json"));
  EXPECT_EQ(plans::read_comments(s.data(), s.project_id, earlier), unread);

  // A new version without siblings cannot take the settled copies. Fault: the earlier plan had
  // marked them applied already, so a failed write lost them; they stay open there.
  ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, earlier, {comment("open", "b1", 0)}));
  // With just a run id the record has no script path, so there is no place for its comments file.
  PlanRecord bare;
  bare.run_id = "r3";
  expect_error(plans::carry_comments(s.data(), s.project_id, earlier, bare, std::nullopt, {"open"}), "plan_legacy",
               "旧格式的方案不能评论");
  EXPECT_EQ(plans::read_comments(s.data(), s.project_id, earlier), std::vector{comment("open", "b1", 0)});
}

// A comment the run never read moves to the version that supersedes its plan, open, on what of its
// target the new fill still has; read and applied ones stay where carrying left them.
TEST(MoveUnreadComments, MovesOpenCommentsTheRunDidNotRead) {
  // A target shrinks only as far as it must. Slot 4 is not in b1, so that comment falls back to
  // the whole beat; b9 is not in the fill at all, so its comment loses both beat and slot and
  // lands on the whole plan.
  struct Row {
    const char* label;
    ShotComment written;
    std::string beat;  // where it lands in the new version; empty: the whole plan
    std::optional<std::uint32_t> slot;
  } rows[] = {
      {"slot still there", comment("late", "b1", 0), "b1", 0},
      {"beat comment", comment("late", "b2", std::nullopt), "b2", std::nullopt},
      {"slot gone: the whole beat", comment("late", "b1", 4), "b1", std::nullopt},
      {"beat gone: the whole plan", comment("late", "b9", 0), "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlanStudio s;
    const PlanRecord earlier = s.plan("r1");
    const PlanRecord fresh = s.plan("r2");
    // The new version already holds a comment of its own, which must survive and stay ahead of the
    // one moved in.
    const ShotComment own = comment("own", "b2", 0);
    ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, fresh, {own}));
    const std::vector<ShotComment> before = {comment("read", "b1", 0), comment("done", "b1", 0, CommentStatus::applied),
                                             row.written};
    ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, earlier, before));

    auto moved = plans::move_unread_comments(s.data(), s.project_id, earlier, fresh, {"read"});
    ASSERT_TRUE(moved) << moved.error().to_string();
    // Only the beat and slot may change in the move. The id, text, time and open status stay, and
    // written_on stays unset, unlike in a settled copy.
    ShotComment landed = row.written;
    landed.beat_id = row.beat;
    landed.slot = row.slot;
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_EQ((*moved)[0].before, row.written);
    EXPECT_EQ((*moved)[0].after, landed);
    EXPECT_EQ(plans::read_comments(s.data(), s.project_id, fresh), (std::vector<ShotComment>{own, landed}));
    // This is a move and not a copy: the unread comment leaves the earlier plan, while the read
    // and the applied ones stay there unchanged.
    EXPECT_EQ(plans::read_comments(s.data(), s.project_id, earlier), (std::vector<ShotComment>{before[0], before[1]}));
  }

  // Nothing unread: nothing written.
  PlanStudio s;
  const PlanRecord earlier = s.plan("r1");
  const PlanRecord fresh = s.plan("r2");
  // The one open comment was read by the run, so it is not this function's to move.
  ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, earlier, {comment("read", "b1", 0)}));
  auto none = plans::move_unread_comments(s.data(), s.project_id, earlier, fresh, {"read"});
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(s.folder("r2") / "comments.json"));
}

}  // namespace
