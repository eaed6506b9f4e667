// Every resource file a run reads names itself when it is missing or not what it must be, and a
// FIFO where the file belongs is refused at once, never waited on.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zo_basics/speed_config.hpp"
#include "zo_creative_agent/prompts.hpp"
#include "zo_creative_agent/schemas.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_observability/files.hpp"
#include "zo_person/engine.hpp"
#include "zo_test/fifo.hpp"
#include "zo_test/files.hpp"
#include "zo_test/layout.hpp"
#include "zo_test/planning_resources.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_workflows/cloud/scope.hpp"
#include "zo_workflows/review_model/model_review.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::ToolError;

// A resources folder (also the data root) holding every file the readers below take.
void write_resources(const fs::path& root) {
  // The intact starting point that each case then damages in one place. An empty object is a valid
  // analysis or speed file, and a manifest may list no models, but paths.json must have its
  // entries: "{}" is one of the damaged forms below.
  zo_test::planning::write_planning_resources(root);
  zo_test::write_text(root / "config" / "paths.json",
                      R"({"tasks":"data/tasks","artifacts":"data/artifacts","inbox":"data/inbox","runs":"data/runs"})");
  zo_test::write_text(root / "config" / "analysis.json", "{}");
  zo_test::write_text(root / "config" / "speed.json", "{}");
  zo_test::write_text(root / "prompts" / "review" / "cuts.md", "<!-- version: cuts-1 -->\n看每一刀。\n");
  zo_test::write_text(root / "models" / "manifest.json", R"({"models":[]})");
}

// Reduces results of different types to their error, so that one table can hold all the readers.
// The value is thrown away, and the error is copied out because the result is usually a temporary.
template <class R>
std::optional<ToolError> error_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A file's replacement: none (the file is removed), bytes not of its form or a FIFO, and the error
// code the reader then gives (none: it reads without the file).
struct Variant {
  const char* label;
  std::optional<std::string> bytes;
  const char* code;
  // When this is set, `bytes` is not looked at: the FIFO takes the file's place instead of new
  // content or a removal.
  bool fifo = false;
  const char* says = nullptr;  // what the details say besides the file's name
};

// A FIFO in the file's place: refused with the reader's error for a file it cannot read, which
// says why when the reader names the reason.
Variant fifo(const char* code, const char* says = "a FIFO, not a regular file") {
  // Pass a null code where the reader goes on without the file, and null `says` where its error
  // names the file but gives no reason. The values are matched to Variant's fields by position, so
  // a new field there has to go at the end.
  return {"a FIFO where the file belongs", std::nullopt, code, true, says};
}

struct Row {
  const char* label;
  std::string file;   // under the root
  std::string named;  // what the error's details must name, under the root (the file when empty)
  // Gets a fresh root in which the damage is already done, and may write more files of its own
  // before it reads, as the face model row does.
  std::function<std::optional<ToolError>(const fs::path&)> read;
  std::vector<Variant> variants;
  // False where the fixture isn't enough for a full read. The damaged forms are still tested, but
  // an error from a later step must not be taken for one from the file.
  bool reads_when_whole = true;  // the intact fixture reads without error (checked)
};

// The bytes 0xff and 0xfe never occur in UTF-8, so this text fails to decode, and the string below
// is neither UTF-8 nor JSON.
const std::string kNotUtf8 = "\xff\xfe\x80 not text";
const std::string kNotJson = "\xff\xfe{ not json";

