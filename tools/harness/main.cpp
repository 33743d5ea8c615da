// pmf-harness: runs the application on the headless desktop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "invoke.hpp"
#include "serve.hpp"

namespace {

// Goes to stdout for a help request and to stderr for a usage error, so stdout stays free for
// answer lines.
constexpr const char* kUsage =
    "usage: pmf-harness invoke NAME [JSON] [--wait-channels] [--wait-event EVENT]\n"
    "                          [--timeout SECS]\n"
    "       pmf-harness commands\n"
    "       pmf-harness serve [--port N] [--notifications FILE] [--chooser FILE]\n"
    "\n"
    "invoke   runs the application's setup on the headless desktop (per-user data\n"
    "         under $PMF_DATA_HOME), calls the command NAME with the JSON object of\n"
    "         arguments (default {}) as the page would, and prints one line\n"
    "         {\"ok\":value} or {\"err\":value}. An argument whose value is the string\n"
    "         \"channel:LABEL\" becomes a channel; its messages print as\n"
    "         {\"channel\":\"LABEL\",\"message\":...}. Page events print as\n"
    "         {\"event\":...,\"payload\":...}. Exits once answered; with --wait-channels\n"
    "         a successful call also waits until every channel has sent its last\n"
    "         message: an object whose \"finished\" is true, or whose \"kind\", \"type\",\n"
    "         \"status\", \"state\" or \"event\" is one of done, finished, complete,\n"
    "         completed, error, failed, cancelled, canceled, or whose \"done\" is true\n"
    "         or equals its \"total\". The onEvent channel of realtime_subscribe has\n"
    "         no last message: with it, --wait-channels ends only at --timeout.\n"
    "         With --wait-event, it also waits, whatever the answer, until the page\n"
    "         event EVENT has printed (one printed before the answer counts): the\n"
    "         application's own work, such as its start-up run, can be awaited.\n"
    "serve    serves the embedded page and the command IPC on 127.0.0.1 (a free\n"
    "         port unless --port), guarded by a token; prints the address to open\n"
    "         as \"pmf-harness serve: open URL\" and runs until interrupted. The\n"
    "         address is kept in the data home and taken again by the next serve\n"
    "         while its port is free, so a page left open finds it again. Each\n"
    "         notification shown is appended to FILE (or $PMF_HARNESS_NOTIFICATIONS)\n"
    "         as one line {\"title\":...,\"body\":...}. With --chooser (or\n"
    "         $PMF_HARNESS_CHOOSER) each file or folder chooser answers the paths\n"
    "         in FILE, one a line, read when it opens (no such file: cancelled);\n"
    "         without it there is no chooser.\n"
    "commands prints one line per registered command:\n"
    "         {\"name\":...,\"args\":[...],\"synchronous\":...,\"available\":...}\n"
    "\n"
    "exit codes: 0 answered ok, 1 answered err (or timed out), 2 usage error\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// Picks the subcommand from the first argument, parses its options before anything starts, and
// hands over to run_commands, run_invoke or run_serve, whose return value becomes the exit code.
// An argument refused here returns 2 through usage() with no application created.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view sub = argv[1];
  int code = 2;
  if (sub == "commands") {
    if (argc != 2) return usage();
    code = pmf::harness::run_commands(stdout);
  } else if (sub == "invoke") {
    pmf::harness::InvokeOptions options;
    // Counts the arguments that are not options: the first is the command name, the second the
    // JSON text, a third is refused. Options may stand before, between or after them.
    int positional = 0;
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "--wait-channels") {
        options.wait_channels = true;
      } else if (a == "--wait-event") {
        // The next argument is taken as the event name even when it begins with dashes; an empty
        // one is refused.
        if (++i >= argc || *argv[i] == '\0') return usage();
        options.wait_event = argv[i];
      } else if (a == "--timeout") {
        if (++i >= argc) return usage();
        char* end = nullptr;
        double secs = std::strtod(argv[i], &end);
        // strtod stops at the first character it cannot use: end == argv[i] catches text with no
        // number, *end a tail as in 5s. Writing !(secs > 0) instead of secs <= 0 also refuses NaN,
        // for which both comparisons are false.
        if (end == argv[i] || *end != '\0' || !(secs > 0)) return usage();
        options.timeout_secs = secs;
      } else if (a.starts_with("--")) {
        // Tested after the known options, so a mistyped one is an error and never becomes the
        // command name or the JSON text.
        return usage();
      } else if (positional == 0) {
        options.name = a;
        ++positional;
      } else if (positional == 1) {
        options.args_json = a;
        ++positional;
      } else {
        return usage();
      }
    }
    if (positional == 0) return usage();
    code = pmf::harness::run_invoke(options, stdout);
  } else if (sub == "serve") {
    pmf::harness::ServeCliOptions options;
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      // When the value is missing the condition fails and the option falls through to the final
      // else, the usage error.
      if (a == "--port" && i + 1 < argc) {
        char* end = nullptr;
        long port = std::strtol(argv[++i], &end, 10);
        // 80x is refused for its tail. A number too large for long is clamped to the limit by
        // strtol and so fails the range check. Port 0 passes, and run_serve then treats a kept
        // address's port as a preference only.
        if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) return usage();
        options.port = static_cast<int>(port);
      } else if (a == "--notifications" && i + 1 < argc) {
        options.notifications_file = argv[++i];
      } else if (a == "--chooser" && i + 1 < argc) {
        options.chooser_file = argv[++i];
      } else {
        return usage();
      }
    }
    code = pmf::harness::run_serve(options, stdout);
  } else if (sub == "--help" || sub == "-h" || sub == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  } else {
    return usage();
  }
  // Command tasks and background work end with the process, as in the app.
  std::fflush(stdout);
  std::fflush(stderr);
  // std::_Exit skips static destructors and atexit handlers, which could take objects away from
  // tasks still running. It need not flush the C streams either, hence the two calls above.
  std::_Exit(code);
}
