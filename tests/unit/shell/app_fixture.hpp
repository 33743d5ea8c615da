#pragma once
// An application on a running headless desktop, driven through the page's
// message protocol exactly as a web view would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "command/ipc_protocol.hpp"
#include "headless_desktop.hpp"
#include "util/json.hpp"

namespace pmf::test {

struct Answer {
  bool ok = false;
  util::Json value;
  std::string text;  // the whole delivered message
};

class AppOnDesktop {
 public:
  AppOnDesktop() : app(desktop, pmf::platform::system_clock(), {"pmf-desktop"}) {}

  // The application without its setup: its commands run at once.
  void start() {
    app.start();
    platform::DesktopHandlers h;
    h.on_page_message = [this](const platform::PageMessage& m) {
      auto before = desktop.page_messages().size();
      app::handle_page_message(app, m);
      answered_in_dispatch = desktop.page_messages().size() > before;
    };
    desktop.start(std::move(h));
  }

  // Posts a call and waits for its answer in the window's page messages.
  std::optional<Answer> call(const std::string& cmd, util::Json args = util::Json::object(), std::string label = "main",
                             bool local = true) {
    std::int64_t id = ++next_id;
    util::Json msg = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    desktop.post_page_message(platform::PageMessage{label, local, msg.dump()});
    std::optional<Answer> found;
    desktop.wait_until(
        [&] {
          for (const auto& d : desktop.page_messages()) {
            if (d.label != label) continue;
            auto j = util::Json::parse(d.text);
            if (j["kind"] == "answer" && j["id"] == id) {
              found = Answer{j["ok"].get<bool>(), j["value"], d.text};
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(5));
    desktop.drain();  // the page-message handler has returned
    return found;
  }

  shell::HeadlessDesktop desktop;
  app::App app;
  std::atomic<bool> answered_in_dispatch{false};
  std::int64_t next_id = 0;
};

}  // namespace pmf::test
