// The pipeline's kept submissions: whether one waits, the passes that send
// them on, and their listing at a start.
#include "api/client.hpp"
#include "command/code_text.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "render/cmd.hpp"
#include "submission/inflight.hpp"
#include "submission/pipeline.hpp"
#include "submission/sweep.hpp"
#include "transfers/recorder.hpp"
#include "util/error.hpp"

namespace pmf::submission {

bool AutopackagePipeline::kept_job_waiting() const {
  const auto user = registry_->signed_in_user();
  if (!user) return false;
  try {
    for (const auto& row : ctx_->render_store.inflight_pending())
      if (row.owner && row.owner->user_id == user) return true;
    for (const auto& copy : ctx_->render_store.select_pending_render_jobs())
      if (copy.owner_user_id == user) return true;
  } catch (const std::exception& e) {
    // An unreadable queue may hold a kept job: the passes go on at their cap.
    log::warn(kLogTarget, "plugin submit: the queue could not be read for kept jobs",
              {log::display("error", util::error_chain_text(e))});
    return true;
  }
  return false;
}

bool AutopackagePipeline::waits_for_farm() const {
  if (ctx_ && ctx_->api && !ctx_->api->reach().serving()) return true;
  try {
    for (const auto& row : ctx_->render_store.inflight_pending())
      if (row.last_error == std::optional<std::string>(kWaitingForFarm) ||
          row.last_error == std::optional<std::string>(kWaitingForLease))
        return true;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit: the kept jobs could not be read for the farm's trouble",
              {log::display("error", util::error_chain_text(e))});
  }
  return false;
}

std::uint64_t AutopackagePipeline::resume_inflight(ResumeCause cause) {
  // What a sign-out stops waits for the next sign-in, not for this sweep.
  if (ctx_->signing_out.load()) return 0;
  SweepDeps deps{ctx_->render_store, *registry_, entries_, *this, options_.clock};
  std::uint64_t resumed = submission::resume_inflight(deps, cause);
  // A sweep that found no farm drove nothing: what it left waits for it.
  kick_if_waiting();
  return resumed;
}

bool AutopackagePipeline::row_was_paused(const std::string& sid, const std::string& owner) const {
  const auto& store = ctx_->transfers_recorder.store();
  if (!store) return false;
  try {
    const auto row = store->find_transfer(transfers::TransferKind::plugin, sid, owner, true);
    return row && row->paused;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit: a kept submission's pause could not be read — it goes on unpaused",
              {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
    return false;
  }
}

std::size_t AutopackagePipeline::list_kept_submissions() {
  std::vector<InflightSubmitRow> rows;
  try {
    rows = ctx_->render_store.inflight_pending();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit: the kept submissions could not be listed",
              {log::display("error", util::error_chain_text(e))});
    return 0;
  }
  std::size_t listed = 0;
  for (const auto& row : rows) {
    // Only an account's own: an unstamped row is never sent.
    if (!row.owner || !row.owner->user_id) continue;
    const std::int64_t user = *row.owner->user_id;
    // What the create request last met, else what kept it; a row noted
    // before its code was stored reads by its note.
    std::optional<command::Code> why = kept_reason(pending_copy_code(ctx_->render_store, row.sid));
    if (!why && row.last_error_code)
      why = kept_reason(command::read_code(*row.last_error_code, command::Code::render_submit_failed));
    if (!why && row.last_error == std::optional<std::string>(kWaitingForFarm)) why = command::Code::net_unreachable;
    if (!why && row.last_error == std::optional<std::string>(kWaitingForLease)) why = kLeaseWaitCode;
    const std::string owner = std::to_string(user);
    const bool paused = row_was_paused(row.sid, owner);
    registry_->register_submission(row.sid, scene_file_name(row.scene_name), dcc_label(row.scene_name, row.client_id),
                                   true, std::optional<std::string>(owner), false, user);
    registry_->mark_submission_retrying(row.sid, row.last_error.value_or(kRetryNotice), why);
    if (paused) {
      registry_->set_submission_paused(row.sid, true);
      // Its row says paused again, and its next attempt starts paused.
      {
        std::lock_guard lk(controls_mu_);
        held_.insert(row.sid);
      }
      if (ctx_->transfers_recorder.is_recording()) ctx_->transfers_recorder.send(transfers::msg::Paused{row.sid, true});
    }
    ++listed;
  }
  return listed;
}

std::uint64_t resume_inflight(AutopackagePipeline& pipeline, ResumeCause cause) {
  return pipeline.resume_inflight(cause);
}

std::uint64_t AutopackagePipeline::resend_kept(ResumeCause cause) {
  const std::uint64_t sent = render::render_resume_all(*ctx_);
  const std::uint64_t resumed = resume_inflight(cause);
  if (resumed > 0) log::info(kLogTarget, "resume: finished " + std::to_string(resumed) + " plugin submission(s)");
  return sent;
}

std::uint64_t resend_kept_jobs(AutopackagePipeline& pipeline) { return pipeline.resend_kept(ResumeCause::user); }

}  // namespace pmf::submission
