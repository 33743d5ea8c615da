/*
 * Turns changes to a run's file rows into queued writes and applies them to the store in batches.
 * The setters only push and hand back a ticket; the batch writer later passes what it collected to
 * `store_batch`, which drops superseded checkpoints and applies the rest in one call. When that
 * call throws, the same writes are tried singly, so a caller waiting on its ticket learns that its
 * write was dealt with, not that it succeeded.
 */
#include "transport/download/ledger_writer.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "log/log.hpp"
#include "transport/download/orchestrator.hpp"

namespace pmf::transport::download {

namespace {

// Shared by all writers of the process, whose tasks may add to them at the same time, hence
// atomic.
std::atomic<std::uint64_t> g_statements{0}, g_commits{0};

// Of a file's checkpoints in one batch only the last one counts.
std::vector<state::DownloadFileWrite> without_stale_checkpoints(std::vector<state::DownloadFileWrite> batch) {
  // Maps a row id to the index of its last checkpoint. For row 7 with bytes_done 100, a state,
  // then bytes_done 300, it holds index 2, so the 100 is skipped and the state and the 300 remain.
  std::map<std::int64_t, std::size_t> last;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (batch[i].kind == state::DownloadFileWrite::Kind::bytes_done) last[batch[i].id] = i;
  std::vector<state::DownloadFileWrite> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Other kinds pass untouched and the order is kept, so a state queued after a checkpoint is
    // still applied after it.
    if (batch[i].kind == state::DownloadFileWrite::Kind::bytes_done && last[batch[i].id] != i) continue;
    out.push_back(std::move(batch[i]));
  }
  return out;
}

}  // namespace

LedgerWriter::LedgerWriter(const state::DownloadStore& store)
    : store_(store), writer_([this](std::vector<state::DownloadFileWrite> batch) { store_batch(std::move(batch)); }) {}

LedgerWriter::Totals LedgerWriter::totals() { return {g_statements.load(), g_commits.load()}; }

std::uint64_t LedgerWriter::set_state(std::int64_t id, state::DownloadFileState state) {
  return writer_.push({state::DownloadFileWrite::Kind::state, id, {}, std::nullopt, 0, state});
}

std::uint64_t LedgerWriter::set_states(const std::vector<std::int64_t>& ids, state::DownloadFileState state,
                                       std::function<void()> stored) {
  std::vector<state::DownloadFileWrite> writes;
  writes.reserve(ids.size());
  for (auto id : ids) writes.push_back({state::DownloadFileWrite::Kind::state, id, {}, std::nullopt, 0, state});
  if (!stored) return writer_.push(std::move(writes));
  return writer_.push(std::move(writes), [stored = std::move(stored)] {
    // An exception of the follow-up ends here as a warning: the rows' writes are already over, and
    // it must not reach the writer's task.
    try {
      stored();
    } catch (const std::exception& e) {
      log::warn(kOrchestratorLogTarget, "download ledger: a follow-up of stored rows failed",
                {log::text("error", util::error_chain_text(e))});
    }
  });
}

std::uint64_t LedgerWriter::set_bytes_done(std::int64_t id, std::uint64_t bytes) {
  return writer_.push(
      {state::DownloadFileWrite::Kind::bytes_done, id, {}, std::nullopt, static_cast<std::int64_t>(bytes)});
}

std::uint64_t LedgerWriter::set_error(std::int64_t id, std::string_view text) {
  return writer_.push({state::DownloadFileWrite::Kind::last_error, id, std::string(text), std::nullopt, 0});
}

std::uint64_t LedgerWriter::set_checksum_kind(std::int64_t id, std::string_view kind,
                                              std::optional<std::string> value) {
  // An id below 1 names no row: nothing is queued, and the 0 is no ticket of a write.
  if (id < 1) return 0;
  return writer_.push({state::DownloadFileWrite::Kind::checksum_kind, id, std::string(kind), std::move(value), 0});
}

void LedgerWriter::store_batch(std::vector<state::DownloadFileWrite> batch) {
  batch = without_stale_checkpoints(std::move(batch));
  if (batch.empty()) return;
  try {
    store_.apply_download_file_writes(batch);
    // Counted after the call returned and after thinning, so skipped checkpoints and failed
    // batches do not show in the totals.
    g_statements += batch.size();
    ++g_commits;
  } catch (const std::exception& e) {
    // One bad write must not take the others with it: each on its own.
    log::warn(
        kOrchestratorLogTarget, "download ledger batch failed — storing its writes one by one",
        {log::text("error", util::error_chain_text(e)), log::num("writes", static_cast<std::uint64_t>(batch.size()))});
    // Goes in batch order, each write a commit of its own: with one bad write among five, the
    // totals grow by four statements and four commits.
    for (const auto& w : batch) {
      try {
        store_.apply_download_file_writes({w});
        ++g_statements;
        ++g_commits;
      } catch (const std::exception&) {
        // dropped, as a failed single write is
      }
    }
  }
}

}  // namespace pmf::transport::download
