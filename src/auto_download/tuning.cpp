/*
 * Keeps the default limits in one constant record, built on first use and shared by reference.
 */
#include "auto_download/tuning.hpp"

namespace pmf::auto_download {

const Tuning& Tuning::production() {
  static const Tuning t;
  return t;
}

}  // namespace pmf::auto_download
