#pragma once
// The render queue's in-process state beside its table: the per-key send
// locks, what this process run learned about each key's sends, and the
// limits and clock its waits use. One per store, shared by every driver of
// the process, lost when the process ends (the table is the durable record).
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/clock.hpp"

namespace pmf::state {

// Time limits of the render queue and of the job commands.
struct RenderLimits {
  std::chrono::milliseconds create{90'000};          // one create request, answer read
  std::chrono::milliseconds question{30'000};        // one resolve question
  std::chrono::milliseconds resolve_budget{60'000};  // all questions of one drive
  std::size_t max_questions = 8;                     // per drive
  std::chrono::milliseconds pending_wait{600'000};   // a copy the farm calls pending
  std::chrono::milliseconds cap_follow_up{2'000};    // follow-up after the question cap
  std::chrono::milliseconds farm_call{30'000};       // one job read or board post
  std::chrono::milliseconds qc_request{20'000};      // the QC summaries of the job list
};

struct SubmitKeyState {
  using Instant = platform::Clock::time_point;
  std::set<std::string> armed;                            // enqueued by this run
  std::map<std::string, Instant> unsettled;               // key -> start of its last open send
  std::set<std::string> settled;                          // last send reached a definite end
  std::set<std::pair<std::string, std::string>> cleared;  // (scope text, copy key)
  std::set<std::string> follow_ups;                       // a follow-up drive waits
  Instant started;
};

class RenderRegistries {
 public:
  RenderRegistries();
  RenderRegistries(const RenderRegistries&) = delete;
  RenderRegistries& operator=(const RenderRegistries&) = delete;

  // Before any drive (the context's, or a test's): the clock, and `started`
  // read from it.
  void use_clock(std::shared_ptr<const platform::Clock> clock);
  const std::shared_ptr<const platform::Clock>& clock() const { return clock_; }

  // The send lock of one key: made on first use, kept while someone holds
  // it (a key nobody sends gets a new one next time).
  std::shared_ptr<std::mutex> send_lock(const std::string& key);
  std::size_t send_locks_kept();  // keys whose lock is kept now (tests)

  // Runs f(SubmitKeyState&) under its mutex; f must not wait.
  template <class F>
  decltype(auto) with_keys(F&& f) {
    std::lock_guard lock(keys_mu_);
    return std::forward<F>(f)(keys_);
  }

  // Set before use (tests shorten them).
  RenderLimits limits;
  // Draws a new idempotency key; empty means the queue's own rule. A test
  // seam for repeated keys.
  std::function<std::string()> key_source;

 private:
  std::shared_ptr<const platform::Clock> clock_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> send_locks_;
  std::mutex keys_mu_;
  SubmitKeyState keys_;
};

}  // namespace pmf::state
