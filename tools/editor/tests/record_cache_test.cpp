// Project records read as one parsed copy per revision, shared by concurrent readers.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_editor/record_cache.hpp"
#include "zo_test/large_project.hpp"

namespace {

using namespace zo_editor_test;
using zo_contracts::Project;
using zo_editor::project::RecordCache;

// A clock far enough ahead that every file written now has settled.
RecordCache::Options settled_clock(std::size_t max_bytes = std::size_t{256} << 20) {
  return {max_bytes, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); }};
}

// A new project of `assets` analysed assets; its id, empty when it could not be made.
std::string analysed_project(const zo_editor::project::Editor& editor, const std::string& name, int assets) {
  auto made = editor.create({name, hd()});
  EXPECT_TRUE(made) << made.error().to_string();
  if (!made) return {};
  auto grown = zo_editor::project::update_project(editor, made->id, [&](Project& p) -> zo_contracts::Result<void> {
    zo_test::add_analysed_assets(p, assets);
    return {};
  });
  EXPECT_TRUE(grown) << grown.error().to_string();
  return grown ? made->id : std::string();
}

// Ten readers at once of a large record, through a fresh cache and through the store: one parse,
// one shared copy, the record as written.
TEST(RecordCache, TenConcurrentReadsOfALargeRecordParseOnce) {
  DataRoot root;
  auto editor = root.editor();
  const std::string id = analysed_project(editor, "large", 10000);
  ASSERT_FALSE(id.empty());
  const auto path = *editor.task_path(id);
  ASSERT_GT(fs::file_size(path), std::uintmax_t{20} << 20);

  struct Case {
    const char* name;
    std::function<zo_contracts::Result<std::shared_ptr<const Project>>()> load;
    std::function<std::uint64_t()> parses;
  };
  RecordCache fresh(settled_clock());
  const Case cases[] = {
      {"cache", [&] { return fresh.load(path); }, [&] { return fresh.parses(); }},
      {"store", [&] { return editor.load_shared(id); }, [&] { return editor.records().parses(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = c.parses();
    std::vector<std::shared_ptr<const Project>> got(10);
    std::barrier start(10);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < got.size(); ++i)
      readers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = c.load();
        if (r) got[i] = *r;
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(c.parses() - before, 1u);
    for (const auto& p : got) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p.get(), got[0].get());
    }
    EXPECT_EQ(got[0]->assets.size(), 10000u);
  }
}

// Readers of a revision's text at once get one text, written once, the record's canonical JSON; a
// new revision gets its own; a kept text counts in the kept bytes.
TEST(RecordCache, ReadersOfARevisionShareOneText) {
  DataRoot root;
  auto editor = root.editor();
  const std::string id = analysed_project(editor, "texts", 2000);
  ASSERT_FALSE(id.empty());
  const auto path = *editor.task_path(id);
  RecordCache cache(settled_clock());

  std::vector<std::shared_ptr<const std::string>> got(10);
  std::barrier start(10);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < got.size(); ++i)
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      if (auto r = cache.text(path)) got[i] = *r;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(cache.texts(), 1u);
  for (const auto& t : got) {
    ASSERT_TRUE(t);
    EXPECT_EQ(t.get(), got[0].get());
  }
  auto loaded = cache.load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*got[0], zo_contracts::to_json(**loaded).value_or(""));
  EXPECT_EQ(cache.kept_bytes(), fs::file_size(path) + got[0]->size());

  ASSERT_TRUE(zo_editor::project::update_project(editor, id, [](Project& p) -> zo_contracts::Result<void> {
    p.name = "renamed";
    return {};
  }));
  auto again = cache.text(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.texts(), 2u);
  EXPECT_NE(**again, *got[0]);
  EXPECT_NE((*again)->find("renamed"), std::string::npos);
}

