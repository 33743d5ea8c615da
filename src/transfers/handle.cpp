/*
 * Turns the reports of one engine run into the recorder's messages, all tagged with the run's seq.
 * Beginning a transfer only stores its row; the Start goes out with the first totals or the first
 * report, whichever comes first. Progress messages follow, and a finished report sends the omitted
 * keys and then the Finish. The handle's lock is held across each send, so threads that report on
 * the same run cannot put a message ahead of its Start.
 */
#include "transfers/handle.hpp"

namespace pmf::transfers {

namespace {
ProgressSnapshot snapshot_of(const TransferReport& r) {
  ProgressSnapshot s;
  s.current_file = r.current_file;
  s.bytes_done = r.bytes_completed;
  s.bytes_total = r.total_bytes;
  s.bytes_per_sec = r.bytes_per_sec;
  s.eta_seconds = r.eta_seconds;
  s.files_done = r.files_completed;
  s.files_total = r.total_files;
  s.waiting = r.waiting;
  s.waiting_storage = r.waiting_storage;
  return s;
}
}  // namespace

TransferReport transfer_report_of(const transport::ProgressEvent& e) {
  TransferReport r;
  r.current_file = e.current_file;
  r.omitted_keys = e.omitted_keys;
  r.failed_reason = e.failed_reason;
  r.bytes_completed = e.bytes_completed;
  r.total_bytes = e.total_bytes;
  r.bytes_per_sec = e.bytes_per_sec;
  r.eta_seconds = e.eta_seconds;
  r.files_completed = e.files_completed;
  r.total_files = e.total_files;
  r.failed = e.failed;
  r.finished = e.finished;
  r.waiting = e.waiting;
  r.waiting_storage = e.waiting_storage;
  r.outcome = e.outcome;
  return r;
}

TransferState outcome_state(transport::UploadOutcome outcome) {
  using O = transport::UploadOutcome;
  switch (outcome) {
    case O::complete:
      return TransferState::complete;
    case O::sync_deferred:
      return TransferState::sync_deferred;
    case O::partial:
      return TransferState::partial;
    case O::in_flight:  // a finished run still reading in flight
    case O::failed:
      break;
  }
  // A value that is none of the enumerators ends here as well, as failed.
  return TransferState::failed;
}

// Sends nothing yet: the row waits in the shared state until its totals are known. The state also
// holds a copy of the recorder, so a living handle keeps the writer's channel open.
TransferHandle begin_transfer(const TransfersRecorder& recorder, StartRow row, std::optional<std::string> owner,
                              std::optional<std::string> asked_keys_json) {
  auto s = std::shared_ptr<TransferHandle::State>(new TransferHandle::State{
      recorder, std::move(owner), std::move(asked_keys_json), recorder.next_seq(), {}, std::move(row)});
  return TransferHandle(std::move(s));
}

void set_transfer_totals(const TransferHandle& h, std::uint64_t bytes_total, std::uint32_t files_total) {
  auto& s = *h.st_;
  std::lock_guard lock(s.mu);
  // Once the Start is out this call does nothing; later totals travel in the reports.
  if (!s.pending_row) return;
  ProgressSnapshot snap;
  snap.bytes_total = bytes_total;
  snap.files_total = files_total;
  s.recorder.send(msg::Start{std::move(*s.pending_row), snap, s.owner, s.entries_json, s.seq});
  s.pending_row.reset();
}

void report_transfer_progress(const TransferHandle& h, TransferReport report) {
  auto& s = *h.st_;
  std::lock_guard lock(s.mu);
  ProgressSnapshot snap = snapshot_of(report);
  // The Start carries totals only. A first report of 30 bytes out of 100 opens the row at 0 of
  // 100, and the Progress or Finish after it brings the 30.
  if (s.pending_row) {
    ProgressSnapshot first;
    first.bytes_total = report.total_bytes;
    first.files_total = report.total_files;
    s.recorder.send(msg::Start{std::move(*s.pending_row), first, s.owner, s.entries_json, s.seq});
    s.pending_row.reset();
  }
  if (!report.finished) {
    s.recorder.send(msg::Progress{std::move(snap), s.seq});
    return;
  }
  // Has to go before the Finish: the writer forgets the seq there and would drop keys that came
  // later.
  if (!report.omitted_keys.empty()) s.recorder.send(msg::OmittedKeys{std::move(report.omitted_keys), s.seq});
  s.recorder.send(msg::Finish{std::nullopt, std::move(snap), outcome_state(report.outcome), report.failed_reason, s.seq,
                              report.failed, std::nullopt});
}

std::optional<TransferHandle> begin_resumed_transfer(const TransfersRecorder& recorder, const TransferRow& row,
                                                     std::optional<std::string> owner, TransferTotals totals) {
  auto kind = transfer_kind_from_str(row.kind);
  if (!kind) return std::nullopt;
  StartRow start;
  start.mode = StartMode::resume_row;
  start.resume_row = row.id;
  start.job_id = row.backend_job_id;
  start.engine_id = row.engine_id.value_or("");
  start.label = row.label;
  start.prefix = row.prefix;
  start.dest = row.dest;
  start.kind = *kind;
  auto h = begin_transfer(recorder, std::move(start), std::move(owner), std::nullopt);
  // Opens the row at zero done; the report below then brings what was done before. With 40 of 100
  // bytes done, the Start says 0 of 100 and the Progress 40 of 100.
  set_transfer_totals(h, totals.bytes_total, totals.files_total);
  TransferReport r;
  r.bytes_completed = totals.bytes_done;
  r.total_bytes = totals.bytes_total;
  r.files_completed = totals.files_done;
  r.total_files = totals.files_total;
  report_transfer_progress(h, std::move(r));
  return h;
}

// Goes through the ordinary report, so a run that ends before any totals were set still sends its
// Start first.
void finish_transfer_with_outcome(const TransferHandle& h, TransferTotals totals, transport::UploadOutcome outcome,
                                  std::optional<std::string> reason) {
  TransferReport r;
  r.finished = true;
  r.outcome = outcome;
  r.failed_reason = std::move(reason);
  r.bytes_completed = totals.bytes_done;
  r.total_bytes = totals.bytes_total;
  r.files_completed = totals.files_done;
  r.total_files = totals.files_total;
  // Files not done count as failed: 10 in total with 7 done gives 3. The comparison keeps the
  // unsigned difference from wrapping when more are done than the total says.
  r.failed = totals.files_total > totals.files_done ? totals.files_total - totals.files_done : 0;
  report_transfer_progress(h, std::move(r));
}

}  // namespace pmf::transfers
