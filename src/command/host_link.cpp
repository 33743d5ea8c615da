/*
 * Counts callers under the mutex but runs them outside it, so calls may overlap while close waits
 * for the count to reach zero.
 */
#include "command/host_link.hpp"

namespace pmf::command {

bool HostLink::with(const std::function<void(Host&)>& fn) {
  Host* host = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!host_) return false;
    host = host_;
    ++calls_;
  }
  // Lowers the count also when fn throws; otherwise close would wait forever.
  struct Leave {
    HostLink& link;
    ~Leave() {
      std::lock_guard lk(link.mu_);
      if (--link.calls_ == 0) link.idle_.notify_all();
    }
  } leave{*this};
  fn(*host);
  return true;
}

void HostLink::close() {
  std::unique_lock lk(mu_);
  host_ = nullptr;
  idle_.wait(lk, [&] { return calls_ == 0; });
}

}  // namespace pmf::command
