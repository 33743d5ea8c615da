/*
 * Writes queued pieces of a file at their offsets on background threads. `Chunk::write` adds a
 * piece to the shared queue, `loop` takes it and writes it outside the lock, and the chunk's
 * pending count tells `wait` and the destructor when its pieces are through. One mutex guards the
 * queue and the chunks' counts and errors, so each chunk must be gone before its `PieceWrites`.
 */
#include "transport/download/piece_writes.hpp"

#include <algorithm>

namespace pmf::transport::download {

PieceWrites::PieceWrites(std::size_t threads, std::size_t max_queued_bytes) : max_queued_(max_queued_bytes) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) threads_.emplace_back([this] { loop(); });
}

PieceWrites::~PieceWrites() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void PieceWrites::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // Leaves only on an empty queue, so pieces still queued at stop are written first.
    if (queue_.empty()) return;
    Piece p = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    std::exception_ptr error;
    try {
      p.chunk->file_.pwrite_all(p.bytes.data(), p.bytes.size(), p.offset);
    } catch (...) {
      error = std::current_exception();
    }
    const std::size_t n = p.bytes.size();
    Chunk* chunk = p.chunk;
    p = {};  // the bytes and their permit go before the next piece is taken
    lk.lock();
    queued_bytes_ -= n;
    if (error && !chunk->error_) chunk->error_ = error;
    // One waiter for room at a time: each piece written wakes the next.
    room_.notify_one();
    // Last touch of the chunk, under the lock: its owner may destroy it once this reaches 0.
    if (--chunk->pending_ == 0) written_.notify_all();
  }
}

void PieceWrites::Chunk::write(std::string bytes, std::uint64_t offset, util::sync::SemaphorePermit permit) {
  std::unique_lock lk(writes_.mu_);
  if (error_) std::rethrow_exception(error_);
  const std::size_t n = bytes.size();
  // One piece always goes, however large.
  writes_.room_.wait(lk,
                     [&] { return writes_.queued_bytes_ == 0 || writes_.queued_bytes_ + n <= writes_.max_queued_; });
  // Given back only after the write, so pieces being written count against the limit too.
  writes_.queued_bytes_ += n;
  ++pending_;
  writes_.queue_.push_back({this, std::move(bytes), offset, std::move(permit)});
  lk.unlock();
  writes_.work_.notify_one();
}

void PieceWrites::Chunk::wait() {
  std::unique_lock lk(writes_.mu_);
  writes_.written_.wait(lk, [&] { return pending_ == 0; });
  if (error_) std::rethrow_exception(error_);
}

// Drops a stored error silently; only `write` and `wait` report one.
PieceWrites::Chunk::~Chunk() {
  std::unique_lock lk(writes_.mu_);
  writes_.written_.wait(lk, [&] { return pending_ == 0; });
}

}  // namespace pmf::transport::download
