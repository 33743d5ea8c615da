#pragma once
// pmf-harness serve: the embedded page and the command IPC on loopback, for a
// real browser driving the real core on the headless desktop.
#include <cstdio>
#include <string>

namespace pmf::harness {

struct ServeCliOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Each notification the desktop shows is appended here as one JSON line
  // {"title":...,"body":...}; empty: PMF_HARNESS_NOTIFICATIONS, else none.
  std::string notifications_file;
  // Each file or folder chooser answers the paths listed here, one a line,
  // read when it opens (no such file: cancelled); empty: PMF_HARNESS_CHOOSER,
  // else there is no chooser and the page asks for a typed path.
  std::string chooser_file;
};

// Prints "pmf-harness serve: open <url>" once listening, then serves until
// SIGINT, SIGTERM or SIGHUP, which end the application by its quit steps (exit 0),
// or until the application exits (its code).
int run_serve(const ServeCliOptions& options, std::FILE* out);

}  // namespace pmf::harness
