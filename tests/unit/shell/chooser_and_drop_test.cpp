// The page's open chooser command: what reaches the desktop and the answer the page reads.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/framework_commands.hpp"
#include "app/run.hpp"
#include "headless_desktop.hpp"
#include "platform/desktop_wrapper.hpp"
#include "util/json.hpp"

using namespace pmf;
using namespace pmf::util;

namespace {

using Chosen = std::optional<std::vector<std::string>>;

// A chooser that answers with a scripted choice from another thread, as a real one answers later.
class ChooserDesktop : public platform::DesktopWrapper {
 public:
  using DesktopWrapper::DesktopWrapper;
  // Records the request first and answers afterwards, so a test that has the answer also finds the
  // dialog in shown.
  void show_open_dialog(const platform::OpenDialog& d, std::function<void(Chosen)> on_answer) override {
    {
      std::lock_guard lk(mu);
      shown.push_back(d);
    }
    // The choice is copied into the thread, so a later change of next cannot alter this answer,
    // and the detached thread does not touch the chooser itself.
    std::thread([on_answer, c = next] { on_answer(c); }).detach();
  }
  // Guards shown, which is filled while a page message is handled and read by the test.
  std::mutex mu;
  std::vector<platform::OpenDialog> shown;
  // Set before the call is posted. No value stands for a cancel, an empty list for an accepted
  // dialog with nothing chosen.
  Chosen next;
};

// The application is built on the chooser, which wraps the headless desktop: dialogs go to the
// script, while page messages are posted to and read from the desktop beneath. The desktop starts
// last, since its handler uses app.
struct Fixture {
  Fixture() : chooser(desktop), app(chooser, pmf::platform::system_clock(), {"pmf-desktop"}) {
    platform::DesktopHandlers h;
    h.on_page_message = [this](const platform::PageMessage& m) { app::handle_page_message(app, m); };
    desktop.start(std::move(h));
  }
  // Posts the call and polls the recorded page messages for up to five seconds. The result stays
  // null when no answer comes, which the caller catches with is_object().
  Json call(Json args, std::int64_t id) {
    Json msg = {{"id", id}, {"cmd", "plugin:dialog|open"}, {"args", std::move(args)}};
    desktop.post_page_message(platform::PageMessage{"main", true, msg.dump()});
    Json found;
    desktop.wait_until(
        [&] {
          for (const auto& d : desktop.page_messages()) {
            auto j = Json::parse(d.text);
            // The record keeps earlier answers too, so the id has to match or a later call would
            // pick up the first one.
            if (j["kind"] == "answer" && j["id"] == id) {
              found = j;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(5));
    return found;
  }
  shell::HeadlessDesktop desktop;
  ChooserDesktop chooser;
  app::App app;
};

}  // namespace

TEST(OpenDialog, TheChooserGetsThePagesOptionsAndThePageGetsNullAPathOrAList) {
  Fixture f;
  struct Case {
    Json options;
    Chosen chosen;
    Json value;
  };
  // The answer's form follows the request: one path as a plain text, several as a list, and null
  // for a cancel.
  const Case cases[] = {
      {{{"directory", false}, {"multiple", false}, {"title", "Scene file"}}, std::nullopt, nullptr},
      {{{"directory", true}, {"multiple", false}, {"title", "Folder"}},
       Chosen(std::vector<std::string>{"/home/u/shots"}),
       "/home/u/shots"},
      {{{"directory", false}, {"multiple", true}, {"title", "Files"}},
       Chosen(std::vector<std::string>{"/home/u/a b.ma", "/home/u/c.ma"}),
       Json::array({"/home/u/a b.ma", "/home/u/c.ma"})},
      // An accepted chooser with nothing chosen reads as a cancel.
      {{{"multiple", true}}, Chosen(std::vector<std::string>{}), nullptr},
  };
  // Also counts the dialogs: ids start at 1 and each call shows exactly one, so shown must hold id
  // entries.
  std::int64_t id = 0;
  for (const auto& c : cases) {
    f.chooser.next = c.chosen;
    Json ans = f.call({{"options", c.options}}, ++id);
    ASSERT_TRUE(ans.is_object()) << c.options;
    EXPECT_EQ(ans["ok"], true) << c.options;
    EXPECT_EQ(ans["value"], c.value) << c.options;
    std::lock_guard lk(f.chooser.mu);
    ASSERT_EQ(f.chooser.shown.size(), static_cast<size_t>(id));
    const auto& d = f.chooser.shown.back();
    // The last case sends neither directory nor title; the chooser must then see false and an
    // empty title.
    EXPECT_EQ(d.directory, c.options.value("directory", false));
    EXPECT_EQ(d.multiple, c.options.value("multiple", false));
    EXPECT_EQ(d.title, c.options.value("title", std::string()));
    EXPECT_EQ(d.parent_label, "main");
  }
}

// The application sits directly on the headless desktop here, with no chooser in between. The page
// must still get an answer, or its call would wait forever.
TEST(OpenDialog, WithoutAChooserThePageGetsAnError) {
  shell::HeadlessDesktop desktop;
  app::App app(desktop, pmf::platform::system_clock(), {"pmf-desktop"});
  platform::DesktopHandlers h;
  h.on_page_message = [&](const platform::PageMessage& m) { app::handle_page_message(app, m); };
  desktop.start(std::move(h));
  Json msg = {{"id", 1}, {"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"multiple", true}}}}}};
  desktop.post_page_message(platform::PageMessage{"main", true, msg.dump()});
  Json found;
  desktop.wait_until(
      [&] {
        for (const auto& d : desktop.page_messages()) {
          auto j = Json::parse(d.text);
          // One call is posted in this test, so the kind alone identifies its answer.
          if (j["kind"] == "answer") found = j;
        }
        return found.is_object();
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["ok"], false);
}

TEST(FileDrop, DroppedPathsReachThePageAsOneDragDropEvent) {
  shell::HeadlessDesktop desktop;
  app::App app(desktop, pmf::platform::system_clock(), {"pmf-desktop"});
  // Takes the handlers the application itself supplies, so the test covers the real drop handler
  // and not one written here.
  auto handlers = app::application_handlers(app);
  ASSERT_TRUE(handlers.on_files_dropped);
  // Started without handlers; the drop handler is called by hand below.
  desktop.start({});
  const std::vector<std::string> paths = {"/home/u/shot 1.ma", "/home/u/textures"};
  desktop.run_on_main_thread([&] { handlers.on_files_dropped("main", paths); });
  // Waits for the posted work, which holds paths and handlers by reference, before the messages
  // are read.
  desktop.drain();
  std::vector<Json> events;
  for (const auto& d : desktop.page_messages()) {
    auto j = Json::parse(d.text);
    // Messages without an event name read as an empty text and are passed over.
    if (j.value("event", "") == "drag-drop") events.push_back(j);
  }
  // Two paths, one of them with a space, still make a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"], (Json{{"paths", paths}}));
}
