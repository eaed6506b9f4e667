#pragma once
// The small request records that only the HTTP API reads: JSON bodies of their routes and the query
// of the asset media route. They are only ever read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/creative/slot_choice.hpp"

namespace zo_studio {

// PUT /api/projects/{id}/name
struct RenameProject {
  std::string name;
};
ZO_RECORD(RenameProject, ZO_F(name))

// POST /api/projects/reopen: the project folder the user chose.
struct ReopenProject {
  std::string path;
};
ZO_RECORD(ReopenProject, ZO_F(path))

// DELETE /api/projects/{id}: hide from the list (false) or delete every file (true).
struct RemoveProject {
  bool permanent = false;
};
ZO_RECORD(RemoveProject, ZO_F(permanent))

// DELETE /api/projects/{id}/assets/{asset}: the timeline version the client last loaded.
struct RemoveAsset {
  std::uint32_t version = 0;
};
ZO_RECORD(RemoveAsset, ZO_F(version))

// POST /api/reveal: the file or folder to show in the file manager.
struct RevealRequest {
  std::string path;
};
ZO_RECORD(RevealRequest, ZO_F(path))

// POST /api/model/requests/{id}/answer: the answer to the provider's question.
struct ModelAnswer {
  std::string value;
};
ZO_RECORD(ModelAnswer, ZO_F(value))

// An edited script: any JSON value, read as the planning agents' scripts are read (a refusal there
// is the body's refusal, at the member that holds it).
struct EditedScript {
  zo_contracts::creative::CreativeScript value;
};

}  // namespace zo_studio

template <>
struct zo_contracts::json::Custom<zo_studio::EditedScript> {
  static void read(In& in, const Value& v, zo_studio::EditedScript& out);
  static void write(Writer& w, const zo_studio::EditedScript& s);
};

namespace zo_studio {

// POST /api/projects/{id}/plans/{run}/script
struct EditScript {
  EditedScript script;
};
ZO_RECORD(EditScript, ZO_F(script))

// POST /api/projects/{id}/plans/{run}/restore
struct RestorePlan {
  std::uint32_t version = 0;
  bool with_timeline = false;
};
ZO_RECORD(RestorePlan, ZO_F(version), ZO_F(with_timeline).def())

// POST /api/projects/{id}/plans/{run}/review: the layers to run (absent: the default ones).
struct ReviewRequest {
  std::optional<std::vector<zo_contracts::creative::ReviewLayer>> layers;
};
ZO_RECORD(ReviewRequest, ZO_F(layers))

// POST /api/projects/{id}/plans/{run}/confirm
struct ConfirmPlan {
  std::uint32_t version = 0;
};
ZO_RECORD(ConfirmPlan, ZO_F(version))

// POST /api/projects/{id}/plans/{run}/preview-timeline and …/draft-candidates
struct SlotChoices {
  std::vector<zo_workflows::creative::SlotChoice> overrides;
};
ZO_RECORD(SlotChoices, ZO_F(overrides))

// POST /api/projects/{id}/plans/{run}/manual-candidate
struct ManualCandidate {
  std::string beat_id;
  std::uint32_t slot = 0;
  std::string from;
  std::int64_t source_in_us = 0;
};
ZO_RECORD(ManualCandidate, ZO_F(beat_id), ZO_F(slot).def(), ZO_F(from), ZO_F(source_in_us))

// DELETE /api/projects/{id}/plans/{run}/manual-candidate
struct ManualCandidateRemoved {
  std::string beat_id;
  std::uint32_t slot = 0;
  std::string candidate_id;
};
ZO_RECORD(ManualCandidateRemoved, ZO_F(beat_id), ZO_F(slot).def(), ZO_F(candidate_id))

// POST /api/projects/{id}/plans/{run}/comments: no slot means the beat as a whole.
struct NewComment {
  std::string beat_id;
  std::optional<std::uint32_t> slot;
  std::string text;
};
ZO_RECORD(NewComment, ZO_F(beat_id), ZO_F(slot), ZO_F(text))

// POST /api/projects/{id}/clips/{clip}/candidate
struct SwapCandidate {
  std::uint32_t version = 0;
  std::string candidate_id;
};
ZO_RECORD(SwapCandidate, ZO_F(version), ZO_F(candidate_id))

// The query of GET /api/model/status.
struct ModelStatusQuery {
  std::optional<std::string> provider;
};

// Reads it as read_asset_media_query reads its query; an empty value is the empty text.
std::expected<ModelStatusQuery, std::string> read_model_status_query(std::optional<std::string_view> query);

// The query of GET /api/projects/{id}/assets/{asset}/media.
struct AssetMediaQuery {
  bool original = false;
};

// Reads a URL-encoded query (pairs split at "&", "+" read as a space, keys and values
// percent-decoded, unknown keys ignored). The error is the reason text of the refusal.
std::expected<AssetMediaQuery, std::string> read_asset_media_query(std::optional<std::string_view> query);

// The pairs of a URL-encoded query, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace zo_studio