TEST(ResourceFiles, EachUnreadableResourceFileNamesItself) {
  namespace agent = zo_creative_agent;
  const std::vector<Row> rows = {
      {"the tool schema", "contracts/schema.json", "",
       [](const fs::path& root) { return error_of(agent::tool_schema(root, "CreativeScript")); },
       {{"missing", std::nullopt, "io_error"},
        {"not JSON", kNotJson, "invalid_json"},
        {"empty", "{}", "schema_missing"},
        fifo("io_error")}},
      {"the system prompt", "prompts/creative/system.md", "",
       [](const fs::path& root) { return error_of(agent::load_system_prompt(root, false)); },
       {{"missing", std::nullopt, "prompt_missing"},
        {"not UTF-8", kNotUtf8, "prompt_missing"},
        {"no version line", "计划\n", "prompt_invalid"},
        fifo("prompt_missing")}},
      {"a kind prompt", "prompts/creative/kinds/travel.md", "",
       [](const fs::path& root) {
         // Reads the prompt directly from the prompts folder. The row for a file the skill lists
         // covers the same kind when it comes from a planning skill.
         return error_of(agent::load_kind_prompt(root, zo_contracts::creative::StoryKind::travel));
       },
       {{"missing", std::nullopt, "prompt_missing"}, {"not UTF-8", kNotUtf8, "prompt_missing"}, fifo("prompt_missing")}},
      {"the planning skill", "skills/creative-planning/v2/SKILL.md", "",
       [](const fs::path& root) { return error_of(agent::load_planning_skill(root)); },
       {{"not UTF-8", kNotUtf8, "skill_missing"}, {"no header", "just text\n", "skill_invalid"}, fifo("skill_missing")}},
      {"a missing skill names the folders it looked in", "skills/creative-planning/v2/SKILL.md",
       "skills/creative-planning/v2", [](const fs::path& root) { return error_of(agent::load_planning_skill(root)); },
       {{"missing", std::nullopt, "skill_missing"}}},
      {"a skill fragment file", "skills/creative-planning/v2/loop.md", "",
       [](const fs::path& root) { return error_of(agent::load_planning_skill(root)); },
       {{"missing", std::nullopt, "skill_invalid"},
        {"not UTF-8", kNotUtf8, "skill_invalid"},
        {"an unclosed fragment", "### hurry\n```text\n快\n", "skill_invalid"},
        fifo("skill_invalid")}},
      {"a file the skill lists", "skills/creative-planning/v2/kinds/travel.md", "",
       [](const fs::path& root) -> std::optional<ToolError> {
         // Two steps that can fail with different codes. Loading the skill checks that its listed
         // files are there, so a missing file or a FIFO gives "skill_invalid". The content is read
         // in the second step, so bytes that aren't UTF-8 pass the load and give "prompt_missing".
         auto skill = agent::load_planning_skill(root);
         if (!skill) return skill.error();
         return error_of(agent::load_skill_kind_prompt(*skill, zo_contracts::creative::StoryKind::travel));
       },
       // Listed files are judged by their names when the skill loads, as a missing one is.
       {{"missing", std::nullopt, "skill_invalid"}, {"not UTF-8", kNotUtf8, "prompt_missing"}, fifo("skill_invalid", nullptr)}},
      {"a review prompt", "prompts/review/cuts.md", "",
       [](const fs::path& root) { return error_of(zo_workflows::review_model::load_prompt(root, "cuts.md")); },
       {{"missing", std::nullopt, "prompt_missing"},
        {"not UTF-8", kNotUtf8, "prompt_missing"},
        {"no version line", "看每一刀。\n", "prompt_invalid"},
        fifo("prompt_missing")}},
      {"the analysis parameters", "config/analysis.json", "",
       [](const fs::path& root) { return error_of(zo_understanding_agent::analysis::LocalParams(root).analysis()); },
       // None but a regular file is taken as none at all: the defaults hold.
       {{"not JSON", kNotJson, "invalid_json"}, {"not the parameters", "[1]", "invalid_json"}, fifo(nullptr)}},
      {"the speed settings", "config/speed.json", "",
       [](const fs::path& root) { return error_of(zo_basics::speed_config(root)); },
       {{"not JSON", kNotJson, "invalid_config"},
        {"not the settings", R"({"fill_min":"x"})", "invalid_config"},
        {"a range that is not one", R"({"fill_min": 5})", "invalid_config"},
        fifo("invalid_config")}},
      {"the data paths, for the media files", "config/paths.json", "",
       [](const fs::path& root) { return error_of(zo_media::files::MediaFiles::open(root)); },
       {{"missing", std::nullopt, "io_error"},
        {"not JSON", kNotJson, "invalid_json"},
        {"not the paths", "{}", "invalid_json"},
        fifo("io_error")}},
      {"the data paths, for the editor", "config/paths.json", "",
       [](const fs::path& root) { return error_of(zo_editor::project::Editor::make(root)); },
       {{"missing", std::nullopt, "io_error"},
        {"not JSON", kNotJson, "invalid_json"},
        {"not the paths", "{}", "invalid_json"},
        fifo("io_error")}},
      {"the data paths, for the run files", "config/paths.json", "",
       [](const fs::path& root) { return error_of(zo_observability::files::RunFiles::open(root)); },
       {{"missing", std::nullopt, "io_error"},
        {"not JSON", kNotJson, "invalid_json"},
        {"not the paths", "{}", "invalid_json"},
        fifo("io_error")}},
      {"the data paths, for the sync scope", "config/paths.json", "",
       [](const fs::path& root) { return error_of(zo_workflows::cloud::sync::Scope::open(root)); },
       {{"missing", std::nullopt, "io_error"},
        {"not JSON", kNotJson, "invalid_json"},
        {"not the paths", "{}", "invalid_json"},
        fifo("io_error")}},
      {"the data paths, for the memory", "config/paths.json", "",
       [](const fs::path& root) { return error_of(zo_memory::Interactions::open(root, "p1")); },
       {{"missing", std::nullopt, "io_error"},
        {"not JSON", kNotJson, "invalid_json"},
        {"not the paths", "{}", "invalid_config"},
        fifo("io_error")},
       false},  // whole, it looks for the project next, which is not there
      {"the face models' manifest", "models/manifest.json", "",
       [](const fs::path& root) { return error_of(zo_person::engine::PersonEngine::open(root / "models")); },
       {{"missing", std::nullopt, "model_missing"},
        {"not JSON", kNotJson, "invalid_json"},
        {"not a manifest", "{}", "model_error"},
        {"an entry without a name", R"({"models":[{"file":"a.onnx"}]})", "model_error"},
        fifo("model_missing")},
       false},
      {"a face model file", "models/yunet.onnx", "",
       [](const fs::path& root) {
         // Replaces the fixture's empty manifest with one that lists this model, since otherwise
         // the engine would have no reason to look for the file.
         zo_test::write_text(root / "models" / "manifest.json",
                             R"({"models":[{"name":"yunet","file":"yunet.onnx","sha256":"00"}]})");
         return error_of(zo_person::engine::PersonEngine::open(root / "models"));
       },
       {{"missing", std::nullopt, "model_missing"}, fifo("model_missing", nullptr)},
       false},
  };
  zo_test::ScopedLayout layout;  // the readers take the root as the resources folder
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Proves that the undamaged fixture reads without error. Without this, a mistake in the
    // fixture could give the expected code, and the damaged cases would pass for the wrong reason.
    if (row.reads_when_whole) {
      zo_test::TempDir root;
      write_resources(root.path);
      auto whole = row.read(root.path);
      // The message is built only when the check fails, so the error is dereferenced just when
      // there is one. The same holds for the other checks that print an error.
      EXPECT_FALSE(whole) << whole->to_string();
    }
    for (const auto& v : row.variants) {
      SCOPED_TRACE(v.label);
      // A new folder for each variant, because the one before has overwritten, removed or replaced
      // the file.
      zo_test::TempDir root;
      write_resources(root.path);
      const fs::path file = root.path / row.file;
      std::optional<ToolError> error;
      // Opening a FIFO for reading normally waits until something opens it for writing, so a
      // reader that doesn't check the file type first could hang the test. The read therefore goes
      // through beside_fifo and isn't called directly.
      if (v.fifo) {
        ASSERT_TRUE(zo_test::make_fifo(file));
        error = zo_test::beside_fifo(file, [&] { return row.read(root.path); });
      } else {
        if (v.bytes) {
          zo_test::write_text(file, *v.bytes);
        } else {
          // Removing a file that doesn't exist is no error, which the face model row needs: the
          // fixture never writes yunet.onnx.
          fs::remove(file);
        }
        error = row.read(root.path);
      }
      // No code means the reader must succeed without the file, as the analysis parameters do when
      // a FIFO stands in their place. There is then no error whose details could be checked.
      if (!v.code) {
        EXPECT_FALSE(error) << error->to_string();
        continue;
      }
      // Reports the missing error and goes on to the next variant. An ASSERT would end the test
      // here and hide the results of the rows still to come.
      if (!error) {
        ADD_FAILURE() << "read";
        continue;
      }
      EXPECT_EQ(error->code, v.code) << error->to_string();
      // An error without details becomes an empty string, so the search for the path fails with a
      // clear message and nothing absent is read.
      const std::string details = error->details.value_or("");
      // The whole path under the root is looked for, not just the file name. A row with `named`
      // set expects another path: for a missing SKILL.md, the error names the version folder that
      // was searched.
      const std::string named = (root.path / (row.named.empty() ? row.file : row.named)).string();
      EXPECT_NE(details.find(named), std::string::npos) << error->to_string();
      if (v.says) {
        EXPECT_NE(details.find(v.says), std::string::npos) << error->to_string();
      }
    }
  }
}

