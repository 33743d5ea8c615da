// An outage of the farm: its API and storage ports stop listening (a client
// meets "connection refused", as when the farm is down) while the state
// stays, so the same farm answers again on the same ports afterwards.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "farm.hpp"

namespace farm_emu {

namespace {

int port_of(const std::string& hostport) { return std::stoi(hostport.substr(hostport.rfind(':') + 1)); }

// A socket bound to host:port beside the server's own, never listening.
int hold_port(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("outage: cannot resolve " + host);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  int one = 1;
  // Without SO_REUSEADDR: Linux lets sockets that all carry it share a port
  // nobody listens on, which is what the hold keeps others from.
  const bool held = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 &&
                    ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!held) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("outage: cannot hold port " + std::to_string(port));
  }
  return fd;
}

void release_ports(std::vector<int>& holds) {
  for (int fd : holds) ::close(fd);
  holds.clear();
}

}  // namespace

bool Farm::set_outage(bool on) {
  std::lock_guard outage(outage_mu_);
  if (on == outage_) return false;
  std::array<httplib::Server*, 2> servers{api_srv_.get(), s3_srv_.get()};
  std::string host;
  std::array<int, 2> ports{};
  {
    std::lock_guard lk(mu);
    host = cfg.host;
    ports = {port_of(api_host), port_of(s3_host)};
  }
  if (on) {
    try {
      for (int port : ports) outage_holds_.push_back(hold_port(host, port));
    } catch (...) {
      release_ports(outage_holds_);
      throw;
    }
    {
      std::lock_guard lk(rt_.mu);
      for (auto& [_, s] : rt_.streams) s->closing = true;
    }
    rt_.cv.notify_all();
    release_hangs();
    for (auto* srv : servers) srv->stop();
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (threads_[i].joinable()) threads_[i].join();
    outage_ = true;
    return true;
  }
  const std::size_t fds_before = listen_fds_.size();
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (!servers[i]->bind_to_port(host, ports[i])) throw std::runtime_error("outage: cannot bind again");
  for (std::size_t i = fds_before; i < listen_fds_.size(); ++i) ::listen(listen_fds_[i], 1024);
  for (std::size_t i = 0; i < servers.size(); ++i)
    threads_[i] = std::thread([srv = servers[i]] { srv->listen_after_bind(); });
  for (auto* srv : servers)
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release_ports(outage_holds_);
  outage_ = false;
  return true;
}

void Farm::register_outage_routes() {
  route(control_routes_, "POST", "/outage", [this](Call& c) {
    json b = body_json(c);
    bool changed = set_outage(b.value("on", true));
    send_json(c.res, 200, json{{"on", b.value("on", true)}, {"changed", changed}});
  });
}

}  // namespace farm_emu
