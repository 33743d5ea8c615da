#pragma once
// Work whose failure changes nothing the caller answers: clean-up of files
// that a later pass removes again, ledger upkeep the outcome stands without.
#include <exception>
#include <utility>

namespace pmf::util {

// Runs f; a failure of it is dropped, as the caller goes on the same either way.
template <class F>
void best_effort(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception&) {
    // Dropped by design: see above.
  }
}

}  // namespace pmf::util
