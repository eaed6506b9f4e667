/*
 * Checks which models folders PersonEngine::open refuses, with what error, and what an opened
 * engine holds. Each case builds its folder inside a fresh temporary directory, often by
 * installing working tiny models and then replacing manifest.json, and opens it only once the
 * files are in place. Refusals are compared by code, message and details; the successful cases
 * read the versions, the output names of the two sessions and the counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "zo_person/engine.hpp"
#include "zo_test/tiny_face_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_test::faces;
using zo_person::engine::PersonEngine;

// Every way a models folder can be wrong, each failing open with its own code and details.
TEST(EngineOpen, RefusesBadManifestsAndModelFiles) {
  // One refused folder. The folder does not exist when `make` is called, so `make` has to bring it
  // into being along with its contents.
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::string code;
    std::string message;
    std::string details;  // "*": any runtime text; "{dir}" stands for the models folder
  };
  // Rows sharing one of these messages are told apart by code and details. The code model_missing
  // goes with two of them: this one when the manifest cannot be read, `absent` when a file it
  // names is not there.
  const std::string missing_manifest = "请先运行 python3 scripts/prepare_models.py";
  const std::string broken = "本地人脸模型执行失败";
  const std::string absent = "人脸模型文件不存在";
  const std::string checksum = "人脸模型校验失败，请重新准备模型";
  // For faults that show without a working model: the folder gets a manifest and nothing else.
  // `text` is captured by value because the returned function runs later, in the loop, when this
  // call's argument is gone.
  auto manifest = [](std::string text) { return [text](const fs::path& d) { write_text(d / "manifest.json", text); }; };
  // Installs working models first and lets `then` spoil them, so a row fails for its one fault.
  // The order matters, as `then` copies and hashes the installed files and replaces their
  // manifest.
  auto models = [](std::function<void(const fs::path&)> then) {
    return [then](const fs::path& d) {
      install_models(d);
      then(d);
    };
  };
  // The rows go from an unreadable manifest through bad entries and file names to absent files,
  // wrong digests and unusable models. An empty list is reported as missing YuNet; SFace is named
  // once yunet is listed.
  const Row rows[] = {
      {"no manifest", [](const fs::path& d) { fs::create_directories(d); }, "model_missing", missing_manifest,
       "{dir}/manifest.json: No such file or directory (os error 2)"},
      {"manifest is a folder", [](const fs::path& d) { fs::create_directories(d / "manifest.json"); }, "model_missing",
       missing_manifest, "{dir}/manifest.json: Is a directory (os error 21)"},
      {"not JSON", manifest("{models"), "invalid_json", "JSON 数据无效", "*"},
      {"not an object", manifest("[]"), "model_error", broken, "{dir}/manifest.json: invalid model manifest"},
      {"models not an array", manifest(R"({"models":{}})"), "model_error", broken, "{dir}/manifest.json: invalid model manifest"},
      {"no models", manifest(R"({"models":[]})"), "model_error", broken, "{dir}/manifest.json: missing YuNet"},
      {"entry without name", manifest(R"({"models":[{"file":"a.onnx"}]})"), "model_error", broken,
       "{dir}/manifest.json: missing model name"},
      {"name not text", manifest(R"({"models":[{"name":1,"file":"a.onnx"}]})"), "model_error", broken,
       "{dir}/manifest.json: missing model name"},
      {"entry without file", manifest(R"({"models":[{"name":"yunet"}]})"), "model_error", broken,
       "{dir}/manifest.json: missing model filename"},
      {"file with a folder", models([](const fs::path& d) {
         // The file really exists in sub, so the refusal is about the folder in the name and not
         // about a file that cannot be found.
         fs::create_directories(d / "sub");
         fs::copy_file(d / "yunet.onnx", d / "sub/yunet.onnx");
         write_manifest(d, {{"yunet", "sub/yunet.onnx", ""}});
       }),
       "model_error", broken, "{dir}/manifest.json: invalid model filename"},
      {"file empty", manifest(R"({"models":[{"name":"yunet","file":""}]})"), "model_error", broken,
       "{dir}/manifest.json: invalid model filename"},
      {"file with a dot folder",
       models([](const fs::path& d) { write_manifest(d, {{"yunet", "./yunet.onnx", sha256_of(d / "yunet.onnx")}}); }),
       "model_error", broken, "{dir}/manifest.json: invalid model filename"},
      {"file absolute",
       models([](const fs::path& d) { write_manifest(d, {{"yunet", (d / "yunet.onnx").string(), ""}}); }),
       "model_error", broken, "{dir}/manifest.json: invalid model filename"},
      {"file missing", manifest(R"({"models":[{"name":"yunet","file":"gone.onnx","sha256":"00"}]})"),
       "model_missing", absent, "{dir}/gone.onnx"},
      {"folder instead of a file", models([](const fs::path& d) {
         // The name is plain and the path exists, yet a folder counts as an absent file. It is
         // turned away before the digest "00" matters, or the code would be model_checksum.
         fs::create_directories(d / "dir.onnx");
         write_manifest(d, {{"yunet", "dir.onnx", "00"}});
       }),
       "model_missing", absent, "{dir}/dir.onnx"},
      {"dangling link", models([](const fs::path& d) {
         // A link can be made to a target that does not exist. The details name the link, not its
         // target.
         fs::create_symlink(d / "nowhere.onnx", d / "link.onnx");
         write_manifest(d, {{"yunet", "link.onnx", "00"}});
       }),
       "model_missing", absent, "{dir}/link.onnx"},
      {"wrong digest", models([](const fs::path& d) {
         // A well-formed digest of the other model, so only comparing it with the file's own can
         // catch it. Checksum refusals give the bare filename, while absent files are given with
         // their folder.
         write_manifest(d, {{"yunet", "yunet.onnx", sha256_of(d / "sface.onnx")}, {"sface", "sface.onnx", ""}});
       }),
       "model_checksum", checksum, "yunet.onnx"},
      {"digest in upper case", models([](const fs::path& d) {
         // The digest differs from the right one in letter case alone: the comparison is exact,
         // and lower case is what counts.
         std::string upper = sha256_of(d / "yunet.onnx");
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_manifest(d, {{"yunet", "yunet.onnx", upper}, {"sface", "sface.onnx", ""}});
       }),
       "model_checksum", checksum, "yunet.onnx"},
      {"digest missing",
       models([](const fs::path& d) { write_text(d / "manifest.json", R"({"models":[{"name":"yunet","file":"yunet.onnx"}]})"); }),
       "model_checksum", checksum, "yunet.onnx"},
      {"third model with a wrong digest", models([](const fs::path& d) {
         // The engine has no session for this entry, but its file is verified all the same. "ab"
         // can never equal a SHA-256 text of 64 digits.
         write_text(d / "extra.onnx", "extra");
         write_manifest(d, {{"yunet", "yunet.onnx", ""}, {"sface", "sface.onnx", ""}, {"extra", "extra.onnx", "ab"}});
       }),
       "model_checksum", checksum, "extra.onnx"},
      {"no recogniser", models([](const fs::path& d) { write_manifest(d, {{"yunet", "yunet.onnx", ""}}); }),
       "model_error", broken, "{dir}/manifest.json: missing SFace"},
      {"detector not a model", models([](const fs::path& d) {
         // The expected code is model_error and not model_checksum, so the refusal comes from
         // loading the file as a model. The wording is the runtime's, hence "*".
         write_text(d / "junk.onnx", "not a model");
         write_manifest(d, {{"yunet", "junk.onnx", ""}, {"sface", "sface.onnx", ""}});
       }),
       "model_error", broken, "*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_test::TempDir tmp;
    const fs::path dir = tmp.path / "models";
    row.make(dir);
    auto opened = PersonEngine::open(dir);
    // Ends the test at the first folder that opens, since the lines below read an error that would
    // not be there.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, row.code);
    EXPECT_EQ(opened.error().message, row.message);
    if (row.details == "*") {
      EXPECT_FALSE(opened.error().details.value_or("").empty());
    } else {
      std::string details = row.details;
      // "{dir}" is five characters long, so "{dir}/gone.onnx" leaves "/gone.onnx" to follow the
      // real path, known only at run time.
      if (details.starts_with("{dir}")) details = dir.string() + details.substr(5);
      EXPECT_EQ(opened.error().details, details);
    }
  }
}

// A link to a good model file is followed; every manifest name is recorded with its file and
// digest, plus the runtime, and the counters start at 0.
TEST(EngineOpen, OpensThroughLinksAndRecordsVersions) {
  zo_test::TempDir tmp;
  const fs::path dir = tmp.path / "models";
  install_models(dir);
  fs::create_symlink(dir / "sface.onnx", dir / "sface-link.onnx");
  write_text(dir / "extra.bin", "extra");
  write_manifest(dir, {{"yunet", "yunet.onnx", ""}, {"sface", "sface-link.onnx", ""}, {"extra", "extra.bin", ""}});
  auto engine = PersonEngine::open(dir);
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ(engine->versions.at("yunet"), "yunet.onnx:" + sha256_of(dir / "yunet.onnx"));
  // The version keeps the name given in the manifest, the link's, while the digest is that of the
  // file behind it.
  EXPECT_EQ(engine->versions.at("sface"), "sface-link.onnx:" + sha256_of(dir / "sface.onnx"));
  EXPECT_EQ(engine->versions.at("extra"), "extra.bin:" + sha256_of(dir / "extra.bin"));
  EXPECT_TRUE(engine->versions.at("onnx_runtime").ends_with(" / CPU")) << engine->versions.at("onnx_runtime");
  // Comparing the full list also catches a key too many. The keys come out sorted, not in manifest
  // order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : engine->versions) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"extra", "onnx_runtime", "sface", "yunet"}));
  // The output names show that each model became the right session; swapped sessions would fail
  // here.
  EXPECT_EQ(engine->detector.outputs().front(), "cls_8");
  EXPECT_EQ(engine->recognizer.outputs(), std::vector<std::string>{"fc1"});
  EXPECT_EQ(engine->detect_ms + engine->embed_ms + engine->detected_frames + engine->embedded_faces, 0u);
}

// Of two entries with one name the later one counts: its file becomes the session and its text the
// version (the earlier file is still verified).
TEST(EngineOpen, LaterEntryOfANameWins) {
  zo_test::TempDir tmp;
  const fs::path dir = tmp.path / "models";
  install_models(dir);
  // This model has no kps_32 output, which tells the two detector files apart once they are
  // loaded.
  fs::copy_file(tiny_models() / "yunet_no_kps32.onnx", dir / "yunet2.onnx");
  write_manifest(dir, {{"yunet", "yunet.onnx", ""}, {"sface", "sface.onnx", ""}, {"yunet", "yunet2.onnx", ""}});
  auto engine = PersonEngine::open(dir);
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ(engine->versions.at("yunet"), "yunet2.onnx:" + sha256_of(dir / "yunet2.onnx"));
  const auto& outputs = engine->detector.outputs();
  // The version text alone could be right while the session still came from the earlier file.
  EXPECT_EQ(std::find(outputs.begin(), outputs.end(), "kps_32"), outputs.end());
}

}  // namespace
