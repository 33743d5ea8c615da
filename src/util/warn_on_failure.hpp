#pragma once
// Best-effort work: a failure is logged as a warning with its own text and
// the failure's whole chain, and the caller goes on.
#include <exception>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::util {

// Runs f; when it throws, logs `warning` at warning level under `target`
// with the field `error` (the failure's chain text) and answers false.
template <class F>
bool warn_on_failure(std::string_view target, std::string_view warning, F&& f) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    log::warn(target, warning, {log::display("error", error_chain_text(e))});
  } catch (...) {
    log::warn(target, warning, {log::display("error", "unknown failure")});
  }
  return false;
}

}  // namespace pmf::util
