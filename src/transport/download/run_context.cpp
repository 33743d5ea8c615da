/*
 * Builds the state that the file steps of one download run share, and gives them their common
 * operations on it. The ledger writer and the finisher are created on first use, so a run that
 * needs neither starts neither. Pause switches begin as private ones that are off; a caller may
 * swap them, and must do so before follow_pauses copies them into the progress probe.
 */
#include "transport/download/run_context.hpp"

#include "transport/download/finisher.hpp"
#include "transport/download/ledger_writer.hpp"

namespace pmf::transport::download {

DownloadEntry make_entry(std::string key, std::string etag, std::uint64_t size) {
  // The limit itself is not ranged: 268435456 bytes go in one GET, 268435457 bytes in ranges.
  return DownloadEntry{std::move(key), std::move(etag), size, size > kRangedAbove};
}

// Budget and store are kept as plain pointers, so both must outlive the run.
std::shared_ptr<DownloadRunContext> build_run_context(std::shared_ptr<DownloadSigner> signer,
                                                      util::sync::Semaphore& budget, const state::DownloadStore& store,
                                                      std::shared_ptr<ProgressEmitter> progress, std::string job_id,
                                                      std::string prefix, std::filesystem::path dest_root,
                                                      DownloadTuning tuning) {
  auto run = std::make_shared<DownloadRunContext>();
  run->job_id = std::move(job_id);
  run->prefix = std::move(prefix);
  run->dest_root = std::move(dest_root);
  run->tuning = tuning;
  // One clock for the run: the signer's, unless the tuning names its own.
  if (!run->tuning.retry.clock && signer) run->tuning.retry.clock = signer->clock;
  // Moves the signer away, so its clock has to be read before this line.
  run->signer = std::move(signer);
  run->byte_budget = &budget;
  run->global_pause = std::make_shared<util::sync::Watch<bool>>(false);
  run->job_pause = std::make_shared<util::sync::Watch<bool>>(false);
  run->store = &store;
  run->progress = std::move(progress);
  // While the farm is away the run says that it waits for it.
  if (run->progress)
    run->progress->set_waiting_probe([spell = run->tuning.retry.spell] { return spell->on(); },
                                     [spell = run->tuning.retry.spell] { return spell->storage(); });
  // The weak pointer keeps the signer's callback from holding the progress emitter alive after the
  // run.
  if (run->signer && run->progress)
    run->signer->on_stall = [w = std::weak_ptr<ProgressEmitter>(run->progress)] {
      if (auto p = w.lock()) p->note_stall();
    };
  return run;
}

LedgerWriter& DownloadRunContext::ledger() {
  std::call_once(ledger_once_, [this] { ledger_ = std::make_shared<LedgerWriter>(*store); });
  return *ledger_;
}

// Hands the finisher a reference to this context, which therefore must not go away before it.
FileFinisher& DownloadRunContext::finisher() {
  std::call_once(finisher_once_, [this] { finisher_ = std::make_shared<FileFinisher>(*this); });
  return *finisher_;
}

// Later failures leave the first code in place, and after a cancel none is recorded. The lock is
// needed because files fail on several threads.
void keep_first_error(DownloadRunContext& run, Failure failure) {
  if (run.is_cancelled()) return;
  std::lock_guard lk(run.first_error_mu);
  if (!run.first_error) run.first_error = failure_code(failure);
}

void follow_pauses(DownloadRunContext& run) {
  if (!run.progress) return;
  run.progress->set_pause_probe(
      [g = run.global_pause, j = run.job_pause] { return (g && g->get()) || (j && j->get()); });
}

// After each wait both switches are read again. With both on, it waits for the global one, then
// finds the job's still on and waits for that too. Cancel is tested first, so a cancelled run gets
// false even when nothing is paused.
bool pause_gate(const DownloadRunContext& run) {
  auto stop = run.cancelled.get_token();
  for (;;) {
    if (stop.stop_requested()) return false;
    bool g = run.global_pause && run.global_pause->get();
    bool j = run.job_pause && run.job_pause->get();
    if (!g && !j) return true;
    const auto& w = g ? run.global_pause : run.job_pause;
    if (!w->wait_until([](bool p) { return !p; }, stop)) return false;
  }
}

}  // namespace pmf::transport::download
