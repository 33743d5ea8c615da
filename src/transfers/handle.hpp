#pragma once
// One engine run's reports into the transfer history. Never touches the
// database, never waits for the recorder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfers/recorder.hpp"
#include "transport/progress_event.hpp"

namespace pmf::transfers {

// What the handle reads of an engine's progress message.
struct TransferReport {
  std::string current_file;
  std::vector<transport::OmittedKeyInfo> omitted_keys;
  std::optional<std::string> failed_reason;
  std::uint64_t bytes_completed = 0, total_bytes = 0;
  double bytes_per_sec = 0;
  double eta_seconds = -1;  // -1 while the engine cannot tell
  std::uint32_t files_completed = 0, total_files = 0, failed = 0;
  bool finished = false;
  bool waiting = false;          // the run waits for the farm to answer
  bool waiting_storage = false;  // for its storage
  transport::UploadOutcome outcome = transport::UploadOutcome::in_flight;
};

// The report of an engine's progress message.
TransferReport transfer_report_of(const transport::ProgressEvent& e);

struct TransferTotals {
  std::uint64_t bytes_done = 0, bytes_total = 0;
  std::uint32_t files_done = 0, files_total = 0;
};

class TransferHandle {
 public:
  std::uint64_t seq() const { return st_->seq; }

 private:
  friend TransferHandle begin_transfer(const TransfersRecorder&, StartRow, std::optional<std::string>,
                                       std::optional<std::string>);
  friend void set_transfer_totals(const TransferHandle&, std::uint64_t, std::uint32_t);
  friend void report_transfer_progress(const TransferHandle&, TransferReport);
  struct State {
    TransfersRecorder recorder;
    std::optional<std::string> owner;
    std::optional<std::string> entries_json;
    std::uint64_t seq = 0;
    std::mutex mu;
    std::optional<StartRow> pending_row;
  };
  explicit TransferHandle(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> st_;
};

TransferHandle begin_transfer(const TransfersRecorder& recorder, StartRow row, std::optional<std::string> owner,
                              std::optional<std::string> asked_keys_json);
// Sends the Start if it is still pending.
void set_transfer_totals(const TransferHandle& h, std::uint64_t bytes_total, std::uint32_t files_total);
void report_transfer_progress(const TransferHandle& h, TransferReport report);
// None for a row whose kind text is no kind.
std::optional<TransferHandle> begin_resumed_transfer(const TransfersRecorder& recorder, const TransferRow& row,
                                                     std::optional<std::string> owner, TransferTotals totals);
// `reason` "cancelled" tells a run the user stopped (the history reads it so).
void finish_transfer_with_outcome(const TransferHandle& h, TransferTotals totals, transport::UploadOutcome outcome,
                                  std::optional<std::string> reason = std::nullopt);

// Row state of a finished report's outcome.
TransferState outcome_state(transport::UploadOutcome outcome);

}  // namespace pmf::transfers
