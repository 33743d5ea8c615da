#pragma once
#include <chrono>
#include <stop_token>

namespace pmf::util::sync {

// Sleeps for d; answers false when woken early by a stop request.
bool interruptible_sleep(std::chrono::steady_clock::duration d, std::stop_token stop);

}  // namespace pmf::util::sync
