#pragma once
// The ledger rows of a run's single-PUT files, written by one task
// (util::BatchWriter) instead of the workers: thirty-two workers each
// committing three statements a file queued on the database's four
// connections and its one write lock. A file's "begun" row is stored before
// its body goes (a stored object without a row would be sent again and not
// counted after a kill); the rows after it only follow what happened, so a
// crash that loses the last batch leaves a begun row, which the next run
// checks against storage. The run flushes them before anything reads them
// back (its completion).
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command/codes.hpp"
#include "state/resume_store.hpp"
#include "util/batch_writer.hpp"

namespace pmf::transport::upload {

class LedgerWrites {
 public:
  explicit LedgerWrites(state::ResumeStore store);
  ~LedgerWrites() = default;  // stores what is queued
  LedgerWrites(const LedgerWrites&) = delete;
  LedgerWrites& operator=(const LedgerWrites&) = delete;

  // The row of a file whose PUT begins (a row the key has keeps its state
  // and takes the row's CRC), stored when this returns: one the signing
  // ahead stored for these same bytes is not written again.
  void begin(state::UploadJobRow row);
  // The begun rows of a sign batch, stored in one batch when this returns;
  // their files' own begin() then writes nothing.
  void begin_ahead(std::vector<state::UploadJobRow> rows);
  void set_state(const std::string& key, state::UploadJobState state);
  void mark_unsent(const std::string& key, std::optional<command::Code> last_error);
  // Returns once every write queued before it was stored or dropped.
  void flush() { writer_.flush(); }
  // A write was dropped because the data folder's disk is full: the run has
  // no record to resume from.
  bool lost_to_full_disk() const { return lost_to_full_disk_.load(); }

 private:
  void store_batch(std::vector<state::UploadJobWrite> batch);

  const state::ResumeStore store_;
  std::atomic<bool> lost_to_full_disk_{false};
  std::mutex ahead_mu_;
  // Begun rows stored by begin_ahead, by key, until their file begins.
  std::map<std::string, state::UploadJobRow> stored_ahead_;
  std::set<std::string> dropped_begins_;             // begun rows a failed write lost
  util::BatchWriter<state::UploadJobWrite> writer_;  // last: its task uses the above
};

}  // namespace pmf::transport::upload
