#pragma once
// An invariant a fuzz target checks: a broken one aborts, which libFuzzer
// reports as a crash with the input, and which fails a corpus replay.
#include <cstdio>
#include <cstdlib>

#define PMF_FUZZ_CHECK(cond)                                                            \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
