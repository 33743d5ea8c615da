#pragma once
// The one farm emulator of the api test binary: the trusted CA is read when
// a client is built, so every client of this process must see the same one.
#include <cstdlib>

#include "support/farm_emulator_process.hpp"

namespace pmf::test {

inline FarmEmulatorProcess& api_farm() {
  static FarmEmulatorProcess* f = [] {
    auto* p = new FarmEmulatorProcess(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    ::setenv("PMF_S3_ENDPOINT", p->s3_endpoint().c_str(), 1);
    return p;
  }();
  return *f;
}

}  // namespace pmf::test