// Every read-change-write of a record reads it through the cache, and so starts from the record as
// it stands: a kept revision that another writer has since replaced is never the one changed.
TEST(RecordCache, ChangesStartFromTheRecordAsItStands) {
  DataRoot root;
  auto editor = root.editor();
  struct Case {
    const char* name;
    std::function<zo_contracts::Result<void>(const std::string& id, const Project& p)> change;
  };
  const Case cases[] = {
      {"update",
       [&](const std::string& id, const Project&) {
         return zo_editor::project::update_project(editor, id, [](Project& p) -> zo_contracts::Result<void> {
           p.name = "changed";
           return {};
         });
       }},
      {"rename",
       [&](const std::string& id, const Project&) -> zo_contracts::Result<void> {
         ZO_TRY(editor.rename(id, "changed"));
         return {};
       }},
      {"save timeline",
       [&](const std::string& id, const Project& p) -> zo_contracts::Result<void> {
         ZO_TRY(editor.save_timeline(id, p.timeline));
         return {};
       }},
      {"restore timeline",
       [&](const std::string& id, const Project& p) -> zo_contracts::Result<void> {
         ZO_TRY(editor.restore_timeline(id, p.timeline, std::nullopt));
         return {};
       }},
      {"remove asset",
       [&](const std::string& id, const Project& p) -> zo_contracts::Result<void> {
         ZO_TRY(editor.remove_asset(id, p.assets.front().id, p.timeline.version));
         return {};
       }},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(analysed_project(editor, c.name, 200));
    ASSERT_FALSE(ids.back().empty());
  }
  std::this_thread::sleep_for(zo_basics::settle_time + std::chrono::milliseconds(200));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto before = editor.load_shared(ids[i]);
    ASSERT_TRUE(before);
    // Another store (with a cache of its own) adds an asset after this one's revision was kept.
    auto other = root.editor();
    ASSERT_TRUE(zo_editor::project::update_project(other, ids[i], [](Project& p) -> zo_contracts::Result<void> {
      p.assets.push_back(p.assets.back());
      p.assets.back().id = "added-elsewhere";
      return {};
    }));
    auto changed = cases[i].change(ids[i], **before);
    ASSERT_TRUE(changed) << changed.error().to_string();
    auto after = other.load(ids[i]);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, **before);
    EXPECT_TRUE(std::ranges::any_of(after->assets, [](const auto& a) { return a.id == "added-elsewhere"; }));
  }
}

// A new revision of a record is read again; a revision not yet settled is never kept; the kept
// revisions stay within the byte bound; a missing record is not_found.
TEST(RecordCache, RevisionsAreReadAgainAndKeptWithinTheBound) {
  DataRoot root;
  auto editor = root.editor();
  auto a = editor.create({"a", hd()});
  auto b = editor.create({"b", hd()});
  ASSERT_TRUE(a && b);
  const auto pa = *editor.task_path(a->id);
  const auto pb = *editor.task_path(b->id);

  RecordCache settled(settled_clock());
  ASSERT_TRUE(settled.load(pa));
  ASSERT_TRUE(editor.rename(a->id, "renamed"));
  auto again = settled.load(pa);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->name, "renamed");
  EXPECT_EQ(settled.parses(), 2u);

  RecordCache unsettled;  // the real clock: just written, so not kept
  ASSERT_TRUE(unsettled.load(pb));
  ASSERT_TRUE(unsettled.load(pb));
  EXPECT_EQ(unsettled.parses(), 2u);
  EXPECT_EQ(unsettled.kept_bytes(), 0u);

  const std::size_t one = static_cast<std::size_t>(std::max(fs::file_size(pa), fs::file_size(pb)));
  RecordCache small(settled_clock(one));
  ASSERT_TRUE(small.load(pa));
  ASSERT_TRUE(small.load(pb));
  EXPECT_LE(small.kept_bytes(), one);
  ASSERT_TRUE(small.load(pb));
  EXPECT_EQ(small.parses(), 2u);  // the latest read is the one kept

  auto missing = settled.load(root.tasks() / "nothing" / "project.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "记录不存在");
}

}  // namespace
