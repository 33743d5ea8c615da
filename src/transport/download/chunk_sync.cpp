#include "transport/download/chunk_sync.hpp"

#include "transport/download/step_util.hpp"

namespace pmf::transport::download {

ChunkSync::ChunkSync(DownloadRunContext& run, std::int64_t file_id, const std::filesystem::path& part)
    : run_(run), file_id_(file_id), file_(part, File::Mode::read), thread_([this] { loop(); }) {}

ChunkSync::~ChunkSync() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ChunkSync::landed(const ChunkSpan& span, std::uint32_t crc) {
  {
    std::lock_guard lk(mu_);
    pending_.push_back({span, crc});
  }
  wake_.notify_one();
}

std::vector<std::exception_ptr> ChunkSync::drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return pending_.empty() && !busy_; });
  return std::exchange(failures_, {});
}

void ChunkSync::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;
    // Whatever landed while the last sync ran shares the next one.
    std::vector<Landed> batch = std::exchange(pending_, {});
    busy_ = true;
    lk.unlock();
    std::exception_ptr failed;
    try {
      commit(batch);
    } catch (...) {
      failed = std::current_exception();
    }
    lk.lock();
    if (failed) failures_.insert(failures_.end(), batch.size(), failed);
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

void ChunkSync::commit(const std::vector<Landed>& batch) {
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
