// How the real window answers while a large run goes: the application on
// the GTK shell under Xvfb, signed in against the farm emulator, a folder of
// 100 000 small files dragged onto it from another X client, and a script
// call into the page every 100 ms during the run and after it (on the run's
// screen, then on the Transfers screen). The figure is the round trip of
// that call, from the hand-off to the main loop until its result came back:
// a page or a main loop busy with a large message shows in it at once.
// PMF_BENCH_FILES changes the number of files.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_rows.hpp"
#include "gtk/gtk_app_driver.hpp"
#include "gtk/gtk_page_support.hpp"
#include "support/farm_emulator_process.hpp"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <gdk/gdkx.h>
#undef None
#undef Bool

namespace {

namespace b = pmf::bench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pmf::test::click_text;
using pmf::test::js;
using pmf::test::on_main;
using pmf::test::wait_page;

constexpr auto kProbeEvery = 100ms;
constexpr auto kProbeLimit = 60s;  // a probe that long is a window that is gone
constexpr auto kAfter = 4s;        // probed on each screen after the run

// Spawns argv and waits for it; answers its exit status (-1: no start).
int spawn_wait(std::vector<std::string> args, const fs::path& out, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (!pmf::test::wait_until(limit, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Probes {
  std::vector<double> ms;
  double during_ms_max = 0;
};

// One script call into the page, timed from the hand-off to the main loop
// to its result; answers the result, the time in `ms`.
std::string probe(pmf::platform::Desktop& d, const std::string& script, double& ms) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  const auto t0 = b::Clock::now();
  d.run_on_main_thread([script, answer] {
    pmf::test::run_in_page(script, [answer](std::string t) { answer->set_value(std::move(t)); });
  });
  if (result.wait_for(kProbeLimit) != std::future_status::ready) throw std::runtime_error("the page did not answer");
  ms = b::secs_since(t0) * 1000.0;
  return result.get();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int run_bench() {
  const auto files = static_cast<int>(b::env_num("PMF_BENCH_FILES", 100000));
  std::string root;
  std::unique_ptr<pmf::test::FarmEmulatorProcess> farm;
  if (!pmf::test::prepare_window_test("window-bench", root, farm)) return 1;
  const std::string folder = "drop-" + std::to_string(files);
  const fs::path big = fs::path(root) / "local" / folder;
  fs::create_directories(big);
  for (int i = 0; i < files; ++i) std::ofstream(big / ("f" + std::to_string(100000 + i) + ".bin")) << "frame " << i;

  const std::string run =
      "[...document.querySelectorAll('.run[data-run-kind=upload]')].find((r) =>"
      " r.querySelector('.transfer-label')?.textContent === " +
      js(folder) + ")";
  const std::string state = "(" + run + "?.querySelector('[data-testid=run-state]')?.textContent ?? '')";
  std::vector<double> during, after;
  double run_secs = 0, load_during = -1;
  std::string failure, ended_as;
  const int exit_code = pmf::test::run_application_driven(
      [&](pmf::platform::Desktop& d, pmf::app::App&) {
        try {
          pmf::test::sign_in_as_demo(d, *farm, false);
          wait_page(d, click_text("a.nav-item", "Spaces"), 10s, "no Spaces link");
          const unsigned long xid = on_main(d, [] {
            GtkWidget* top = pmf::test::main_toplevel();
            return top && gtk_widget_get_window(top) ? gdk_x11_window_get_xid(gtk_widget_get_window(top)) : 0ul;
          });
          if (!xid) throw std::runtime_error("the main window has no X window");
          if (spawn_wait({PMF_TEST_DRAG_SOURCE, std::to_string(xid), big.string()}, fs::path(root) / "drag.txt", 60s) !=
              0)
            throw std::runtime_error("the drag source did not drop the folder");
          const auto t0 = b::Clock::now();
          auto next = t0;
          auto ended_at = b::Clock::time_point{};
          for (;;) {
            std::this_thread::sleep_until(next);
            next = std::max(next + kProbeEvery, b::Clock::now());
            double ms = 0;
            const std::string s = probe(d, state, ms);
            if (ms > 200) std::printf("  %.1f s into the run: %.0f ms (%s)\n", b::secs_since(t0), ms, s.c_str());
            if (ended_at == b::Clock::time_point{}) {
              during.push_back(ms);
              if (s.rfind("Finished", 0) == 0 || s.rfind("Failed", 0) == 0) {
                ended_as = s;
                ended_at = b::Clock::now();
                run_secs = b::secs_since(t0);
                load_during = b::load_now();
              } else if (b::secs_since(t0) > 1800) {
                throw std::runtime_error("the run did not end within half an hour (" + s + ")");
              }
            } else {
              after.push_back(ms);
              if (b::Clock::now() - ended_at > kAfter) break;
            }
          }
          // The Transfers screen lists the history, the large run's row with it.
          wait_page(d, click_text("a.nav-item", "Transfers"), 10s, "no Transfers link");
          const auto shown = b::Clock::now();
          while (b::Clock::now() - shown < kAfter) {
            double ms = 0;
            probe(d, "document.querySelectorAll('li.transfer').length", ms);
            after.push_back(ms);
            std::this_thread::sleep_for(kProbeEvery);
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      std::chrono::seconds(2400));
  std::vector<double> all = during;
  all.insert(all.end(), after.begin(), after.end());
  std::printf(
      "window_responsiveness: %d files, run %.1f s (%s), %zu probes during, %zu after; during p50 %.0f ms"
      " p95 %.0f ms worst %.0f ms; after p95 %.0f ms worst %.0f ms (load at the run's end %.1f, now %s)\n",
      files, run_secs, ended_as.c_str(), during.size(), after.size(), quantile(during, 0.5), quantile(during, 0.95),
      quantile(during, 1.0), quantile(after, 0.95), quantile(after, 1.0), load_during, b::load_averages().c_str());
  if (!failure.empty()) std::printf("window_responsiveness: %s\n", failure.c_str());
  const bool measured = failure.empty() && !all.empty() && ended_as.rfind("Finished", 0) == 0;
  const std::string row = std::to_string(files) + " files dropped on the window, a script probe every 100 ms";
  b::GoalTable goals;
  goals.add_value(row, "page script round trip p95 ms", quantile(all, 0.95), 200, measured);
  goals.add_value(row, "page script round trip worst ms", quantile(all, 1.0), 1000, measured);
  goals.add_value(row, "run seconds", run_secs, 0, measured, b::GoalTable::Kind::information);
  goals.print("the window's answers during a large run");
  farm.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::fflush(nullptr);
  std::_Exit(measured && exit_code == 0 && goals.all_met() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Its own display and session bus, as the window tests have them.
  if (!std::getenv("PMF_BENCH_UNDER_XVFB")) {
    ::setenv("PMF_BENCH_UNDER_XVFB", "1", 1);
    std::vector<std::string> args = {PMF_XVFB_RUN,         "-a", "-s",   "-screen 0 1600x1000x24",
                                     PMF_DBUS_RUN_SESSION, "--", argv[0]};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(cargs[0], cargs.data());
    std::perror("window_responsiveness: xvfb-run");
    return 1;
  }
  return run_bench();
}
