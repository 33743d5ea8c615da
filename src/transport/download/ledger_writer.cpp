#include "transport/download/ledger_writer.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "log/log.hpp"
#include "transport/download/orchestrator.hpp"
#include "util/runtime.hpp"

namespace pmf::transport::download {

namespace {

std::atomic<std::uint64_t> g_statements{0}, g_commits{0};

// Of a file's checkpoints in one batch only the last one counts.
std::vector<state::DownloadFileWrite> without_stale_checkpoints(std::vector<state::DownloadFileWrite> batch) {
  std::map<std::int64_t, std::size_t> last;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (batch[i].kind == state::DownloadFileWrite::Kind::bytes_done) last[batch[i].id] = i;
  std::vector<state::DownloadFileWrite> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].kind == state::DownloadFileWrite::Kind::bytes_done && last[batch[i].id] != i) continue;
    out.push_back(std::move(batch[i]));
  }
  return out;
}

}  // namespace

LedgerWriter::LedgerWriter(const state::DownloadStore& store) : store_(store) {
  util::Runtime::shared().spawn([this] { loop(); });
}

LedgerWriter::~LedgerWriter() {
  queue_.close();
  std::unique_lock lk(mu_);
  stored_.wait(lk, [&] { return ended_; });
}

LedgerWriter::Totals LedgerWriter::totals() { return {g_statements.load(), g_commits.load()}; }

std::uint64_t LedgerWriter::push(Queued q) {
  std::lock_guard lk(mu_);
  // Counted as one write at least, so its ticket is one of its own.
  queued_ += std::max<std::size_t>(q.writes.size(), 1);
  queue_.send(std::move(q));
  return queued_;
}

std::uint64_t LedgerWriter::push(state::DownloadFileWrite w) {
  Queued one;
  one.writes.push_back(std::move(w));
  return push(std::move(one));
}

std::uint64_t LedgerWriter::set_state(std::int64_t id, state::DownloadFileState state) {
  return push({state::DownloadFileWrite::Kind::state, id, std::string(state::download_file_state_text(state)),
               std::nullopt, 0});
}

std::uint64_t LedgerWriter::set_states(const std::vector<std::int64_t>& ids, state::DownloadFileState state,
                                       std::function<void()> stored) {
  Queued q;
  q.writes.reserve(ids.size());
  const std::string text(state::download_file_state_text(state));
  for (auto id : ids) q.writes.push_back({state::DownloadFileWrite::Kind::state, id, text, std::nullopt, 0});
  q.stored = std::move(stored);
  return push(std::move(q));
}

std::uint64_t LedgerWriter::set_bytes_done(std::int64_t id, std::uint64_t bytes) {
  return push({state::DownloadFileWrite::Kind::bytes_done, id, {}, std::nullopt, static_cast<std::int64_t>(bytes)});
}

std::uint64_t LedgerWriter::set_error(std::int64_t id, std::string_view text) {
  return push({state::DownloadFileWrite::Kind::last_error, id, std::string(text), std::nullopt, 0});
}

std::uint64_t LedgerWriter::set_checksum_kind(std::int64_t id, std::string_view kind,
                                              std::optional<std::string> value) {
  if (id < 1) return 0;
  return push({state::DownloadFileWrite::Kind::checksum_kind, id, std::string(kind), std::move(value), 0});
}

void LedgerWriter::flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = queued_;
  stored_.wait(lk, [&] { return done_ >= target; });
}

void LedgerWriter::flush_until(std::uint64_t ticket) {
  std::unique_lock lk(mu_);
  stored_.wait(lk, [&] { return done_ >= ticket; });
}

void LedgerWriter::store_batch(std::vector<state::DownloadFileWrite> batch) {
  batch = without_stale_checkpoints(std::move(batch));
  if (batch.empty()) return;
  try {
    store_.apply_download_file_writes(batch);
    g_statements += batch.size();
    ++g_commits;
  } catch (const std::exception& e) {
    // One bad write must not take the others with it: each on its own.
    log::warn(
        kOrchestratorTarget, "download ledger batch failed — storing its writes one by one",
        {log::text("error", util::error_chain_text(e)), log::num("writes", static_cast<std::uint64_t>(batch.size()))});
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

void LedgerWriter::loop() {
  // Whatever arrived while the last commit ran goes into the next one.
  while (auto first = queue_.recv()) {
    std::vector<Queued> taken_items;
    taken_items.push_back(std::move(*first));
    while (auto more = queue_.try_recv()) taken_items.push_back(std::move(*more));
    std::vector<state::DownloadFileWrite> batch;
    std::uint64_t taken = 0;
    for (auto& q : taken_items) {
      taken += std::max<std::size_t>(q.writes.size(), 1);
      for (auto& w : q.writes) batch.push_back(std::move(w));
    }
    store_batch(std::move(batch));
    for (auto& q : taken_items) {
      if (!q.stored) continue;
      try {
        q.stored();
      } catch (const std::exception& e) {
        log::warn(kOrchestratorTarget, "download ledger: a follow-up of stored rows failed",
                  {log::text("error", util::error_chain_text(e))});
      }
    }
    std::lock_guard lk(mu_);
    done_ += taken;
    stored_.notify_all();
  }
  // Closed and drained. Notified under the lock: the destructor may go on
  // the moment it sees the flag.
  std::lock_guard lk(mu_);
  ended_ = true;
  stored_.notify_all();
}

}  // namespace pmf::transport::download
