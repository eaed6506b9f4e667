/*
 * Reads and writes the files that belong to a plan: script, fill, review, song, comments and the
 * older plan value. Paths come from the project's plan record or are derived from its script path,
 * are resolved inside the project's own folder, and the files are read under size limits.
 * load_plan gathers them into one set of details, failing on a broken script or fill but going on
 * without the other parts. FileRewrites lets a caller that changes several files put them back:
 * keep() goes before each change, undo() after a failure.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/script_ext.hpp"
#include "zo_review/plan_review_ext.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::plans {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::creative::PlanRecord;
using zo_contracts::repair::ShotComment;

std::string unreadable_text(const zo_basics::ReadFault& fault) {
  using Kind = zo_basics::ReadFault::Kind;
  switch (fault.kind) {
    case Kind::not_regular:
      return "不是普通文件";
    case Kind::too_large:
      return fmt::format("文件超过 {} 字节", fault.max_bytes);
    // Leaves the switch for the system error's own text below; the other kinds carry no such error
    // worth showing.
    case Kind::unreadable:
      break;
  }
  return zo_contracts::io_error_text(fault.error);
}

// Applies two limits: the byte limit while reading, then a limit on the number of JSON values,
// since a file of modest size can still hold a great many tiny values. Both failures share the
// "io_error" code and differ in their details.
Result<std::string> read_record_file(const fs::path& file) {
  auto bytes = zo_basics::read_regular(file, zo_contracts::json::kRecordBytes);
  if (!bytes)
    return std::unexpected(ToolError("io_error", "文件读取或写入失败").with_details(unreadable_text(bytes.error())));
  if (!zo_contracts::json::within_record_bounds(*bytes))
    return std::unexpected(ToolError("io_error", "文件读取或写入失败")
                               .with_details(fmt::format("文件超过 {} 个 JSON 值", zo_contracts::json::kRecordValues)));
  return std::move(*bytes);
}

namespace {

// The whole file at a data-root relative path that project `project_id`'s record names, in that
// project's own folder.
Result<std::string> read_plan_file(const DataRoot& root, std::string_view project_id, std::string_view path) {
  return read_record_file(ZO_TRY(root.project_file(project_id, path)));
}

// Turns the JSON reader's own error into a ToolError, so that read_script and read_fill can report
// file and format failures through one result type.
template <class T>
Result<T> parsed(zo_contracts::json::Expected<T> r) {
  if (!r) return std::unexpected(zo_contracts::json_error(r.error()));
  return std::move(*r);
}

// The id becomes a folder name below "bgm", so it is checked before a path is built from it.
// "abc-12" passes; an empty id, "..", or "a/b" does not, because dots and separators are outside
// the accepted set.
bool song_id_usable(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "audio.wav" is a 44-byte header followed by 48 kHz stereo 16-bit PCM.
constexpr std::uintmax_t kWavHeaderBytes = 44;
// 48000 samples × 2 channels × 2 bytes = 192000.
constexpr std::uintmax_t kPcmBytesPerSecond = 192000;

// The song rebuilt from the project's music folder that the brief's music settings name.
std::optional<BgmAsset> song_from_folder(const DataRoot& root, std::string_view project_id, const PlanRecord& record) {
  if (!record.brief.bgm || !song_id_usable(record.brief.bgm->song_id)) return std::nullopt;
  const auto& music = *record.brief.bgm;
  auto folder = root.artifact_dir(project_id, fs::path("bgm") / music.song_id);
  if (!folder) return std::nullopt;

  std::error_code ec;
  const fs::path audio = *folder / "audio.wav";
  std::uintmax_t size = fs::file_size(audio, ec);
  if (ec) return std::nullopt;
  // The sizes are unsigned, so a file shorter than its header, say 20 bytes, must give 0 here
  // instead of wrapping round to a huge length.
  std::uintmax_t pcm = size > kWavHeaderBytes ? size - kWavHeaderBytes : 0;
  // Less than one full second of sound does not count as a song.
  if (pcm < kPcmBytesPerSecond) return std::nullopt;

  BgmAsset song;
  song.id = music.song_id;
  song.title = music.title;
  song.topics = music.topics;
  // pcm × 1e6 / rate, rounded down, without overflowing the product.
  std::uintmax_t us = pcm / kPcmBytesPerSecond * 1000000 + pcm % kPcmBytesPerSecond * 1000000 / kPcmBytesPerSecond;
  // A file of 480044 bytes holds 480000 bytes of PCM: 2 whole seconds give 2000000 and the
  // remaining 96000 bytes give 500000, so 2500000 µs. The cap keeps the value within the signed
  // field.
  song.duration_us = static_cast<std::int64_t>(std::min<std::uintmax_t>(us, INT64_MAX));
  // A plain file is the default. Only a "shareUrl" string that web_link accepts changes it, so an
  // absent, unreadable or malformed "meta.json" costs the song its link and nothing more.
  song.source = zo_contracts::bgm::BgmSource::file;
  if (auto meta = zo_basics::read_regular(*folder / "meta.json", zo_contracts::json::kRecordBytes)) {
    if (auto value = zo_contracts::json::parse_value(*meta)) {
      if (const auto* url = value->find("shareUrl");
          url && url->is_string() && zo_contracts::bgm::web_link(url->as_string())) {
        song.source = zo_contracts::bgm::BgmSource::douyin;
        song.source_url = url->as_string();
      }
    }
  }
  // The audio reference is required and its failure gives up the song. The beats and the original
  // file are extras: without a reference to them the song is still returned.
  auto file = root.artifact_reference(audio);
  if (!file) return std::nullopt;
  song.file = std::move(*file);
  if (fs::is_regular_file(*folder / "beats.json", ec)) {
    if (auto beats = root.artifact_reference(*folder / "beats.json")) song.analysis = std::move(*beats);
  }

  fs::directory_iterator it(*folder, ec);
  if (ec) return std::nullopt;
  // Directory order is not specified, so among several files with the stem "original" the smallest
  // path wins and repeated loads agree: "original.m4a" is taken before "original.mp3". Entries
  // that are not regular files, or whose type cannot be read, are passed over.
  std::optional<fs::path> original;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (it->path().stem() != "original") continue;
    if (!original || it->path() < *original) original = it->path();
  }
  if (original) {
    if (auto ref = root.artifact_reference(*original)) song.original_file = std::move(*ref);
  }
  return song;
}

}  // namespace

// The run id becomes a path component, so it must be a plain id before it is joined to "plans".
Result<fs::path> plan_folder(const DataRoot& root, std::string_view project_id, std::string_view run_id) {
  if (!zo_basics::is_plain_id(run_id)) return std::unexpected(zo_media::files::invalid_id());
  return root.artifact_dir(project_id, fs::path("plans") / std::string(run_id));
}

// Swaps the last component of the script path: "plans/r1/script.json" and "song.json" give
// "plans/r1/song.json". The result is only a path and the file need not exist. A record without a
// script path has no place for such files and gives nothing.
std::optional<std::string> sibling_file(const PlanRecord& record, std::string_view name) {
  if (!record.script_path) return std::nullopt;
  fs::path sibling = fs::path(*record.script_path).parent_path() / std::string(name);
  return zo_contracts::text::lossy_utf8(sibling.generic_string());
}

Result<zo_contracts::creative::CreativeScript> read_script(const DataRoot& root, std::string_view project_id,
                                                           std::string_view path) {
  std::string bytes = ZO_TRY(read_plan_file(root, project_id, path));
  return parsed(zo_creative_tools::CreativeScriptExt::from_slice(bytes));
}

Result<zo_contracts::creative::ScriptFill> read_fill(const DataRoot& root, std::string_view project_id,
                                                     std::string_view path) {
  std::string bytes = ZO_TRY(read_plan_file(root, project_id, path));
  return parsed(zo_creative_tools::ScriptFillExt::from_slice(bytes));
}

Result<zo_contracts::creative::PlanReview> read_review(const DataRoot& root, std::string_view project_id,
                                                       std::string_view path) {
  std::string bytes = ZO_TRY(read_plan_file(root, project_id, path));
  return zo_contracts::from_json<zo_contracts::creative::PlanReview>(bytes);
}

Result<BgmAsset> read_song(const DataRoot& root, std::string_view project_id, std::string_view path) {
  std::string bytes = ZO_TRY(read_plan_file(root, project_id, path));
  return zo_contracts::from_json<BgmAsset>(bytes);
}

// A plan without comments may simply have no file, so every failure to find, read or parse it
// gives an empty list instead of an error.
std::vector<ShotComment> read_comments(const DataRoot& root, std::string_view project_id, const PlanRecord& record) {
  auto path = sibling_file(record, "comments.json");
  if (!path) return {};
  auto bytes = read_plan_file(root, project_id, *path);
  if (!bytes) return {};
  auto comments = zo_contracts::from_json<zo_contracts::repair::PlanComments>(*bytes);
  if (!comments) return {};
  return std::move(comments->comments);
}

// Replaces the whole file, so the caller passes the complete list, not just the new entries. A
// caller that first reads the list and then changes it has to hold one lock around both steps.
Result<void> write_comments(const DataRoot& root, std::string_view project_id, const PlanRecord& record,
                            const std::vector<ShotComment>& comments) {
  auto path = sibling_file(record, "comments.json");
  if (!path) return std::unexpected(ToolError("plan_legacy", "旧格式的方案不能评论"));
  fs::path target = ZO_TRY(root.project_file(project_id, *path));
  return write_json_file(target, zo_contracts::repair::PlanComments{comments});
}

// The "song.json" beside the script comes first. The music folder is tried when that file has no
// path, cannot be read or does not parse.
std::optional<BgmAsset> plan_song(const DataRoot& root, std::string_view project_id, const PlanRecord& record) {
  if (auto path = sibling_file(record, "song.json")) {
    if (auto song = read_song(root, project_id, *path)) return std::move(*song);
  }
  return song_from_folder(root, project_id, record);
}

Result<zo_contracts::creative::PlanDetails> load_plan(const zo_editor::project::Editor& store,
                                                      std::string_view project_id, std::string_view run_id) {
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  auto found = std::find_if(project.plans.begin(), project.plans.end(),
                            [&](const PlanRecord& p) { return p.run_id == run_id; });
  if (found == project.plans.end()) return std::unexpected(ToolError("plan_not_found", "方案不存在"));
  // Refers into the shared project record, which stays alive for the whole function; the details
  // get their own copy at the end.
  const PlanRecord& record = *found;
  DataRoot root = ZO_TRY(DataRoot::open(store.root()));

  zo_contracts::creative::PlanDetails details;
  // ZO_TRY ends the load here: a script or fill that the record names but that cannot be read is
  // an error. A record naming neither still loads, with these fields empty.
  if (record.script_path) details.script = ZO_TRY(read_script(root, project_id, *record.script_path));
  if (record.fill_path) details.fill = ZO_TRY(read_fill(root, project_id, *record.fill_path));
  if (record.plan_path) {
    if (auto bytes = read_plan_file(root, project_id, *record.plan_path)) {
      // A file holding just JSON null counts as no older plan, the same as one that does not
      // parse.
      if (auto value = zo_contracts::json::parse_value(*bytes); value && !value->is_null()) details.legacy = std::move(*value);
    }
  }
  if (record.review_path) {
    if (auto review = read_review(root, project_id, *record.review_path)) {
      // Normalized first, so the staleness check below and the caller see the same form of the
      // review.
      zo_review::normalize(*review);
      details.review = std::move(*review);
    }
  }
  // Judged against the project's current plans and timeline, so it is worked out on each load and
  // not taken from the review file. A null pointer stands for a plan without a readable review.
  details.review_stale = zo_contracts::creative::review_stale(details.review ? &*details.review : nullptr, run_id,
                                                              project.plans, timeline_fingerprint(project.timeline));
  details.comments = read_comments(root, project_id, record);
  details.song = plan_song(root, project_id, record);
  details.record = record;
  return details;
}

// Gives a fixed text when the timeline yields no fingerprint, so callers have a string to compare
// in either case.
std::string timeline_fingerprint(const zo_contracts::Timeline& timeline) {
  if (auto text = timeline.fingerprint()) return std::move(*text);
  return "cbf29ce484222325";  // FNV-1a of no bytes
}

// Goes through an atomic write, so a failure partway does not leave a half-written file at the
// target. FileRewrites::undo restores earlier contents the same way.
Result<void> write_plan_bytes(const fs::path& target, std::string_view bytes) {
  return zo_basics::write_atomic(target, bytes, zo_basics::Sync::data);
}

// Must run before the file is changed, since it remembers the bytes that are there now. No bytes
// means that there was no file. symlink_status does not follow links, so a link with a missing
// target counts as present and the read then fails. On a failed read nothing is remembered and the
// caller gets the error.
Result<void> FileRewrites::keep(const fs::path& file) {
  std::error_code ec;
  std::optional<std::string> earlier;
  if (fs::exists(fs::symlink_status(file, ec))) earlier = ZO_TRY(zo_basics::read_file(file));
  kept_.emplace_back(file, std::move(earlier));
  return {};
}

// Goes backwards so that a file kept twice ends with its oldest contents: kept as A, changed to B,
// kept again as B, it is set to B and then to A. Failures are ignored so that one file does not
// stop the rest from being restored. The list is emptied, and a second call does nothing.
void FileRewrites::undo() {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    std::error_code ec;
    // There was no file when it was kept, so whatever is there now was made since and is removed.
    if (!it->second)
      fs::remove(it->first, ec);
    else
      (void)write_plan_bytes(it->first, *it->second);
  }
  kept_.clear();
}

Result<void> write_timeline(const fs::path& target, const zo_contracts::Timeline& timeline) {
  return write_json_file(target, timeline);
}
Result<void> write_review(const fs::path& target, const zo_contracts::creative::PlanReview& review) {
  return write_json_file(target, review);
}
Result<void> write_fill(const fs::path& target, const zo_contracts::creative::ScriptFill& fill) {
  return write_json_file(target, fill);
}
Result<void> write_brief(const fs::path& target, const zo_contracts::creative::CreativeBrief& brief) {
  return write_json_file(target, brief);
}
Result<void> write_script(const fs::path& target, const zo_contracts::creative::CreativeScript& script) {
  return write_json_file(target, script);
}
Result<void> write_song(const fs::path& target, const BgmAsset& song) { return write_json_file(target, song); }
Result<void> write_value(const fs::path& target, const zo_contracts::json::Value& value) {
  return write_json_file(target, value);
}

}  // namespace zo_workflows::plans
