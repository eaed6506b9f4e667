#pragma once
// Test support: small skill folders written into a temp folder, and one-line texts of a load's
// outcome so that table rows can state what they expect.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zo_agent_runtime/skill.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_agent_runtime::testing {

namespace fs = std::filesystem;

// The keys every valid header needs, without phases.
inline constexpr const char* kIdentity = "id: demo\nversion: v1\ntier: core\nagent: planner\n";
inline constexpr const char* kPhase = "phases:\n  - name: plan\n    tools: [a, b]\n";

// A SKILL.md with these header lines and body.
inline std::string skill_md(std::string_view lines, std::string_view body = "body\n") {
  return fmt::format("---\n{}---\n{}", lines, body);
}

using zo_test::write_text;

// {tmp}/skills/{id}/{version}, filled with the given files (name relative to the version folder).
struct SkillDir {
  zo_test::TempDir tmp;
  fs::path root = tmp.path / "skills";
  fs::path dir;

  explicit SkillDir(const std::map<std::string, std::string>& files = {}, std::string_view id = "demo",
                    std::string_view version = "v1")
      : dir(root / id / version) {
    fs::create_directories(dir);
    for (const auto& [name, text] : files) write_text(dir / name, text);
  }
};

inline std::string error_text(const zo_contracts::ToolError& e) {
  return e.details ? fmt::format("{} {} [{}]", e.code, e.message, *e.details) : fmt::format("{} {}", e.code, e.message);
}

// `text` with every occurrence of the folder `dir` written "<dir>".
inline std::string with_dir_named(std::string text, const fs::path& dir) {
  const std::string d = dir.string();
  for (auto at = text.find(d); at != std::string::npos; at = text.find(d, at + 5)) text.replace(at, d.size(), "<dir>");
  return text;
}

// The loaded skill in one line (without its folder), or its error.
inline std::string summary(const zo_contracts::Result<skill::Skill>& r) {
  if (!r) return error_text(r.error());
  const skill::Skill& s = *r;
  std::string phases;
  for (const skill::Phase& p : s.phases) phases += fmt::format("{}:{};", p.name, fmt::join(p.tools, ","));
  std::string limits;
  for (const auto& [k, v] : s.limits) limits += fmt::format("{}={};", k, v);
  std::string fragments;
  for (const auto& [k, v] : s.fragments) fragments += fmt::format("{}={:?};", k, v);
  return fmt::format("{} {} {} {:?} phases={} limits={} fragments={} files={} body={:?}", s.id, s.version, s.tier,
                     s.agent, phases, limits, fragments, fmt::join(s.files, ","), s.body);
}

}  // namespace zo_agent_runtime::testing
