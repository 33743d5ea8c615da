#pragma once
// The pieces the chunk workers of one file write, one write at a time: the
// kernel takes one buffered write of a file at a time, and workers queued
// for its inode lock spin on the CPU while the writer holds it. A worker
// that finds a write under way leaves its piece to the writing worker and
// sleeps until it is written, so the writes follow each other on one thread
// without handing a turn from worker to worker (on a loaded machine each
// hand-over waits for the next worker to be scheduled).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "transport/download/file_io.hpp"

namespace pmf::transport::download {

class FileWrites {
 public:
  // Returns once the piece is written; throws what its write threw.
  void write(File& file, const char* data, std::size_t len, std::uint64_t offset);

 private:
  struct Piece {
    Piece(File* f, const char* d, std::size_t n, std::uint64_t at) : file(f), data(d), len(n), offset(at) {}
    File* file;
    const char* data;
    std::size_t len;
    std::uint64_t offset;
    bool done = false;
    std::exception_ptr error;
    std::condition_variable written;
  };
  std::mutex mu_;
  std::deque<Piece*> queue_;
  bool writing_ = false;
};

}  // namespace pmf::transport::download
