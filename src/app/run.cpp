#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/page_origin.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "platform/desktop.hpp"
#include "util/json.hpp"

namespace pmf::app {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// The configuration is built on its own thread with a large stack; the
// main thread waits for it.
config::GeneratedContext build_config_on_thread() {
  struct Job {
    config::AssetTable table;
    std::optional<config::GeneratedContext> result;
    bool failed = false;
  } job{config::embedded_asset_table(), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "pmf-config");
        try {
          j->result = config::generate_app_config(j->table);
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fputs("pmf-desktop: creating the generated configuration panicked\n", stderr);
    std::exit(101);
  }
  return std::move(*job.result);
}

bool has_arg(const std::vector<std::string>& args, std::string_view a) {
  for (const auto& x : args) {
    if (x == a) return true;
  }
  return false;
}

// Until the command dispatcher is wired in, every call is answered as unknown.
void answer_unknown(platform::Desktop& desktop, const platform::PageMessage& m) {
  auto call = Json::parse(m.text, nullptr, false);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return;
  const std::string cmd = call.value("cmd", std::string());
  Json answer = {{"kind", "answer"}, {"id", call["id"]}, {"ok", false}, {"value", "Command " + cmd + " not found"}};
  desktop.deliver_page_message(m.window_label, answer.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void show_main(platform::Desktop& desktop) {
  if (!desktop.has_window("main")) return;
  try {
    desktop.show_window("main");
    desktop.unminimize_window("main");
    desktop.focus_window("main");
  } catch (const std::exception&) {
  }
}

}  // namespace

int run(int argc, char** argv, const DesktopFactory& make_desktop) {
  std::vector<std::string> args(argv, argv + argc);
  config::GeneratedContext context = build_config_on_thread();
  std::unique_ptr<platform::Desktop> desktop;
  try {
    if (make_desktop) desktop = make_desktop(desktop_options(context, args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building pmf-desktop: %s\n", e.what());
    return 101;
  }
  if (!desktop) {
    std::fputs("error while building pmf-desktop: no display (use pmf-harness serve without one)\n", stderr);
    return 101;
  }
  platform::Desktop& d = *desktop;
  platform::DesktopHandlers handlers;
  handlers.on_ready = [&d, hidden = has_arg(args, "--hidden")] {
    if (!hidden) show_main(d);
  };
  handlers.on_second_instance = [&d](std::vector<std::string>, std::string) { show_main(d); };
  handlers.on_page_message = [&d](const platform::PageMessage& m) { answer_unknown(d, m); };
  return d.run(std::move(handlers));
}

}  // namespace pmf::app
