#include "app/run.hpp"

#include <cstdio>

namespace pmf::app {

int run(int, char**) {
  std::fputs("pmf-desktop: no desktop shell yet\n", stderr);
  return 101;
}

}  // namespace pmf::app
