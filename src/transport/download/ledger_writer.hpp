#pragma once
// The file rows' writes of one run, committed by one task of the runtime in
// transactions (util::BatchWriter). A caller that must know its writes are
// stored (a file's end state, before the run reports it) waits for the
// commit that carries them; checkpoints only queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/download_store.hpp"
#include "util/batch_writer.hpp"

namespace pmf::transport::download {

class LedgerWriter {
 public:
  explicit LedgerWriter(const state::DownloadStore& store);
  ~LedgerWriter() = default;  // stores what is queued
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
  void flush() { writer_.flush(); }
  // The same for the writes up to a ticket only, so that a file step does
  // not wait for the writes other files queued after its own.
  void flush_until(std::uint64_t ticket) { writer_.flush_until(ticket); }
  std::uint64_t last_ticket() { return writer_.last_ticket(); }

  // Statements and commits of every writer of this process so far.
  struct Totals {
    std::uint64_t statements = 0;
    std::uint64_t commits = 0;
  };
  static Totals totals();

 private:
  void store_batch(std::vector<state::DownloadFileWrite> batch);

  const state::DownloadStore& store_;
  util::BatchWriter<state::DownloadFileWrite> writer_;  // last: its task uses the above
};

}  // namespace pmf::transport::download
