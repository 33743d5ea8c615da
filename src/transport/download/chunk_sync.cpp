/*
 * Makes landed chunks durable, then records them done and adds them to the progress, one batch at
 * a time on the worker's thread.
 */
#include "transport/download/chunk_sync.hpp"

#include "transport/download/step_util.hpp"

namespace pmf::transport::download {

ChunkSync::ChunkSync(DownloadRunContext& run, std::int64_t file_id, const std::filesystem::path& part)
    : run_(run),
      file_id_(file_id),
      file_(part, File::Mode::read),
      // Whatever landed while the last sync ran shares the next one.
      worker_([this](std::vector<Landed>& batch, std::vector<std::exception_ptr>& failed) {
        try {
          commit(batch);
        } catch (...) {
          // The batch shares one sync and one record call, so each of its chunks gets the same
          // failure.
          failed.insert(failed.end(), batch.size(), std::current_exception());
        }
      }) {}

void ChunkSync::commit(const std::vector<Landed>& batch) {
  // This must come first: if it throws, no row is written and no byte is counted.
  file_.sync();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  rows.reserve(batch.size());
  for (const auto& l : batch) rows.emplace_back(l.span.chunk_index, l.crc);
  run_.store->record_synced_chunks_done(file_id_, rows);
  for (const auto& l : batch) {
    run_.progress->bytes_done.fetch_add(l.span.length);
    run_.progress->emit_progress(false);
  }
}

}  // namespace pmf::transport::download
