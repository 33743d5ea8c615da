#include "transport/upload/ledger_writes.hpp"

#include <utility>

#include "log/log.hpp"
#include "state/db_health.hpp"
#include "transport/upload/internal.hpp"

namespace pmf::transport::upload {

LedgerWrites::LedgerWrites(state::ResumeStore store)
    : store_(std::move(store)),
      writer_([this](std::vector<state::UploadJobWrite> batch) { store_batch(std::move(batch)); }) {}

void LedgerWrites::begin(state::UploadJobRow row) {
  state::UploadJobWrite w;
  w.kind = state::UploadJobWrite::Kind::begin;
  w.row = std::move(row);
  writer_.push(std::move(w));
}

void LedgerWrites::set_state(const std::string& key, state::UploadJobState state) {
  state::UploadJobWrite w;
  w.row.key = key;
  w.state = state;
  writer_.push(std::move(w));
}

void LedgerWrites::mark_unsent(const std::string& key, std::optional<std::string> last_error) {
  state::UploadJobWrite w;
  w.kind = state::UploadJobWrite::Kind::unsent;
  w.row.key = key;
  w.last_error = std::move(last_error);
  writer_.push(std::move(w));
}

void LedgerWrites::store_batch(std::vector<state::UploadJobWrite> batch) {
  try {
    store_.apply_upload_job_writes(batch);
    return;
  } catch (const std::exception& e) {
    // One bad write must not take the others with it: each on its own.
    log::warn(kLogTarget, "upload ledger batch failed — storing its writes one by one",
              {log::display("error", util::error_chain_text(e)),
               log::num("writes", static_cast<std::uint64_t>(batch.size()))});
  }
  for (const auto& w : batch) {
    try {
      store_.apply_upload_job_writes({w});
    } catch (const std::exception& e) {
      // Ledger upkeep, as each of these writes was before: the file's
      // outcome stands without its row, and a run without a row sends it again.
      // A full disk is the run's failure, told where the run ends.
      if (state::is_database_full(e)) lost_to_full_disk_.store(true);
      log::warn(kLogTarget, "upload ledger write dropped",
                {log::text("key", w.row.key), log::display("error", util::error_chain_text(e))});
    }
  }
}

}  // namespace pmf::transport::upload
