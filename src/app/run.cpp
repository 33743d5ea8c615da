#include "app/run.hpp"

#include <cstdio>

namespace pmf::app {

// The real start assembles the application on the desktop shell linked into
// the launcher; without one there is nothing to show.
int run(int, char**) {
  std::fputs("pmf-desktop: no desktop shell linked into this build\n", stderr);
  return 101;
}

}  // namespace pmf::app
