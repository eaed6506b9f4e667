#pragma once
// A small second-generation planning run for the planner tests: a planning skill built in memory
// (loop fragments, phases, the limits "turns_max" and "script_refusals"), the run records, a
// catalog of two videos and a photo, a scripted search (queued hits per need, every search and
// progress label recorded) and the Planner over all of it.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_fixture.hpp"
#include "zo_creative_agent/second/planner.hpp"

namespace zo_creative_agent::testing {

using zo_search::index::SearchHit;

// The planning skill with every fragment a run checks at its start, the tools of both phases and
// both limits; tests add or drop fragments and limits on `options.skill` as they need.
inline zo_agent_runtime::skill::Skill planner_skill() {
  zo_agent_runtime::skill::Skill s;
  s.id = "creative-planning";
  s.version = "v2";
  s.tier = "core";
  s.agent = "planner";
  s.phases = {{"script",
               {"get_overview@v2", "list_scene_groups", "get_story_guide", "list_styles@v2", "ask_user",
                "submit_script@v2", "search_media", "get_window"}},
              {"fill",
               {"get_overview@v2", "list_scene_groups", "get_story_guide", "revise_beats@v2", "search_media",
                "get_window", "submit_fill@v2", "ask_user"}}};
  s.limits = {{"turns_max", 40}, {"script_refusals", 3}};
  s.fragments = {{"loop.idle_nudge", "请调用 {next}"},
                 {"loop.idle_give_up", "模型一直不调用工具"},
                 {"loop.bad_arguments", "参数不是合法的 JSON"},
                 {"loop.not_offered_before_script", "先提交脚本，才能用 {name}"},
                 {"loop.not_offered_after_script", "脚本已经通过，不能再用 {name}"},
                 {"loop.gave_up_refused", "提交被拒绝的次数太多"},
                 {"loop.gave_up_turns", "回合用完了"},
                 {"loop.refusals", "{what}\n- {reasons}"},
                 {"opening.fixed_candidates", "\n候选镜头：{candidates}"},
                 {"tools.get_overview@v2", "素材总览"},
                 {"tools.list_scene_groups", "场景组"},
                 {"tools.get_story_guide", "故事指南"},
                 {"tools.list_styles@v2", "剪辑风格"},
                 {"tools.ask_user", "问用户"},
                 {"tools.submit_script@v2", "提交脚本"},
                 {"tools.revise_beats@v2", "改写段落"},
                 {"tools.search_media", "搜索素材"},
                 {"tools.get_window", "看一个窗口"},
                 {"tools.submit_fill@v2", "提交镜头"}};
  return s;
}

// A search hit of (asset, window), optionally naming the matched claim.
inline SearchHit hit(std::string asset_id, std::string window_id, std::optional<std::uint64_t> claim = std::nullopt) {
  SearchHit h;
  h.window.asset_id = std::move(asset_id);
  h.window.window_id = std::move(window_id);
  h.score = 1;
  h.matched_claim_index = claim;
  return h;
}

struct PlannerFixture : RunFixture {
  // Queued answers per need text: each search takes the front one; a need without a queued
  // answer finds nothing.
  std::map<std::string, std::deque<zo_contracts::Result<std::vector<SearchHit>>>, std::less<>> answers;
  std::vector<std::string> searched;  // need texts, in the order searched
  std::vector<std::optional<zo_contracts::MediaKind>> kinds;  // the kind of each search
  std::vector<std::string> labels;                            // progress labels, in order

  PlannerFixture(const PlannerFixture&) = delete;  // its callbacks point at this fixture
  PlannerFixture& operator=(const PlannerFixture&) = delete;

  PlannerFixture() {
    catalog = tc::catalog({tc::asset("a1", {tc::win("w1", 0, 4'000'000), tc::win("w2", 4'000'000, 10'000'000)}),
                           tc::asset("a2", {tc::win("w1", 0, 6'000'000)}), tc::photo("p1")});
    options.max_turns = 12;
    options.skill = planner_skill();
    options.second_generation = true;
  }

  // Every search of `need` answers these hits (the next searches of it find nothing).
  void answer(std::string need, std::vector<SearchHit> hits) {
    answers[std::move(need)].push_back(zo_contracts::Result<std::vector<SearchHit>>(std::move(hits)));
  }
  void fail(std::string need, zo_contracts::ToolError error) {
    answers[std::move(need)].push_back(std::unexpected(std::move(error)));
  }

  ToolContext context() {
    ToolContext c = RunFixture::context();
    c.search = [this](std::string_view need,
                      std::optional<zo_contracts::MediaKind> kind) -> zo_contracts::Result<zo_search::SearchResult> {
      searched.emplace_back(need);
      kinds.push_back(kind);
      auto it = answers.find(need);
      if (it == answers.end() || it->second.empty()) return zo_search::SearchResult{};
      auto next = std::move(it->second.front());
      it->second.pop_front();
      if (!next) return std::unexpected(std::move(next.error()));
      return zo_search::SearchResult{{}, std::move(*next)};
    };
    c.progress = [this](std::string_view label) { labels.emplace_back(label); };
    return c;
  }

  // The Planner over this fixture's records; the fixture must outlive it.
  second::Planner planner() { return second::Planner(input, context(), options); }
};

}  // namespace zo_creative_agent::testing
