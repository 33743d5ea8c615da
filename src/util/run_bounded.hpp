#pragma once
// A bounded parallel loop on the runtime.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <vector>

#include "util/runtime.hpp"

namespace pmf::util {

// Runs fn(i) for i in [0, n) on at most `limit` workers of the runtime (the
// calling thread is one of them) and returns when all are done. fn must not
// throw.
template <class F>
void run_bounded(std::size_t n, std::uint64_t limit, F&& fn) {
  if (n == 0) return;
  std::size_t workers = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(limit, n)));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      fn(i);
    }
  };
  std::vector<std::future<void>> others;
  others.reserve(workers - 1);
  for (std::size_t k = 1; k < workers; ++k) others.push_back(Runtime::shared().spawn_with_result(worker));
  worker();
  for (auto& f : others) f.get();
}

}  // namespace pmf::util
