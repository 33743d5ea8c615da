#pragma once
// Small helpers of the file steps (planning, single-stream, ranged); not
// for use outside the download engine.
#include <cstdint>
#include <exception>

#include "log/log.hpp"
#include "transport/download/errors.hpp"
#include "util/best_effort.hpp"

namespace pmf::transport::download {

// The HTTP status of a failure for the log, or "none".
inline log::Field status_field(const std::exception_ptr& e) {
  auto f = find_fetch_error(e);
  if (f && f->status()) return log::num("status", static_cast<std::uint64_t>(*f->status()));
  return log::display("status", "none");
}

}  // namespace pmf::transport::download
