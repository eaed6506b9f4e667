// The plan editing routes.
#include "zo_studio/routes_plan_edit.hpp"

#include <string>
#include <utility>
#include <vector>

#include "answer.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/creative/details.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/requests.hpp"
#include "zo_studio/routes_plans.hpp"
#include "zo_studio/runs.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/bgm/plan_song.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/review/run.hpp"

namespace zo_studio {

namespace {

namespace cr = zo_contracts::creative;

// The answer of an added manual candidate: the plan first, then the candidate's id.
struct ManualCandidateAdded {
  cr::PlanDetails plan;
  std::string candidate_id;
};
// Lets the pair of values be turned into JSON like the contract records, so answer_blocking can
// take it as its result type.
ZO_RECORD(ManualCandidateAdded, ZO_F(plan), ZO_F(candidate_id))
ZO_RECORD_DEFINE(ManualCandidateAdded)

}  // namespace

void confirm_plan(Request req, AppState state, Reply reply) {
  auto body = json_body_as<ConfirmPlan>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  // The review after the confirm probes the footage and, in cloud mode, syncs and asks the service.
  answer_blocking<zo_contracts::Project>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), version = body->version] {
        // Built inside the task, so the backend lives exactly as long as the confirm that uses it.
        zo_media::FfmpegBackend media;
        return zo_workflows::creative::confirm_plan(state.editor, media, id, run, version);
      },
      std::move(reply));
}

// Starts a review as a run. Whether the plan can be reviewed is checked before that, so a refusal
// is this request's own answer and leaves no run behind, while a failure of the review itself
// belongs to the run.
void review_plan(Request req, AppState state, Reply reply) {
  auto body = json_body_as<ReviewRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  std::string run = req.param("run");
  if (auto ok = zo_workflows::review::reviewable(state.editor, id, run); !ok)
    return reply(error_response(std::move(ok).error()));
  // Only an absent list gets the default of rules and frames. A list that was sent is passed on as
  // it is, even when it is empty.
  std::vector<cr::ReviewLayer> layers =
      body->layers ? std::move(*body->layers) : std::vector<cr::ReviewLayer>{cr::ReviewLayer::rules, cr::ReviewLayer::frames};
  // The job owns copies of the ids and the layers because it can outlive this handler; the log is
  // borrowed for the length of the call.
  RunJob job = job_of([state, id, run, layers = std::move(layers)](const zo_observability::RunLog& log) {
    zo_media::FfmpegBackend media;
    return zo_workflows::review::review_plan(state.editor, media, id, run, layers, &log);
  });
  reply(answer(start_project_run(state, id, "review_plan", std::move(job))));
}

// Turns an edited script into a new planning run based on the draft it came from. The answer is
// the record of the started run, not a plan. The draft is loaded inside the blocking task, so its
// refusal is still the direct answer to this request.
void edit_plan_script(Request req, AppState state, Reply reply) {
  auto body = json_body_as<EditScript>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<zo_contracts::RunRecord>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"),
       script = std::move(body->script.value)]() mutable -> zo_contracts::Result<zo_contracts::RunRecord> {
        auto plan = zo_workflows::backend::planner()->load_plan(state.editor, id, run);
        if (!plan) return std::unexpected(std::move(plan).error());
        // Both conditions are needed: a plan past the draft stage is refused, and so is a draft
        // that holds no script to edit. They share one error code.
        if (plan->record.status != cr::PlanStatus::draft || !plan->script)
          return std::unexpected(zo_contracts::ToolError("plan_not_draft", "只能修改待确认方案的脚本"));
        // The draft's own brief is reused, so whatever is not changed below carries over to the
        // new run. Moving it out is fine because the loaded plan is not read again.
        cr::CreativeBrief brief = std::move(plan->record.brief);
        // Links the new plan to its source: editing the draft of run r1 gives a brief whose
        // previous_plan is r1, with no feedback or requirements and with skip_understanding set.
        brief.previous_plan = run;
        brief.feedback.reset();
        brief.requirements.reset();
        brief.skip_understanding = true;
        // With a script given, the planner receives it through start_plan_run; a plan started from
        // a brief alone passes nullopt there.
        return start_plan_run(state, id, std::move(brief), std::move(script));
      },
      std::move(reply));
}

