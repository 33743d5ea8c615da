#pragma once
// pmf-harness subcommands.
#include <cstdio>
#include <optional>
#include <string>

namespace pmf::app {
class App;
}
namespace pmf::shell {
class HeadlessDesktop;
}

namespace pmf::harness {

struct InvokeOptions {
  std::string name;
  std::string args_json = "{}";
  bool wait_channels = false;
  std::optional<std::string> wait_event;  // a page event to wait for as well
  std::optional<double> timeout_secs;
};

// Exit code: 0 answered ok, 1 answered err (or timed out), 2 usage error.
int run_invoke(const InvokeOptions& options, std::FILE* out);
int run_commands(std::FILE* out);

// After the setup: prints to stderr the start's dialog (false: the start
// did not get past it) or the page's words of each start notice.
bool tell_start(app::App& application, shell::HeadlessDesktop& desktop);

}  // namespace pmf::harness
