#include "auto_download/trigger.hpp"

#include "auto_download/pass.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::auto_download {

void spawn_pass_task(std::shared_ptr<const AutoDownloadTrigger> trigger, std::int64_t job_id, bool force,
                     std::optional<std::int64_t> expected_user, std::optional<std::string> expected_owner_key,
                     std::string failure_suffix) {
  util::Runtime::shared().spawn([trigger = std::move(trigger), job_id, force, expected_user,
                                 key = std::move(expected_owner_key), suffix = std::move(failure_suffix)] {
    PassOutcome outcome = PassOutcome::failed;
    try {
      outcome = autodl_relist(*trigger, job_id, force, expected_user, key);
    } catch (const std::exception& e) {
      log::warn(kAutodlLogTarget,
                "auto-download job " + std::to_string(job_id) + suffix + " skipped: " + util::error_chain_text(e));
    } catch (...) {
      log::warn(kAutodlLogTarget, "auto-download job " + std::to_string(job_id) + suffix + " skipped: unknown failure");
    }
    if (trigger->observer) trigger->observer(job_id, outcome);
  });
}

namespace {

// Decided on the caller's thread: most events are for jobs that nobody wants
// downloaded, and a task for each of them costs the reconcile more than the
// two reads. A store that cannot be read leaves the decision to the pass,
// which reports the failure.
bool worth_a_pass(const AutoDownloadTrigger& t, std::int64_t job_id) {
  bool wanted = true;
  try {
    wanted = autodl_wanted(t, job_id).has_value();
  } catch (...) {
    // The pass reads it again and reports the failure.
  }
  if (!wanted && t.observer) t.observer(job_id, PassOutcome::declined);
  return wanted;
}

}  // namespace

void AutoDownloadTrigger::spawn_autodl_pass(std::int64_t job_id, bool force) const {
  if (job_id < 1 || !worth_a_pass(*this, job_id)) return;
  spawn_pass_task(std::make_shared<const AutoDownloadTrigger>(*this), job_id, force, std::nullopt, std::nullopt, "");
}

void AutoDownloadTrigger::autodl_on_job_status(std::int64_t user_id, std::int64_t job_id, bool terminal) const {
  if (job_id < 1 || !worth_a_pass(*this, job_id)) return;
  spawn_pass_task(std::make_shared<const AutoDownloadTrigger>(*this), job_id, terminal, user_id, std::nullopt, "");
}

std::shared_ptr<AutoDownloadTrigger> new_auto_download_trigger(const std::shared_ptr<context::AppContext>& ctx) {
  auto t = std::make_shared<AutoDownloadTrigger>();
  t->ctx = ctx;
  t->recorder = true;
  t->settings_group = true;
  t->owner_map = true;
  return t;
}

}  // namespace pmf::auto_download
