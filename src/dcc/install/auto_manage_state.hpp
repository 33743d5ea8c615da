#pragma once
// Process-wide state of automatic plug-in management, created empty at
// start: the queue of work asked for while a run goes on, the running flag
// and the attention figure of the last run (which the tray shows).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace pmf::dcc::install {

// One installation to manage again (dcc_set_managed): equal when both
// texts are equal byte for byte.
struct RemanageRow {
  std::string dcc;
  std::string version;
  bool operator==(const RemanageRow&) const = default;
};

struct AutoManageState {
  // Guards the queue proper; never held across a wait.
  std::mutex mu;
  bool running = false;             // a dispatch is in its run loop
  std::deque<RemanageRow> rows;     // first in, first out, no duplicates
  bool full_pending = false;        // an app_start, interval, after_scan or toggle_on request waits
  bool update_all_pending = false;  // an update_all request (or a remanage without a row) waits
  std::atomic<std::uint64_t> last_attention{0};
  // Dispatches asked for and not yet returned (spawned, merging or running).
  std::atomic<std::uint64_t> in_flight{0};
  // Under `mu`: the follow-up runs asked for in a row since a run last did
  // all it could, and the wait of the one to come (stopped to run it now).
  std::uint32_t follow_ups = 0;
  std::shared_ptr<std::stop_source> follow_up_wait;
};

}  // namespace pmf::dcc::install
