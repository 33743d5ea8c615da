#pragma once
// A command's blocking work, run in the command's own task (commands run on
// the runtime already). What the work throws as a failure (a CmdError, a
// pmf::util::Error chain, an operating system error) becomes the command's
// CmdError; any other fault ends the task abnormally and is "internal"
// "<task>: <fault>".
#include <future>
#include <string>
#include <string_view>
#include <system_error>

#include "command/cmd_error.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

template <class F>
auto run_command_task(std::string_view task_name, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const command::CmdError&) {
    throw;
  } catch (const util::Error& e) {
    throw command::into_command_error(e);
  } catch (const std::system_error& e) {
    throw command::into_command_error(e);
  } catch (...) {
    throw command::cmd_error_new(command::Code::internal,
                                 std::string(task_name) + ": " + util::error_chain_text(std::current_exception()));
  }
}

}  // namespace pmf::dcc::install