// The problems of a style file that cannot be read name the file; a FIFO in its place is one.
TEST(ResourceFiles, AStyleFileThatCannotBeReadNamesItself) {
  zo_test::ScopedLayout layout;
  // The third entry is empty and stands for the FIFO, while the first two are file contents: bytes
  // that aren't UTF-8, and text without a header.
  for (const std::optional<std::string>& bytes : {std::optional(kNotUtf8), std::optional<std::string>("no header\n"),
                                                  std::optional<std::string>()}) {
    SCOPED_TRACE(bytes ? *bytes : "a FIFO");
    zo_test::TempDir root;
    write_resources(root.path);
    const fs::path file = root.path / "skills" / "styles" / "calm.md";
    // load_styles doesn't fail as a whole: it returns what it could load together with a list of
    // problems, so the checks below look at that list and not at an error code.
    zo_creative_agent::LoadedStyles loaded;
    if (bytes) {
      zo_test::write_text(file, *bytes);
      loaded = zo_creative_agent::load_styles(root.path);
    } else {
      ASSERT_TRUE(zo_test::make_fifo(file));
      loaded = zo_test::beside_fifo(file, [&] { return zo_creative_agent::load_styles(root.path); });
    }
    // Exactly one problem, so the fixture's other files raise none. The ASSERT also guards the
    // indexing that follows.
    ASSERT_EQ(loaded.problems.size(), 1u);
    EXPECT_NE(loaded.problems[0].find("calm.md"), std::string::npos) << loaded.problems[0];
    if (!bytes) {
      EXPECT_NE(loaded.problems[0].find("not a regular file"), std::string::npos) << loaded.problems[0];
    }
  }
}

}  // namespace
