// Donors: which earlier understandings of the same source file are accepted, which one wins, and
// which stored replies may stand for the windows planned now.

#include <gtest/gtest.h>

#include <functional>

#include "visual_fixture.hpp"
#include "zo_understanding_agent/reuse.hpp"

namespace zo_understanding_agent_visual_test {
namespace {

using zo_contracts::MediaAsset;
using zo_contracts::analysis::TimeRange;
using zo_understanding_agent::reuse::DonorIndex;

std::string found(const std::optional<zo_contracts::visual::Donor>& d) {
  if (!d) return "none";
  return fmt::format("{}/{} windows={}", d->asset_id, d->run_id, d->windows.size());
}

TEST(Reuse, DonorAcceptedOrRefused) {
  struct Row {
    std::string label;
    std::function<void(Earlier&, MediaAsset&)> change;
    std::string expected;
    bool saves_itself = false;  // rows that compress files write them first
  };
  const std::string ok = "a1/r1 windows=2";
  for (const Row& r : std::vector<Row>{
           {"as written", [](Earlier&, MediaAsset&) {}, ok},
           {"reference for another source size", [](Earlier&, MediaAsset& a) { a.analyses[0].source->size = 99; },
            "none"},
           {"reference without source", [](Earlier&, MediaAsset& a) { a.analyses[0].source.reset(); }, "none"},
           {"document of another run", [](Earlier& e, MediaAsset&) { e.doc.run_id = "r2"; }, "none"},
           {"document of another asset", [](Earlier& e, MediaAsset&) { e.doc.asset_id = "a9"; }, "none"},
           {"document of another source", [](Earlier& e, MediaAsset&) { e.doc.source->modified_ms = 6; }, "none"},
           {"document of another tool", [](Earlier& e, MediaAsset&) { e.doc.tool = zo_contracts::analysis::AnalysisTool::temporal; },
            "none"},
           {"options unreadable", [](Earlier& e, MediaAsset&) { e.doc.parameters = *json::parse_value(R"({"interval_us": "x"})"); },
            "none"},
           {"stored interval of 0", [](Earlier& e, MediaAsset&) { e.doc.parameters.set("interval_us", 0); }, "none"},
           {"options past the frame-edge bound",
            [](Earlier& e, MediaAsset&) { e.doc.parameters.set("max_dimension", 100000); }, "none"},
           {"options past the span bound",
            [](Earlier& e, MediaAsset&) { e.doc.parameters.set("window_us", 90'000'000'000LL); }, "none"},
           {"a window reply missing",
            [](Earlier& e, MediaAsset&) { fs::remove(e.folder / "windows" / "window-000001" / "model-output.json"); },
            "none"},
           {"a window reply not JSON",
            [](Earlier& e, MediaAsset&) { write_text(e.folder / "windows" / "window-000001" / "model-output.json", "{"); },
            "none"},
           {"one context more than segments",
            [](Earlier& e, MediaAsset&) {
              e.contexts.push_back(e.contexts.back());
              e.contexts.back().window_id = "window-000002";
            },
            "none"},
           {"a segment without context", [](Earlier& e, MediaAsset&) { e.contexts.pop_back(); }, "none"},
           {"no segments",
            [](Earlier& e, MediaAsset&) {
              e.result().segments.clear();
              e.contexts.clear();
            },
            "none"},
           {"segment id that is no window id",
            [](Earlier& e, MediaAsset&) {
              write_text(e.folder / "windows" / "notes" / "model-output.json", "{}");
              e.result().segments[1].id = "notes";
              e.contexts[1].window_id = "notes";
            },
            "none"},
           {"context file outside the artifacts",
            [](Earlier& e, MediaAsset&) { e.result().context_reference = "config/paths.json"; }, "none"},
           {"context and replies kept compressed",
            [](Earlier& e, MediaAsset&) {
              e.save();
              keep_compressed(e.folder / "context.json");
              keep_compressed(e.folder / "windows" / "window-000000" / "model-output.json");
            },
            ok, true},
           {"result kept compressed",
            [](Earlier& e, MediaAsset&) {
              e.save();
              keep_compressed(e.folder / "result.json");
            },
            "none", true},
       }) {
    SCOPED_TRACE(r.label);
    DataRoot data;
    MediaAsset a1 = video_asset("a1");
    const std::string task = data.project("a", {});
    Earlier earlier(data, task, a1);
    a1.analyses = {earlier.reference()};
    r.change(earlier, a1);
    if (!r.saves_itself) earlier.save();
    data.set_assets(task, {a1});
    const std::string other = data.project("b", {video_asset("b1")});
    const DonorIndex index = DonorIndex::build(data.editor());
    auto donor = index.find(data.files(), other, video_asset("b1"));
    EXPECT_EQ(found(donor), r.expected);
    if (donor) {
      EXPECT_EQ(donor->task, task);
    }
  }
}

TEST(Reuse, WhichCandidateServes) {
  DataRoot data;
  MediaAsset a1 = video_asset("a1"), a2 = video_asset("a2");
  const std::string pa = data.project("a", {});
  Earlier first(data, pa, a1, "r1");
  a1.analyses = {first.reference()};
  data.set_assets(pa, {a1, a2});  // the same file imported twice, one copy understood
  const std::string pc = data.project("c", {});
  MediaAsset c1 = video_asset("c1");
  Earlier second(data, pc, c1, "r3", 3);
  c1.analyses = {second.reference()};
  data.set_assets(pc, {c1});
  // A name that differs is another source.
  const std::string pb = data.project("b", {video_asset("b1"), video_asset("b2", "other.mp4")});

  const auto t = fs::last_write_time(first.folder / "result.json");
  auto donor_of = [&](const std::string& project, const MediaAsset& asset) {
    return found(DonorIndex::build(data.editor()).find(data.files(), project, asset));
  };
  fs::last_write_time(second.folder / "result.json", t + std::chrono::seconds(5));
  EXPECT_EQ(donor_of(pb, video_asset("b1")), "c1/r3 windows=3");
  fs::last_write_time(second.folder / "result.json", t);
  EXPECT_EQ(donor_of(pb, video_asset("b1")), "c1/r3 windows=3") << "equal times: the later listed";
  fs::last_write_time(first.folder / "result.json", t + std::chrono::seconds(5));
  EXPECT_EQ(donor_of(pb, video_asset("b1")), "a1/r1 windows=2");
  EXPECT_EQ(donor_of(pb, video_asset("b2", "other.mp4")), "none");
  EXPECT_EQ(donor_of(pa, a2), "a1/r1 windows=2") << "the copy in the same project";
  ASSERT_TRUE(data.editor().remove_from_list(pc).has_value());
  fs::last_write_time(second.folder / "result.json", t + std::chrono::seconds(9));
  EXPECT_EQ(donor_of(pa, a1), "c1/r3 windows=3") << "a hidden project serves; the asset never serves itself";

  auto selection = zo_understanding_agent::reuse::donors_of_selection(
      DonorIndex::build(data.editor()), data.files(), pb, data.editor().load(pb)->assets, {"b2", "zz", "b1", "b1"});
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_EQ(selection.begin()->first, "b1");
}

TEST(Reuse, WindowsAndRepliesMatchExactly) {
  using zo_understanding_agent::reuse::response_for;
  using zo_understanding_agent::reuse::same_windows;
  DataRoot data;
  MediaAsset a1 = video_asset("a1", "clip.mp4", 3'000'000);
  const std::string pa = data.project("a", {});
  Earlier earlier(data, pa, a1, "r1", 3);
  a1.analyses = {earlier.reference()};
  data.set_assets(pa, {a1});
  auto read = zo_understanding_agent::reuse::read_donor(data.files(), pa, a1);
  ASSERT_TRUE(read.has_value());
  const zo_contracts::visual::Donor& donor = read->first;

  const std::vector<TimeRange> planned{{0, 1'000'000}, {1'000'000, 2'000'000}, {2'000'000, 3'000'000}};
  EXPECT_TRUE(same_windows(donor, planned));
  auto off = planned;
  off[2].end_us += 1;
  EXPECT_FALSE(same_windows(donor, off));
  auto more = planned;
  more.push_back({3'000'000, 4'000'000});
  EXPECT_FALSE(same_windows(donor, more));
  EXPECT_FALSE(same_windows(donor, {}));

  struct Row {
    std::string label;
    std::function<void(zo_contracts::visual::VisualContext&)> change;
    std::string expected;
  };
  for (const Row& r : std::vector<Row>{
           {"same window", [](auto&) {}, R"({"title":"reply 1"})"},
           {"frame 1 µs later", [](auto& c) { c.frames[0].sample.source_time_us += 1; }, "none"},
           {"frame renamed", [](auto& c) { c.frames[0].id = "frame-000009"; }, "none"},
           {"one frame more", [](auto& c) { c.frames.push_back(c.frames[0]); }, "none"},
           {"range end moved", [](auto& c) { c.range.end_us -= 1; }, "none"},
           {"unknown window", [](auto& c) { c.window_id = "window-000007"; }, "none"},
       }) {
    SCOPED_TRACE(r.label);
    auto context = earlier.contexts[1];
    r.change(context);
    const json::Value* reply = response_for(donor, context);
    EXPECT_EQ(reply ? *json::write_value(*reply) : "none", r.expected);
  }

  // A donor read from JSON carries no replies.
  auto remote = zo_contracts::visual::Donor::from_value(*json::parse_value(
      R"({"task": "t", "asset_id": "a", "run_id": "r", "options": {}, "parameters": null, "versions": {},
          "windows": {"window-000001": {"range": {"start_us": 1000000, "end_us": 2000000},
                                        "frames": [["frame-000001", 1040000]]}}})"));
  ASSERT_TRUE(remote.has_value()) << remote.error().to_string();
  EXPECT_EQ(response_for(*remote, earlier.contexts[1]), nullptr);
}

// The artifacts folder of the data root an earlier understanding lies in.
fs::path artifacts_of(const Earlier& e) { return e.folder.parent_path().parent_path().parent_path().parent_path(); }

// A donor's record naming files in a third project's folder, whoever wrote the record: no donor is
// read from them.
TEST(Reuse, FilesOfAThirdProjectGiveNoDonor) {
  struct Row {
    std::string label;
    // Where the earlier understanding of `a1`, recorded by project `task`, keeps its files.
    std::function<void(Earlier&, MediaAsset&, const std::string& third)> change;
  };
  for (const Row& r : std::vector<Row>{
           {"the result",
            [](Earlier&e, MediaAsset&a, const std::string&third) {
              const std::string moved = "data/artifacts/" + third + "/visual/a1/r1";
              const fs::path target = artifacts_of(e) / third / "visual" / "a1" / "r1";
              e.result().context_reference = moved + "/context.json";
              e.save();
              fs::create_directories(target.parent_path());
              fs::rename(e.folder, target);
              e.folder = target;
              a.analyses[0].result_path = moved + "/result.json";
            }},
           {"the context file",
            [](Earlier&e, MediaAsset&, const std::string&third) {
              write_record(artifacts_of(e) / third / "context.json", e.contexts);
              e.result().context_reference = "data/artifacts/" + third + "/context.json";
              e.save();
              fs::remove(e.folder / "context.json");
            }},
       }) {
    SCOPED_TRACE(r.label);
    DataRoot data;
    MediaAsset a1 = video_asset("a1");
    const std::string task = data.project("a", {});
    const std::string third = data.project("c", {});
    Earlier earlier(data, task, a1);
    a1.analyses = {earlier.reference()};
    r.change(earlier, a1, third);
    data.set_assets(task, {a1});
    const std::string other = data.project("b", {video_asset("b1")});
    const DonorIndex index = DonorIndex::build(data.editor());
    EXPECT_EQ(found(index.find(data.files(), other, video_asset("b1"))), "none");
  }
}

}  // namespace
}  // namespace zo_understanding_agent_visual_test
