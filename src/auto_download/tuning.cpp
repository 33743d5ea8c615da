#include "auto_download/tuning.hpp"

#include <thread>

#include "util/unix_time.hpp"

namespace pmf::auto_download {

const Tuning& Tuning::production() {
  static const Tuning t = [] {
    Tuning x;
    x.unix_now = [] { return util::unix_now_secs(); };
    x.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    return x;
  }();
  return t;
}

}  // namespace pmf::auto_download
