#include "transport/download/file_writes.hpp"

namespace pmf::transport::download {

void FileWrites::write(File& file, const char* data, std::size_t len, std::uint64_t offset) {
  Piece mine(&file, data, len, offset);
  std::unique_lock lk(mu_);
  queue_.push_back(&mine);
  if (writing_) {
    mine.written.wait(lk, [&] { return mine.done; });
  } else {
    // This worker writes until no piece waits, its own among them.
    writing_ = true;
    while (!queue_.empty()) {
      Piece* p = queue_.front();
      queue_.pop_front();
      lk.unlock();
      try {
        p->file->pwrite_all(p->data, p->len, p->offset);
      } catch (...) {
        p->error = std::current_exception();  // thrown by the worker whose piece it is
      }
      lk.lock();
      p->done = true;
      if (p != &mine) p->written.notify_one();
    }
    writing_ = false;
  }
  if (mine.error) std::rethrow_exception(mine.error);
}

}  // namespace pmf::transport::download
