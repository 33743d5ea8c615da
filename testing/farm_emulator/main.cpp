// farm-emulator --listen HOST:PORT --data DIR [--demo] [--exit-on-stdin-eof] [--fixtures DIR]
// Prints one JSON line with its addresses once it serves, then runs until
// SIGTERM/SIGINT (or stdin's end with --exit-on-stdin-eof).
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "farm.hpp"

namespace {

int usage(const char* why) {
  std::cerr << "farm-emulator: " << why << "\n"
            << "usage: farm-emulator --listen HOST:PORT --data DIR [--demo] [--exit-on-stdin-eof]"
               " [--fixtures DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  farm_emu::Config cfg;
  bool exit_on_eof = false;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen")
      listen = value();
    else if (a == "--data")
      cfg.data_dir = value();
    else if (a == "--fixtures")
      cfg.fixtures_dir = value();
    else if (a == "--demo")
      cfg.demo = true;
    else if (a == "--exit-on-stdin-eof")
      exit_on_eof = true;
    else
      return usage(("unknown argument " + a).c_str());
  }
  if (cfg.data_dir.empty()) return usage("--data DIR is required");
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen wants HOST:PORT");
  cfg.host = listen.substr(0, colon);
  try {
    cfg.api_port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return usage("--listen wants HOST:PORT");
  }

  // Every thread inherits the blocked set; only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    std::filesystem::create_directories(cfg.data_dir);
    farm_emu::Farm farm(cfg);
    farm.start();
    std::cout << farm.ready_line().dump() << std::endl;

    if (exit_on_eof) {
      std::thread([] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
      }).detach();
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Connections kept alive by clients may hold workers a few seconds; do not wait for them.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::_Exit(0);
    }).detach();
    farm.stop();
  } catch (const std::exception& e) {
    std::cerr << "farm-emulator: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
