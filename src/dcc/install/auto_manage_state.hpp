#pragma once
// Process-wide state of automatic plug-in management, created empty at
// start: the queue of work asked for while a run goes on, the running flag
// and the attention figure of the last run (which the tray shows).
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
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
};

}  // namespace pmf::dcc::install
