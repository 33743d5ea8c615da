#pragma once
// A command body's failure as the page is answered it: the dispatcher's own
// conversion, so a test that calls a body asserts what the page sees.
#include <gtest/gtest.h>

#include <exception>
#include <functional>

#include "command/cmd_error.hpp"

namespace pmf::test {

inline command::CmdError page_error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return command::failure_answer(std::current_exception());
  }
  ADD_FAILURE() << "the command did not fail";
  return command::CmdError(pmf::command::Code::internal, "");
}

}  // namespace pmf::test
