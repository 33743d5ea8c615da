// An outage of the farm: its API and storage ports stop listening (a client
// meets "connection refused", as when the farm is down) while the state
// stays, so the same farm answers again on the same ports afterwards.
#include <sys/socket.h>

#include <array>
#include <thread>

#include "farm.hpp"

namespace farm_emu {

namespace {

int port_of(const std::string& hostport) { return std::stoi(hostport.substr(hostport.rfind(':') + 1)); }

}  // namespace

bool Farm::set_outage(bool on) {
  std::lock_guard outage(outage_mu_);
  if (on == outage_) return false;
  std::array<httplib::Server*, 2> servers{api_srv_.get(), s3_srv_.get()};
  if (on) {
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
  std::string host;
  std::array<int, 2> ports{};
  {
    std::lock_guard lk(mu);
    host = cfg.host;
    ports = {port_of(api_host), port_of(s3_host)};
  }
  const std::size_t fds_before = listen_fds_.size();
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (!servers[i]->bind_to_port(host, ports[i])) throw std::runtime_error("outage: cannot bind again");
  for (std::size_t i = fds_before; i < listen_fds_.size(); ++i) ::listen(listen_fds_[i], 1024);
  for (std::size_t i = 0; i < servers.size(); ++i)
    threads_[i] = std::thread([srv = servers[i]] { srv->listen_after_bind(); });
  for (auto* srv : servers)
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
