/*
 * Runs a task and catches whatever it throws; an empty function is reported too, as
 * std::bad_function_call.
 */
#include "util/report_failure.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "util/error.hpp"

namespace pmf::util {

void run_reporting_failure(const std::function<void()>& fn, std::string_view what) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    // The precision bounds the print: a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error_chain_text(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  }
}

}  // namespace pmf::util
