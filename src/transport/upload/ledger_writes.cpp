#include "transport/upload/ledger_writes.hpp"

#include <utility>

#include "log/log.hpp"
#include "state/db_health.hpp"
#include "transport/upload/internal.hpp"

namespace pmf::transport::upload {

LedgerWrites::LedgerWrites(state::ResumeStore store)
    : store_(std::move(store)),
      writer_([this](std::vector<state::UploadJobWrite> batch) { store_batch(std::move(batch)); }) {}

namespace {

bool same_begun_row(const state::UploadJobRow& a, const state::UploadJobRow& b) {
  return a.full_object_crc == b.full_object_crc && a.source_size == b.source_size && a.source_mtime == b.source_mtime &&
         a.source_path == b.source_path && a.upload_id == b.upload_id;
}

state::UploadJobWrite begin_write(state::UploadJobRow row,
                                  state::UploadJobWrite::Kind kind = state::UploadJobWrite::Kind::begin) {
  state::UploadJobWrite w;
  w.kind = kind;
  w.row = std::move(row);
  return w;
}

}  // namespace

void LedgerWrites::begin(state::UploadJobRow row) {
  // The row stored ahead described other bytes (the file was written since):
  // this one takes its place whole.
  auto kind = state::UploadJobWrite::Kind::begin;
  {
    std::lock_guard l(ahead_mu_);
    auto it = stored_ahead_.find(row.key);
    if (it != stored_ahead_.end()) {
      const bool same = same_begun_row(it->second, row);
      stored_ahead_.erase(it);
      if (same) return;
      kind = state::UploadJobWrite::Kind::replace;
    }
  }
  const std::string key = row.key;
  writer_.flush_until(writer_.push(begin_write(std::move(row), kind)));
  std::lock_guard l(ahead_mu_);
  dropped_begins_.erase(key);
}

void LedgerWrites::begin_ahead(std::vector<state::UploadJobRow> rows) {
  if (rows.empty()) return;
  std::vector<state::UploadJobWrite> writes;
  writes.reserve(rows.size());
  for (const auto& r : rows) writes.push_back(begin_write(r));
  writer_.flush_until(writer_.push(std::move(writes)));
  std::lock_guard l(ahead_mu_);
  for (auto& r : rows) {
    // A row the write lost is its file's own to write.
    if (dropped_begins_.erase(r.key)) continue;
    std::string key = r.key;
    stored_ahead_.insert_or_assign(std::move(key), std::move(r));
  }
}

void LedgerWrites::set_state(const std::string& key, state::UploadJobState state) {
  state::UploadJobWrite w;
  w.row.key = key;
  w.state = state;
  writer_.push(std::move(w));
}

void LedgerWrites::mark_unsent(const std::string& key, std::optional<command::Code> last_error) {
  state::UploadJobWrite w;
  w.kind = state::UploadJobWrite::Kind::unsent;
  w.row.key = key;
  if (last_error) w.last_error = command::code_string(*last_error);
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
      if (w.kind != state::UploadJobWrite::Kind::state && w.kind != state::UploadJobWrite::Kind::unsent) {
        std::lock_guard l(ahead_mu_);
        dropped_begins_.insert(w.row.key);
      }
      log::warn(kLogTarget, "upload ledger write dropped",
                {log::text("key", w.row.key), log::display("error", util::error_chain_text(e))});
    }
  }
}

}  // namespace pmf::transport::upload
