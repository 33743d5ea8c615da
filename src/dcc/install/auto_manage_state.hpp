#pragma once
// Process-wide state of automatic plug-in management, created empty at
// start. The management run adds its queue and reads/changes these fields.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/sync/watch.hpp"

namespace pmf::dcc {

struct AutoManageState {
  std::mutex mu;
  bool running = false;              // under mu
  std::atomic<std::uint64_t> last_attention{0};
  sync::Watch<std::uint64_t> changed{0};  // bumped on every change
};

}  // namespace pmf::dcc
