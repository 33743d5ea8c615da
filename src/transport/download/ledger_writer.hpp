#pragma once
// The file rows' writes of one run, committed by one task of the runtime in
// transactions. Sixteen workers each committing one statement at a time
// queue on the database's single write lock; one writer folds whatever
// arrived in the meantime into one commit. A caller that must know its
// writes are stored (a file's end state, before the run reports it) waits
// for the commit that carries them; checkpoints only queue.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/download_store.hpp"
#include "util/sync/channel.hpp"

namespace pmf::transport::download {

class LedgerWriter {
 public:
  explicit LedgerWriter(const state::DownloadStore& store);
  ~LedgerWriter();  // stores what is queued
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;

  // Each answers the write's ticket for `flush_until`.
  std::uint64_t set_state(std::int64_t id, state::DownloadFileState state);
  std::uint64_t set_bytes_done(std::int64_t id, std::uint64_t bytes);
  std::uint64_t set_error(std::int64_t id, std::string_view text);
  std::uint64_t set_checksum_kind(std::int64_t id, std::string_view kind, std::optional<std::string> value);
  // One state for many rows, all in one commit. `stored`, when given, runs
  // on the writer's task once that commit is over (or its writes were
  // dropped), before a flush that waits for them returns: so whoever marks
  // rows need not wait for the commit to act on it.
  std::uint64_t set_states(const std::vector<std::int64_t>& ids, state::DownloadFileState state,
                           std::function<void()> stored = {});

  // Returns once every write queued before the call was committed, or
  // failed: a failed write is dropped, as a failed single write would be.
  void flush();
  // The same for the writes up to a ticket only, so that a file step does
  // not wait for the writes other files queued after its own.
  void flush_until(std::uint64_t ticket);

  // Statements and commits of every writer of this process so far.
  struct Totals {
    std::uint64_t statements = 0;
    std::uint64_t commits = 0;
  };
  static Totals totals();

 private:
  struct Queued {
    std::vector<state::DownloadFileWrite> writes;
    std::function<void()> stored;
  };
  std::uint64_t push(Queued q);
  std::uint64_t push(state::DownloadFileWrite w);
  void store_batch(std::vector<state::DownloadFileWrite> batch);
  void loop();

  const state::DownloadStore& store_;
  // Writes sent together stay together in one batch.
  util::sync::Channel<Queued> queue_;
  std::mutex mu_;  // held while a write gets its ticket and its place
  std::condition_variable stored_;
  std::uint64_t queued_ = 0;  // writes ever queued
  std::uint64_t done_ = 0;    // of those, committed or dropped
  bool ended_ = false;        // the writer's task has returned
};

}  // namespace pmf::transport::download
