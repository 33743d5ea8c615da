#pragma once
// An AutoManageApp for tests: the context and state of the test, page
// events and tray refreshes recorded, and a run that can be replaced.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dcc/install/auto_manage.hpp"

namespace pmf::test {

struct ManageRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  int tray_refreshes = 0;

  std::vector<std::pair<std::string, std::string>> events_now() {
    std::lock_guard l(mu);
    return events;
  }
  // Waits until `n` events of that name were emitted.
  void wait_events(const std::string& name, std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] {
      std::size_t k = 0;
      for (auto& e : events) k += e.first == name;
      return k >= n;
    });
  }
  void wait_refreshes(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return tray_refreshes >= n; });
  }
};

inline dcc::install::AutoManageApp manage_app(std::shared_ptr<context::AppContext> ctx, const dcc::DccHost& host,
                                              std::shared_ptr<ManageRecorder> rec,
                                              std::shared_ptr<dcc::install::AutoManageState> state = nullptr) {
  if (!state) state = std::make_shared<dcc::install::AutoManageState>();
  dcc::install::AutoManageApp app;
  app.context = [ctx] { return ctx; };
  app.state = [state] { return state; };
  app.host = host;
  app.emit = [rec](std::string_view name, const util::OrderedJson& payload) {
    {
      std::lock_guard l(rec->mu);
      rec->events.emplace_back(std::string(name), payload.dump());
    }
    rec->cv.notify_all();
  };
  app.refresh_tray = [rec] {
    {
      std::lock_guard l(rec->mu);
      ++rec->tray_refreshes;
    }
    rec->cv.notify_all();
  };
  return app;
}

}  // namespace pmf::test
