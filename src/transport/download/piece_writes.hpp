#pragma once
// The pieces of a ranged file's chunks, written at their offsets by
// threads of the file's own while its chunk workers go on receiving, so no
// worker holds its stream still to write. The pieces queued are bounded in
// bytes, so a disk slower than the line holds the workers back instead of
// filling memory.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/download/file_io.hpp"
#include "util/sync/semaphore.hpp"

namespace pmf::transport::download {

class PieceWrites {
 public:
  // Two, not one for all: the file system takes one buffered write of a
  // file at a time, but while one writer is in it the other holds the next
  // piece ready (measured no slower than one writer); more would only
  // queue on the file's lock.
  static constexpr std::size_t kThreads = 2;
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;

  explicit PieceWrites(std::size_t threads = kThreads, std::size_t max_queued_bytes = kMaxQueuedBytes);
  // Writes what is queued, then stops.
  ~PieceWrites();
  PieceWrites(const PieceWrites&) = delete;
  PieceWrites& operator=(const PieceWrites&) = delete;

  // The pieces of one chunk in flight, into the chunk's own handle of the
  // file; its owner waits for them before closing that handle.
  class Chunk {
   public:
    Chunk(PieceWrites& writes, File& file) : writes_(writes), file_(file) {}
    // Waits for the pieces still queued: they point into this chunk.
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Queues the piece, holding its budget permit until it is written;
    // waits while the queue is full. Throws what an earlier piece's write
    // threw.
    void write(std::string bytes, std::uint64_t offset, util::sync::SemaphorePermit permit);
    // Returns once every piece queued is written; throws the first failure.
    void wait();

   private:
    friend class PieceWrites;
    PieceWrites& writes_;
    File& file_;
    std::size_t pending_ = 0;  // under the writes' lock
    std::exception_ptr error_;
  };

 private:
  struct Piece {
    Chunk* chunk = nullptr;
    std::string bytes;
    std::uint64_t offset = 0;
    util::sync::SemaphorePermit permit;
  };
  void loop();

  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_, room_, written_;
  std::deque<Piece> queue_;
  std::size_t queued_bytes_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: started once everything above is there
};

}  // namespace pmf::transport::download
