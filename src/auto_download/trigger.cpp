/*
 * Turns hook calls into download passes that run as runtime tasks, once the memo says that the
 * settings want the job. A known answer starts or declines the call at once; otherwise the call
 * waits in the memo while a single decider task reads the settings, then starts or declines
 * everything that waited for that job. Tasks work on copies of the trigger, which share its memo.
 */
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
    // Stays failed unless the pass returns, so the observer also hears of a pass that threw.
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

void start_pass(const AutoDownloadTrigger& t, std::int64_t job_id, const HookCall& call) {
  spawn_pass_task(std::make_shared<const AutoDownloadTrigger>(t), job_id, call.force, call.expected_user, std::nullopt,
                  "");
}

// Answers the jobs that wait, one after the other, on a task of its own: the
// reconcile calls for every event and goes on at once.
void decide_waiting_jobs(const AutoDownloadTrigger& t) {
  while (auto job = t.memo->next_to_decide()) {
    // Taken before the read and compared with the version after it: if a choice changed in
    // between, settle queues the job again and answers none, and the loop moves on.
    ChoicesVersion before = choices_version(t);
    std::optional<bool> wanted;
    try {
      wanted = autodl_wanted(t, *job).has_value();
    } catch (...) {
      // The pass reads it again and reports the failure.
    }
    auto calls = t.memo->settle(*job, before, choices_version(t), wanted);
    if (!calls) continue;
    for (const auto& call : *calls) {
      // An empty answer, left by a failed read, counts as yes, so the waiting calls are not lost.
      if (wanted.value_or(true))
        start_pass(t, *job, call);
      else if (t.observer)
        t.observer(*job, PassOutcome::declined);
    }
  }
}

void route(const AutoDownloadTrigger& t, std::int64_t job_id, const HookCall& call) {
  if (job_id < 1) return;
  // The current version goes along so that an answer read under older settings is not reused.
  switch (t.memo->admit(job_id, choices_version(t), call)) {
    case WantedMemo::Verdict::wanted:
      start_pass(t, job_id, call);
      return;
    case WantedMemo::Verdict::declined:
      if (t.observer) t.observer(job_id, PassOutcome::declined);
      return;
    case WantedMemo::Verdict::waits:
      return;
    case WantedMemo::Verdict::start_decider:
      // Calls that arrive while this decider runs get "waits" instead, so there is one decider per
      // memo at a time.
      util::Runtime::shared().spawn(
          [self = std::make_shared<const AutoDownloadTrigger>(t)] { decide_waiting_jobs(*self); });
      return;
  }
}

}  // namespace

void AutoDownloadTrigger::spawn_autodl_pass(std::int64_t job_id, bool force) const {
  route(*this, job_id, {force, std::nullopt});
}

void AutoDownloadTrigger::autodl_on_job_status(std::int64_t user_id, std::int64_t job_id, bool terminal) const {
  // A terminal status becomes the pass's force flag, and the user is kept so that the pass can
  // tell another account.
  route(*this, job_id, {terminal, user_id});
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
