#include "transport/progress_ticker.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/runtime.hpp"

namespace pmf::transport {
namespace {

constexpr std::chrono::milliseconds kPoll{200};

struct Ticker {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<ProgressEmitter>> emitters;
  bool running = false;
};

// Never destroyed: its task may still run while the process ends.
Ticker& ticker() {
  static auto* t = new Ticker;
  return *t;
}

void run(Ticker& t) {
  std::unique_lock l(t.mu);
  for (;;) {
    t.cv.wait_for(l, kPoll);
    std::vector<std::shared_ptr<ProgressEmitter>> live;
    std::erase_if(t.emitters, [&](const std::weak_ptr<ProgressEmitter>& w) {
      auto e = w.lock();
      if (!e) return true;
      live.push_back(std::move(e));
      return false;
    });
    if (t.emitters.empty()) {
      t.running = false;
      return;
    }
    l.unlock();
    for (auto& e : live) e->tick();
    // Released outside the lock: the last holder's release runs the sink's
    // own clean-up.
    live.clear();
    l.lock();
  }
}

}  // namespace

void tick_while_alive(const std::shared_ptr<ProgressEmitter>& emitter) {
  if (!emitter) return;
  Ticker& t = ticker();
  std::lock_guard l(t.mu);
  t.emitters.push_back(emitter);
  if (t.running) return;
  t.running = true;
  Runtime::shared().spawn([&t] { run(t); });
}

}  // namespace pmf::transport
