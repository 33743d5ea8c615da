/*
 * Reports each named install step to an optional observer, then, in test builds, parks the process
 * at the step chosen by the environment.
 */
#include "dcc/install/pause_points.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pmf::dcc::install {

namespace {
// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation.
std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> fn;
  return fn;
}
}  // namespace

void set_install_step_observer(std::function<void(std::string_view)> fn) { observer() = std::move(fn); }

void install_pause_point([[maybe_unused]] std::string_view point) noexcept {
  if (auto& fn = observer()) {
    try {
      fn(point);
    } catch (...) {
      // The observer only times the steps: its failure is never the install's.
    }
  }
#if defined(PMF_TEST_HOOKS) && PMF_TEST_HOOKS
  const char* want = std::getenv("PMF_TEST_INSTALL_PAUSE");
  if (!want || point != want) return;
  int fd = 2;
  if (const char* f = std::getenv("PMF_TEST_INSTALL_PAUSE_FD")) fd = std::atoi(f);
  const std::string line = "parked " + std::string(point) + "\n";
  (void)!::write(fd, line.data(), line.size());
  // pause returns after a handled signal, so the loop parks the process again.
  for (;;) ::pause();
#endif
}

}  // namespace pmf::dcc::install
