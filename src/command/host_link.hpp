#pragma once
// The host as a thread that is not one of its tasks holds it: the ledger's
// sink, the submission registry's publisher, the bridge's and the bell's
// sends run on threads that may outlive the host. They reach it through
// the link until the host's end closes it; the close waits for a call
// under way, and no later call reaches the host.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace pmf::command {

class Host;

class HostLink {
 public:
  explicit HostLink(Host& host) : host_(&host) {}
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Runs fn with the host unless the link is closed: false then.
  bool with(const std::function<void(Host&)>& fn);
  // The host ends: returns once no call is under way.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  Host* host_;
  std::size_t calls_ = 0;
};

}  // namespace pmf::command
