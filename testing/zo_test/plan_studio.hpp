#pragma once
// A project with one understood video and plans whose files lie in "plans/<run>" of its artifacts:
// a two-beat script and a fill of two candidates per beat that pass the fill check against the
// video's catalog.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zo_contracts/creative/plan.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_test/understood_assets.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_test::workflows {

namespace cr = zo_contracts::creative;

inline cr::BeatCandidate candidate(std::string id, std::string window_id, std::int64_t in_us, std::int64_t out_us) {
  cr::BeatCandidate c;
  c.id = std::move(id);
  c.asset_id = "a1";
  c.window_id = std::move(window_id);
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  c.reason = "画面合适";
  return c;
}

inline cr::ScriptBeat script_beat(std::string id, std::string window_id) {
  cr::ScriptBeat b;
  b.id = std::move(id);
  b.role = "开场";
  b.purpose = "交代地点";
  b.visual_needs = {"海边全景"};
  b.target_duration_us = 2'000'000;
  b.order_basis = "时间顺序";
  b.feasibility = {{"a1", std::move(window_id)}};
  return b;
}

// Beats b1 (window w1) and b2 (window w2).
inline cr::CreativeScript two_beat_script() {
  cr::CreativeScript s;
  s.title = "海边一日";
  s.theme = "放松";
  s.intent_assessment = "记录旅行";
  s.recommendation = "按时间线剪";
  s.beats = {script_beat("b1", "w1"), script_beat("b2", "w2")};
  return s;
}

// b1 slot 0: c1 (recommended), c2; b2 slot 0: c3 (recommended), c4.
inline cr::ScriptFill two_beat_fill() {
  cr::BeatFill one;
  one.beat_id = "b1";
  one.candidates = {candidate("c1", "w1", 0, 2'000'000), candidate("c2", "w1", 2'000'000, 4'000'000)};
  one.recommended = "c1";
  cr::BeatFill two;
  two.beat_id = "b2";
  two.candidates = {candidate("c3", "w2", 5'000'000, 7'000'000), candidate("c4", "w2", 7'000'000, 9'000'000)};
  two.recommended = "c3";
  return {{one, two}};
}

// Ten seconds of 160x120 at 10 frames per second: a test pattern for 5 s, then black; its
// creation time tag says 2026-05-01 08:30:00.
inline void make_plan_video(const fs::path& target) {
  fs::create_directories(target.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=5", "-f", "lavfi", "-i",
          "color=c=black:size=160x120:rate=10:duration=5", "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0",
          "-pix_fmt", "yuv420p", "-c:v", "libx264", "-metadata", "creation_time=2026-05-01T08:30:00Z",
          target.string()});
}

// What the video "a1" is on disk: a few stand-in bytes, or a real video made by make_plan_video.
enum class Footage { stub, video };

// A studio whose plans keep their files in "plans/<run>" of the project's artifacts.
struct PlanFolderStudio : Studio {
  zo_workflows::DataRoot data() const {
    auto r = zo_workflows::DataRoot::open(root);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return *r;
  }
  std::string ref(const std::string& run, const std::string& name) const {
    return "data/artifacts/" + project_id + "/plans/" + run + "/" + name;
  }
  fs::path folder(const std::string& run) const { return artifacts() / "plans" / run; }
};

struct PlanStudio : PlanFolderStudio {
  zo_contracts::MediaAsset video;  // "a1": 10 s, windows w1 [0, 5 s) and w2 [5 s, 10 s), run "v1"

  explicit PlanStudio(Footage footage = Footage::stub) {
    fs::path source;
    if (footage == Footage::video) make_plan_video(source = media / "a1.mp4");
    video = add_asset(*this, "a1", zo_contracts::MediaKind::video, 10'000'000, source);
    zo_contracts::visual::VisualResult result;
    result.segments = {segment("w1", 0, 5'000'000), segment("w2", 5'000'000, 10'000'000)};
    understand(*this, video, "v1", result);
  }


  // A plan record of `run` with the two-beat script and fill written, added to the project.
  cr::PlanRecord plan(const std::string& run, cr::PlanStatus status = cr::PlanStatus::draft,
                      const cr::ScriptFill& fill = two_beat_fill()) const {
    cr::PlanRecord r;
    r.run_id = run;
    r.status = status;
    r.script_path = ref(run, "script.json");
    r.fill_path = ref(run, "fill.json");
    EXPECT_TRUE(zo_workflows::plans::write_script(root / *r.script_path, two_beat_script()));
    EXPECT_TRUE(zo_workflows::plans::write_fill(root / *r.fill_path, fill));
    change([&](zo_contracts::Project& p) { p.plans.push_back(r); });
    return r;
  }

  void change(const std::function<void(zo_contracts::Project&)>& f) const {
    auto done = zo_workflows::update_project(editor(), project_id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
      f(p);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }

  cr::ScriptFill fill_on_disk(const std::string& run) const {
    auto fill = zo_workflows::plans::read_fill(data(), project_id, ref(run, "fill.json"));
    EXPECT_TRUE(fill.has_value()) << fill.error().to_string();
    return fill ? *fill : cr::ScriptFill{};
  }

  std::vector<zo_contracts::memory::InteractionEvent> interactions() const {
    auto log = zo_memory::Interactions::open(root, project_id);
    EXPECT_TRUE(log.has_value()) << log.error().to_string();
    return log ? log->read() : std::vector<zo_contracts::memory::InteractionEvent>{};
  }
};

}  // namespace zo_test::workflows
