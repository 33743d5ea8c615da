#pragma once
// The chunks of a ranged file that landed in its ".part" file, recorded
// done in batches, each batch after one sync of the file. A done row so
// always names bytes that were on stable storage before it said so, and a
// resume trusts it without reading the chunk back. Chunk workers hand
// their chunk over and go on; one thread of the file syncs and records.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <vector>

#include "transport/download/chunk_grid.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/run_context.hpp"
#include "util/sync/batch_worker.hpp"

namespace pmf::transport::download {

class ChunkSync {
 public:
  ChunkSync(DownloadRunContext& run, std::int64_t file_id, const std::filesystem::path& part);
  ChunkSync(const ChunkSync&) = delete;
  ChunkSync& operator=(const ChunkSync&) = delete;

  // The chunk's bytes are all written; a later sync records it.
  void landed(const ChunkSpan& span, std::uint32_t crc) { worker_.push({span, crc}); }
  // Waits until every chunk landed so far is synced and recorded, and
  // answers one failure per chunk that could not be (since the last call).
  std::vector<std::exception_ptr> drain() { return worker_.drain(); }

 private:
  struct Landed {
    ChunkSpan span;
    std::uint32_t crc = 0;
  };
  void commit(const std::vector<Landed>& batch);

  DownloadRunContext& run_;
  const std::int64_t file_id_;
  File file_;  // opened before any chunk is written, so its sync sees every write error
  // Last: records what landed, then stops, before the file is closed.
  util::sync::BatchWorker<Landed, std::exception_ptr> worker_;
};

}  // namespace pmf::transport::download