void restore_plan(Request req, AppState state, Reply reply) {
  auto body = json_body_as<RestorePlan>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<zo_contracts::Project>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), body = std::move(*body)] {
        // The lambda is not mutable, so the captured body is const and its fields are passed as
        // they stand. The planner is asked for when the task runs, not when the request arrives.
        return zo_workflows::backend::planner()->restore_plan(state.editor, id, run, body.version, body.with_timeline);
      },
      std::move(reply));
}

void plan_song(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::bgm::ImportBgmRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  std::string id = req.param("id");
  std::string run = req.param("run");
  // Every check of the request is the run's: its failure is the run's, not this answer.
  RunJob job = [state, id, run, request = std::move(*body)](
                   const zo_observability::RunLog& log) mutable -> zo_contracts::Result<zo_contracts::json::Value> {
    // The request is moved into this call, so the job is mutable and can do its work only once. A
    // relinked song is answered with the same JSON form as a song imported through the music
    // routes.
    auto relinked = zo_workflows::bgm::relink_plan_song(state.editor, state.songs, id, run, std::move(request), log);
    if (!relinked) return std::unexpected(std::move(relinked).error());
    return zo_workflows::bgm::imported_song_value(*relinked);
  };
  reply(answer(start_project_run(state, id, "relink_plan_song", std::move(job))));
}

// The handlers below read plan files the service may write. Their route already runs on the
// blocking pool; the wrapper is kept for its answer to a throw (kPlanTaskPanic).
void plan_song_original(Request req, AppState state, Reply reply) {
  // Going back to the original song is answered directly with the project, whereas putting in
  // another song is a run with a record to follow.
  answer_blocking<zo_contracts::Project>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run")] {
        return zo_workflows::bgm::use_original_song(state.editor, id, run);
      },
      std::move(reply));
}

void preview_plan_timeline(Request req, AppState state, Reply reply) {
  auto body = json_body_as<SlotChoices>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<zo_contracts::Timeline>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), overrides = std::move(body->overrides)] {
        // Takes the same slot choices as the draft swap below, but answers with a timeline instead
        // of the plan's details.
        return zo_workflows::creative::preview_timeline(state.editor, id, run, overrides);
      },
      std::move(reply));
}

void swap_draft_candidates(Request req, AppState state, Reply reply) {
  auto body = json_body_as<SlotChoices>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<cr::PlanDetails>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), overrides = std::move(body->overrides)]() mutable {
        // The choices are handed over by move, which is why this lambda is mutable and the
        // preview's is not.
        return zo_workflows::backend::planner()->swap_draft_candidates(state.editor, id, run, std::move(overrides));
      },
      std::move(reply));
}

void add_manual_candidate(Request req, AppState state, Reply reply) {
  auto body = json_body_as<ManualCandidate>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<ManualCandidateAdded>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"),
       body = std::move(*body)]() -> zo_contracts::Result<ManualCandidateAdded> {
        auto added = zo_workflows::backend::planner()->add_manual_candidate(state.editor, id, run, body.beat_id,
                                                                            body.slot, body.from, body.source_in_us);
        if (!added) return std::unexpected(std::move(added).error());
        // The planner returns a pair, plan first and candidate id second. Naming the parts here
        // gives the client named JSON fields, and the id tells it which candidate is the new one.
        return ManualCandidateAdded{std::move(added->first), std::move(added->second)};
      },
      std::move(reply));
}

void remove_manual_candidate(Request req, AppState state, Reply reply) {
  auto body = json_body_as<ManualCandidateRemoved>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<cr::PlanDetails>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), body = std::move(*body)] {
        // A candidate is addressed by beat, slot and id together, the id being the one that adding
        // it returned.
        return zo_workflows::backend::planner()->remove_manual_candidate(state.editor, id, run, body.beat_id, body.slot,
                                                                          body.candidate_id);
      },
      std::move(reply));
}

// Works on a clip of the project rather than on a plan: the route carries a clip id and no run id,
// and the answer is the project. The version from the body goes along with the change.
void swap_clip_candidate(Request req, AppState state, Reply reply) {
  auto body = json_body_as<SwapCandidate>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<zo_contracts::Project>(
      kPlanTaskPanic,
      [state, id = req.param("id"), clip = req.param("clip"), body = std::move(*body)] {
        return zo_workflows::creative::swap_candidate(state.editor, id, clip, body.version, body.candidate_id);
      },
      std::move(reply));
}

}  // namespace zo_studio
