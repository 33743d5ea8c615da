// The GTK shell on a real (virtual) display: the page's origin and its
// policy, the IPC both ways with the main-thread hop and its order, close and
// exit requests, dialogs and the tray's checks. Run under xvfb-run.
#include "gtk_desktop.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gtk_page_support.hpp"
#include "log/testing.hpp"
#include "notify/driver.hpp"
#include "notify/os_notifier.hpp"
#include "platform/desktop.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "support/manual_clock.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/sync/channel.hpp"
#include "util/sync/counter.hpp"

// Builds a desktop for each shell test from a small in-memory page, drives it from on_ready and
// the other handlers, and checks what they recorded once run() has returned. run() holds the main
// thread in the GTK loop and gives back the code passed to request_exit, so a test ends itself
// from a handler or a worker thread. Results gathered by a joined worker are read after the join.
// The notification tests add a child process that writes down what it receives, and read that
// record after the run. main() must set PMF_DATA_HOME first, since the scratch files live under
// it.
extern char** environ;

using namespace pmf::platform;

namespace {

// The body is copied byte for byte. The policy stays nullopt unless a caller passes one, which
// echo_page does for its HTML and not for its scripts.
PageResource text(std::string body, std::string mime, std::optional<std::string> csp = std::nullopt) {
  return PageResource{{body.begin(), body.end()}, std::move(mime), std::move(csp)};
}

// Posts "loaded", then echoes every native message back as {"echo": ...}.
const char* kEchoScript =
    "window.__pmfReceive = (m) => window.webkit.messageHandlers.pmf.postMessage(JSON.stringify({echo: m}));"
    "window.webkit.messageHandlers.pmf.postMessage('loaded');";

// Each test passes its own identifier. The source in assets is moved into the result and answers
// the page's requests by path.
DesktopOptions options(const std::string& id, PageAssetSource assets) {
  DesktopOptions o;
  o.identifier = id;
  o.product_name = "Plover Mantic";
  o.autostart_args = {"--hidden"};
  WindowConfig w;
  w.label = "main";
  w.title = "Plover Mantic";
  w.url = "index.html";
  w.width = 400;
  w.height = 300;
  w.min_width = 200;
  w.min_height = 150;
  w.decorations = false;
  // Created hidden: the close test relies on this both for the first window and for the one it
  // rebuilds from the same configuration.
  w.visible = false;
  o.windows = {w};
  o.launch_args = {"test"};
  o.assets = std::move(assets);
  return o;
}

// The page loads /echo.js first, so window.__pmfReceive exists before "loaded" tells the test it
// may send. Without a policy a load posts "loaded", "inline ran", "external ran"; with script-src
// 'self' the middle one must be missing.
PageAssetSource echo_page(std::optional<std::string> csp = std::nullopt) {
  // The policy is captured by value because the source is called long after echo_page has
  // returned.
  return [csp](std::string_view path) -> std::optional<PageResource> {
    if (path == "/echo.js") return text(kEchoScript, "text/javascript");
    if (path == "/inline.js")
      return text("window.webkit.messageHandlers.pmf.postMessage('external ran');", "text/javascript");
    // Any path that is not one of the two scripts gets the HTML, so the window's index.html needs
    // no entry of its own.
    return text(
        "<!doctype html><html><head><script src=\"/echo.js\"></script>"
        "<script>window.webkit.messageHandlers.pmf.postMessage('inline ran');</script>"
        "<script src=\"/inline.js\"></script></head><body>page</body></html>",
        "text/html", csp);
  };
}

// A run that cannot hang the suite.
void guard(Desktop& d) {
  // The timer is served by the main loop: it ends a test that waits for an event that does not
  // come, but cannot interrupt a handler that blocks the main thread.
  g_timeout_add_seconds(
      30,
      [](gpointer p) -> gboolean {
        ADD_FAILURE() << "the test timed out";
        // No test expects 99, so the comparison with run()'s result fails as well.
        static_cast<Desktop*>(p)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      &d);
}

}  // namespace

// "loaded" starts a worker that sends 50 numbered messages, two with awkward characters and a
// broadcast. The page echoes them, and the echo of the broadcast ends the run with 7.
TEST(GtkDesktop, PageOriginPolicyAndIpcKeepOrderAcrossThreads) {
  // The policy admits our script files and not the inline one.
  auto d =
      pmf::shell::gtk::make_gtk_desktop(options("pmf.test.ipc", echo_page("default-src 'self'; script-src 'self'")));
  std::vector<std::string> got;
  bool local = false;
  std::thread worker;
  DesktopHandlers h;
  h.on_ready = [&] { guard(*d); };
  h.on_page_message = [&](const PageMessage& m) {
    EXPECT_EQ(m.window_label, "main");
    local = m.local_origin;
    got.push_back(m.text);
    if (m.text == "loaded") {
      // From another thread: handed to the main thread, in the order sent.
      worker = std::thread([&] {
        for (int i = 0; i < 50; ++i) d->deliver_page_message("main", "{\"n\":" + std::to_string(i) + "}");
        // The three bytes are U+2028, which older JavaScript treats as a line end inside a string
        // literal. A message pasted raw into a script could break there, so it has to arrive as
        // data.
        d->deliver_page_message("main", "{\"s\":\"line\xE2\x80\xA8sep\"}");
        d->deliver_page_message("main", R"({"q":"it's a \\ and a \"quote\" \u0007"})");
        d->broadcast_page_message("{\"last\":true}");
        // No window has this label. The call must not throw: an exception leaving a std::thread
        // function ends the process.
        d->deliver_page_message("nobody", "{\"dropped\":true}");
      });
    }
    // The broadcast was sent after the numbered messages, so if order is kept their echoes are
    // already in got when this one arrives.
    if (m.text.find("\"last\"") != std::string::npos) d->request_exit(7);
  };
  EXPECT_EQ(d->run(std::move(h)), 7);
  // run() does not wait for the worker, which uses d by reference, so it is joined before the test
  // goes on.
  worker.join();
  EXPECT_TRUE(local);
  // 55 is 2 messages from the scripts, 50 numbered echoes, 2 with special characters and 1 for the
  // broadcast.
  ASSERT_GE(got.size(), 55u);
  // "inline ran" is left out on purpose: the policy has to stop that script while the external one
  // still runs.
  std::vector<std::string> want = {"loaded", "external ran"};
  for (int i = 0; i < 50; ++i) want.push_back("{\"echo\":{\"n\":" + std::to_string(i) + "}}");
  want.push_back("{\"echo\":{\"s\":\"line\xE2\x80\xA8sep\"}}");
  want.push_back(R"({"echo":{"q":"it's a \\ and a \"quote\" \u0007"}})");
  want.push_back("{\"echo\":{\"last\":true}}");
  EXPECT_EQ(got, want) << "inline script ran or order changed";
}

// A page channel reaches only the load it was made under: the load a window
// shows moves at a reload, and a message sent under the old one is refused.
TEST(GtkDesktop, AReloadMovesThePageLoadThatChannelsAreBoundTo) {
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.reload", echo_page()));
  int loads = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  DesktopHandlers h;
  h.on_ready = [&] { guard(*d); };
  h.on_page_message = [&](const PageMessage& m) {
    // This page has no policy, so each load also posts "inline ran" and "external ran". Counting
    // those would take one load for several.
    if (m.text != "loaded") return;
    if (++loads == 1) {
      first = d->page_load("main");
      // The script's result is of no interest; the reload shows itself by a second "loaded".
      pmf::test::run_in_page("location.reload(); 'ok'", [](std::string) {});
    } else {
      second = d->page_load("main");
      d->request_exit(3);
    }
  };
  EXPECT_EQ(d->run(std::move(h)), 3);
  EXPECT_NE(first, 0u);
  // Growth is all that is required, not a step of exactly one.
  EXPECT_GT(second, first);
  // 0 is the answer for a label without a window, which is why the first load above must differ
  // from 0.
  EXPECT_EQ(d->page_load("nobody"), 0u);
}

// Four stages follow one another: a close that is held, a close from another thread that goes
// through, an exit request that is held while the window is rebuilt, and a last close whose exit
// request is let through and ends run() with 0.
TEST(GtkDesktop, CloseCanBeHeldTheLastWindowGoneAsksToExitAndAWindowIsRebuilt) {
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.close", echo_page()));
  std::vector<std::string> events;
  int exit_requests = 0;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    EXPECT_EQ(d->window_labels(), std::vector<std::string>{"main"});
    EXPECT_FALSE(d->is_window_visible("main"));  // created hidden
    d->show_window("main");
    EXPECT_TRUE(d->is_window_visible("main"));
    d->set_zoom("main", 1.25);
    // An unknown label is an error here, whereas a page message to an unknown label is dropped.
    EXPECT_THROW(d->show_window("other"), pmf::util::Error);
    WindowConfig again;
    again.label = "main";
    // Labels are unique among open windows: a second "main" is refused while the first exists.
    EXPECT_THROW(d->create_window(again), pmf::util::Error);
    d->close_window("main");  // held below
    EXPECT_TRUE(d->has_window("main"));
    // Asks again from outside the main thread. By then closes goes to 2, so the handler lets this
    // one through.
    std::thread([&] { d->close_window("main"); }).detach();
  };
  int closes = 0;
  h.on_window_event = [&](WindowEvent& e) {
    if (e.kind == WindowEventKind::close_requested) {
      events.push_back("close");
      // Only the first request is held. Holding later ones too would keep the window open and the
      // loop running until the guard fires.
      if (++closes == 1) e.prevent_close();
    }
    if (e.kind == WindowEventKind::destroyed) events.push_back("destroyed " + e.label);
  };
  h.on_exit_requested = [&](ExitRequest& r) {
    // The request comes from the last window going away, so it has no code; one made by
    // request_exit carries its code, as the next test shows.
    EXPECT_FALSE(r.code.has_value());
    // The label must already be free at this point, or the create_window below would be refused as
    // a duplicate.
    EXPECT_FALSE(d->has_window("main"));
    if (++exit_requests == 1) {
      // Held, as with a tray: the window is built again from its configuration.
      r.prevent();
      // Only the window configuration is taken from these options, so the identifier and the empty
      // asset source do not matter.
      d->create_window(options("x", {}).windows.front());
      EXPECT_TRUE(d->has_window("main"));
      EXPECT_FALSE(d->is_window_visible("main"));
      // Closing the rebuilt window brings the second exit request. exit_requests is then 2,
      // nothing prevents it, and the loop ends.
      d->close_window("main");
    }
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  // The first "close" has no "destroyed" after it because it was held. The other two pairs are the
  // close from the thread and the close of the rebuilt window.
  EXPECT_EQ(events, (std::vector<std::string>{"close", "close", "destroyed main", "close", "destroyed main"}));
  EXPECT_EQ(exit_requests, 2);
  // The loop has ended: nothing runs any more.
  EXPECT_FALSE(d->run_on_main_thread([] {}));
}

// Code 3 is asked for and held, then 5 is asked for and let through, so run() must return 5 and
// not the code of the held request.
TEST(GtkDesktop, HeldExitKeepsRunningUntilAskedAgain) {
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.exit", echo_page()));
  int asked = 0;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    d->request_exit(3);
  };
  h.on_exit_requested = [&](ExitRequest& r) {
    ASSERT_TRUE(r.code);
    if (++asked == 1) {
      EXPECT_EQ(*r.code, 3);
      r.prevent();
      // Asked from inside the handler of the request being held. The new request reaches the
      // handler with asked at 2, skips this branch and passes.
      d->request_exit(5);
    }
  };
  EXPECT_EQ(d->run(std::move(h)), 5);
  EXPECT_EQ(asked, 2);
}

TEST(GtkDesktop, DialogAnswersWithTheCustomLabelWithoutBlocking) {
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.dialog", echo_page()));
  std::atomic<int> answers = 0;
  DialogAnswer answer;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    MessageDialog m;
    m.title = "Quit?";
    m.message = "Transfers are running";
    m.kind = DialogKind::warning;
    // The custom labels take the place of OK and Cancel. The underscore is deliberate: GTK can
    // read one as a mnemonic mark, and the label must still come back unchanged.
    m.buttons = {DialogButtons::Set::ok_cancel_custom, "Quit_anyway", "Keep running"};
    m.parent_label = "main";
    d->show_message_dialog(m, [&](DialogAnswer a) {
      answer = a;
      ++answers;
      d->request_exit(0);
    });
    // The idle callback below cannot run until on_ready returns to the loop, so an answer at this
    // point would mean the call had waited or answered by itself.
    EXPECT_EQ(answers, 0);  // shown, not waited for
    // The user picks the first (OK) button.
    g_idle_add(
        [](gpointer) -> gboolean {
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next) {
            // Sends the response a click on the first button would give, so no pointer input is
            // needed on the virtual display.
            if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
          }
          // Frees the list alone; the windows in it belong to GTK.
          g_list_free(tops);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  EXPECT_EQ(answers, 1);
  // With custom labels the answer is of kind custom and names the button by its text, even though
  // GTK reported a plain OK.
  EXPECT_EQ(answer.kind, DialogAnswer::Kind::custom);
  EXPECT_EQ(answer.label, "Quit_anyway");
}

TEST(GtkDesktop, TrayMenuChangesAtRunTimeAndRefusesBadInput) {
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.tray", echo_page()));
  std::vector<std::string> menu_events;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    TraySpec t;
    t.id = "pmf-main-tray";
    t.tooltip = "Plover Mantic";
    // 2 x 2 pixels at 4 bytes each make the 16 bytes an RGBA image of this size needs.
    t.icon = RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
    MenuEntry open{MenuEntryKind::item, "open", "Open", false, true};
    MenuEntry sep{MenuEntryKind::separator, "", "", false, true};
    MenuEntry autostart{MenuEntryKind::check_item, "autostart", "Start at log-on", false, true};
    t.menu = {open, sep, autostart};
    // 15 bytes, one short of 2 x 2 x 4, so the size check has to refuse it.
    RgbaImage bad{2, 2, std::vector<std::uint8_t>(15, 0)};
    // A copy with the same id. Since a taken id is refused, the good create_tray below also shows
    // that the failed one left nothing registered.
    TraySpec bad_tray = t;
    bad_tray.icon = bad;
    EXPECT_THROW(d->create_tray(bad_tray), pmf::util::Error);
    d->create_tray(t);
    EXPECT_THROW(d->create_tray(t), pmf::util::Error);
    d->set_menu_item_text("open", "Open Plover Mantic");
    // Setting a GTK check item from code can raise the same signal as a click. The empty
    // menu_events at the end shows that this is not passed on as a user's choice.
    d->set_menu_item_checked("autostart", true);
    // "open" exists but is a plain item, so it has no check to set; the next line covers an id
    // that is in no menu.
    EXPECT_THROW(d->set_menu_item_checked("open", true), pmf::util::Error);
    EXPECT_THROW(d->set_menu_item_text("nope", "x"), pmf::util::Error);
    d->set_badge_count("main", 3);
    // nullopt takes the badge away again. Both calls only have to return without throwing.
    d->set_badge_count("main", std::nullopt);
    d->request_exit(0);
  };
  h.on_menu_event = [&](const std::string& id) { menu_events.push_back(id); };
  EXPECT_EQ(d->run(std::move(h)), 0);
  EXPECT_TRUE(menu_events.empty()) << "a programmatic check raised a menu event";
}

// The page at the root tries to leave for another origin and half a second later goes to /second.
// If the first move were followed, the page and its timer would be gone and the second message
// would not come.
TEST(GtkDesktop, NavigationAwayFromTheOwnOriginIsRefused) {
  auto d = pmf::shell::gtk::make_gtk_desktop(
      options("pmf.test.nav", [](std::string_view path) -> std::optional<PageResource> {
        if (path == "/go.js") {
          return text(
              "if (location.pathname === '/') {"
              "  window.webkit.messageHandlers.pmf.postMessage('at root');"
              "  location.href = 'http://127.0.0.1:18080/elsewhere';"
              "  setTimeout(() => location.href = '/second', 500);"
              "} else { window.webkit.messageHandlers.pmf.postMessage('at ' + location.href); }",
              "text/javascript");
        }
        // The same HTML answers any other path, so /second runs /go.js again and takes its else
        // branch, which reports the full address.
        return text("<!doctype html><script src=\"/go.js\"></script>", "text/html");
      }));
  std::vector<std::string> got;
  DesktopHandlers h;
  h.on_ready = [&] { guard(*d); };
  h.on_page_message = [&](const PageMessage& m) {
    got.push_back(m.text);
    EXPECT_TRUE(m.local_origin);
    // The second message comes from /second, so the run ends only after the page has outlived the
    // refused navigation.
    if (got.size() == 2) d->request_exit(0);
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"at root", "at pmf://localhost/second"}));
}

TEST(GtkDesktop, OpenerPassesArgumentsUnchangedAndRevealFallsBackToTheFolder) {
  // A stand-in xdg-open that records its arguments, one per line.
  const auto dir = std::filesystem::path(::getenv("PMF_DATA_HOME")) / "bin";
  std::filesystem::create_directories(dir);
  const auto record = dir / "calls.txt";
  {
    // The inner scope closes the stream before the script is used: the text must be on disk, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream script(dir / "xdg-open");
    // Writes one line per argument, so an argument split at a space would show up as extra lines.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n";
  }
  // The stream creates the file without execute permission, which a lookup through PATH requires.
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.opener", echo_page()));
  // Holds characters a shell would act on. If the URL passed through a shell, the $(...) part
  // would create the marker file that the last check looks for.
  const std::string url = "https://plovermantic.example/a?b=1&c=$(touch /tmp/pmf-pwned);d";
  const std::string file = "/tmp/some dir/frame 0001.exr";
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    d->open_url(url);
    d->open_path("/tmp/some dir");
    d->reveal_path(file);  // no file manager on this bus: the folder opens
    // Nothing signals that the children are done, so a thread watches the record for up to 200 x
    // 50 ms = 10 s, well under the guard's 30. It asks for the exit either way, and the comparison
    // below then decides.
    std::thread([&] {
      for (int i = 0; i < 200; ++i) {
        std::ifstream in(record);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        // Three calls with one argument each give three lines.
        if (std::count(all.begin(), all.end(), '\n') >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      d->request_exit(0);
    }).detach();
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  ::setenv("PATH", old_path.c_str(), 1);

  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The three children run at once: their order is theirs.
  std::sort(lines.begin(), lines.end());
  // The folder appears twice: once from open_path, and once from reveal_path, which falls back to
  // the folder of the file it was given.
  std::vector<std::string> want{url, "/tmp/some dir", "/tmp/some dir"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(std::filesystem::exists("/tmp/pmf-pwned"));
}

namespace {

// Our notification server as a child process on this run's session bus.
class NotificationServer {
 public:
  // Returns only once the child has reported "ready", so a test can send a notification straight
  // away. With refuse set, the child is started with --refuse.
  NotificationServer(const std::filesystem::path& record, bool refuse) : record_(record) {
    // A record left from before would be counted as calls of this run.
    std::filesystem::remove(record_);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe, which is how its "ready" gets
    // back here.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {PMF_TEST_NOTIFICATION_SERVER, record_.string()};
    if (refuse) args.push_back("--refuse");
    // argv points into the strings of args, so args must be complete, --refuse included, before
    // this loop and stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the notification server");
    char buf[16] = {};
    // The parent's write end is closed by now, so a child that exits without writing gives 0 here
    // rather than an endless wait. The byte kept back leaves buf zero-terminated for the
    // string_view.
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);  // "ready" once the name is owned
    ::close(out[0]);
    if (n <= 0 || std::string_view(buf).rfind("ready", 0) != 0) throw std::runtime_error("server not ready");
  }
  ~NotificationServer() { stop(); }
  // Waits for the child to end, so its bus connection has gone when this returns. Setting pid_ to
  // -1 makes a second call, such as the destructor's, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reads the record afresh on each call, one JSON object per line. A file that does not exist
  // gives an empty list; a line that is not JSON throws.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
};

std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::path(::getenv("PMF_DATA_HOME")) / name;
}

}  // namespace

TEST(GtkDesktop, NotificationsReachTheServerAsPlainTextWithTheTitleAloneWhenNoBody) {
  NotificationServer server(scratch("notify-shown.jsonl"), false);
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.notify", echo_page()));
  std::vector<std::string> failures;
  std::thread worker;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    // From a worker thread, as the notification driver calls.
    worker = std::thread([&] {
      // An exception leaving the thread would end the whole process, so it is kept as text and
      // reported after the join.
      try {
        d->show_notification({"Render job #42 <failed>", "<b>scene & \"one\"</b> 'x'"});
        d->show_notification({"3 jobs finished", std::nullopt});
        pmf::notify::OsNotifier(*d).send_os_notification(
            {{7}, "Render job #7 failed", "frames <1-10> & more", pmf::notify::OsNotificationKind::failed});
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
      // Outside the try block, so the loop also ends when a notification has failed.
      d->request_exit(0);
    });
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  worker.join();
  // front() is evaluated only if the check fails, because gtest builds the message only then; an
  // empty list is no problem.
  EXPECT_TRUE(failures.empty()) << failures.front();
  const auto calls = server.calls();
  // Stops here on a wrong count, since the loop below indexes want by the number of calls.
  ASSERT_EQ(calls.size(), 3u);
  struct Want {
    const char* summary;
    const char* body;
  };
  // The summary is plain text for the server; the body is markup, so ours is escaped.
  const Want want[] = {{"Render job #42 <failed>", "&lt;b&gt;scene &amp; &quot;one&quot;&lt;/b&gt; &apos;x&apos;"},
                       {"3 jobs finished", ""},
                       {"Render job #7 failed", "frames &lt;1-10&gt; &amp; more"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["app_name"], "Plover Mantic");
    EXPECT_EQ(calls[i]["summary"], want[i].summary);
    EXPECT_EQ(calls[i]["body"], want[i].body);
    // No icon, actions or replacement: only the texts are set.
    EXPECT_EQ(calls[i]["app_icon"], "");
    EXPECT_EQ(calls[i]["actions"], 0);
    EXPECT_EQ(calls[i]["replaces_id"], 0);
  }
}

TEST(GtkDesktop, ARefusedOrAbsentNotificationServiceFailsTheCallAndTheNotifierWarnsOnce) {
  // Optional so that the worker can shut the server down halfway through and go on with none on
  // the bus.
  std::optional<NotificationServer> server;
  server.emplace(scratch("notify-refused.jsonl"), true);
  std::mutex mu;
  std::vector<pmf::log::testing::CapturedEvent> warnings;
  pmf::log::testing::set_capture([&](const pmf::log::testing::CapturedEvent& e) {
    if (e.target != "pmf_desktop_lib::notify::cmd") return;
    // The lock lets events be captured from whichever thread logs them.
    std::lock_guard lock(mu);
    warnings.push_back(e);
  });
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.notify-refused", echo_page()));
  std::string refused, absent;
  std::vector<nlohmann::json> calls;
  std::thread worker;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    worker = std::thread([&] {
      try {
        d->show_notification({"Render job #1 failed", std::nullopt});
      } catch (const pmf::util::Error& e) {
        refused = e.what();
      }
      // Stands outside a try block: the notifier has to turn the refusal into a log entry, where
      // show_notification itself throws.
      pmf::notify::OsNotifier(*d).send_os_notification(
          {{1, 2}, "2 jobs finished", std::nullopt, pmf::notify::OsNotificationKind::completed_batch});
      // Read before the reset, because the record is read through the server object.
      calls = server->calls();
      server.reset();  // no server on the bus at all now
      try {
        d->show_notification({"Render job #2 failed", "x"});
      } catch (const pmf::util::Error& e) {
        absent = e.what();
      }
      d->request_exit(0);
    });
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  worker.join();
  // The capture refers to mu and warnings, which are locals of this test, so it is removed before
  // they go.
  pmf::log::testing::set_capture({});
  EXPECT_NE(refused.find("notifications are switched off"), std::string::npos) << refused;
  EXPECT_FALSE(absent.empty());
  // One Notify each: the refusal is not retried.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["summary"], "2 jobs finished");
  std::lock_guard lock(mu);
  // One warning for two refusals: the direct call reports by throwing, and only the notifier logs
  // under this target.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, pmf::log::Level::warn);
  EXPECT_EQ(warnings[0].message, "notify: the OS refused the notification");
  ASSERT_TRUE(warnings[0].field("kind"));
  EXPECT_EQ(*warnings[0].field("kind"), "CompletedBatch");
  ASSERT_TRUE(warnings[0].field("error"));
  EXPECT_NE(warnings[0].field("error")->find("notifications are switched off"), std::string::npos);
}

namespace {

// The notification driver with the real desktop's notifier: stores on a
// file of this run, a manual clock, scene names from a table.
struct DriverOnDesktop {
  // Opens the three stores on one database file, fills them and then starts the driver. Tests call
  // send() and deadline() from a worker thread, then end().
  explicit DriverOnDesktop(Desktop& desktop, const std::string& db_name)
      : db((std::filesystem::path(::getenv("PMF_DATA_HOME")) / db_name).string()),
        settings(pmf::state::AppSettingsStore::open(db)),
        bell(pmf::state::BellStore::open(db)),
        log(pmf::state::NotifyLogStore::open(db)) {
    // Written before the driver is spawned, so it finds them from its first event on.
    settings.set_app_setting("ui_v2_last", "1");
    settings.set_app_setting("notify_enabled", "1");
    // The same 42 goes into the events made by send() and into the "completed:42" key that a test
    // looks up in the log.
    bell.set_owner(42);
    // Job 4 is missing on purpose, so its lookup gives nullopt. The name for 42 holds markup
    // characters, to show how a summary treats them.
    std::map<std::int64_t, std::string> scenes = {{42, "courtyard <night> & \"co\""}, {1, "a"}, {2, "b"}, {3, "c"}};
    pmf::notify::NotifyDeliverer d{log,
                                   bell,
                                   std::make_shared<const pmf::notify::OsNotifier>(desktop),
                                   [scenes](std::int64_t id) -> std::optional<std::string> {
                                     auto it = scenes.find(id);
                                     return it == scenes.end() ? std::nullopt : std::optional(it->second);
                                   },
                                   [] { return std::string("2026-12-14"); },
                                   delivered,
                                   [](std::int64_t id) -> std::optional<std::string> {
                                     // Only job 42 has a reason, again with characters that must
                                     // be escaped in a body.
                                     if (id != 42) return std::nullopt;
                                     return "Out of <memory> & \"swap\" on node 7.";
                                   }};
    pmf::notify::NotifyDriverInputs in{queue,        clock, settings, [] { return std::optional<std::string>(); },
                                       std::move(d), {},    steps};
    // The lambda is mutable because the captured inputs are moved on into the driver. The future
    // is kept so that end() can wait for it.
    driver = pmf::util::Runtime::shared().spawn_with_result(
        [in]() mutable { pmf::notify::notify_job_event(std::move(in)); });
  }
  // Puts one event in the queue and waits until the driver has counted it. Without the wait, a
  // following clock advance could overtake the event.
  void send(pmf::bell::JobEventClass cls, std::int64_t job) {
    queue->send({cls, job, clock->unix_now(), 42, false});
    wait(*steps, ++taken);
  }
  void deadline() {
    // Moves the manual clock by ten minutes at once, which makes the driver release a waiting
    // batch. The driver counts this as one step too, hence the same wait.
    clock->advance(std::chrono::seconds(600));
    wait(*steps, ++taken);
  }
  static void wait(const pmf::util::sync::Counter& c, std::uint64_t n) {
    // 20 seconds is less than the guard's 30, so a stuck driver is reported by this message rather
    // than by the general timeout.
    if (!c.wait_at_least(n, std::chrono::seconds(20))) throw std::runtime_error("the driver did not get there");
  }
  void end() {
    // Closing the queue lets the driver finish. get() waits for that and rethrows an exception the
    // driver ended with.
    queue->close();
    driver.get();
  }

  // Must stay ahead of the stores: members are initialised in the order they are declared, and the
  // stores are opened from this path.
  std::string db;
  pmf::state::AppSettingsStore settings;
  pmf::state::BellStore bell;
  pmf::state::NotifyLogStore log;
  std::shared_ptr<pmf::test::ManualClock> clock = std::make_shared<pmf::test::ManualClock>(1'800'000'000);
  std::shared_ptr<pmf::notify::NotifyQueue> queue = std::make_shared<pmf::notify::NotifyQueue>();
  std::shared_ptr<pmf::util::sync::Counter> steps = std::make_shared<pmf::util::sync::Counter>();
  std::shared_ptr<pmf::util::sync::Counter> delivered = std::make_shared<pmf::util::sync::Counter>();
  // The number of steps the driver should have made so far, raised by send() and deadline() before
  // each waits for it.
  std::uint64_t taken = 0;
  std::future<void> driver;
};

}  // namespace

// A failure is delivered without touching the clock, while completions are gathered until the
// deadline. One failure and four completions therefore make two notifications.
TEST(GtkDesktop, TheNotificationDriverReachesTheServerWithAnEscapedReasonAndABatchLine) {
  NotificationServer server(scratch("notify-driver.jsonl"), false);
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.notify-driver", echo_page()));
  std::vector<std::string> failures;
  std::thread worker;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    worker = std::thread([&] {
      try {
        DriverOnDesktop rig(*d, "notify-driver.sqlite3");
        rig.send(pmf::bell::JobEventClass::failed, 42);
        // steps tells that the event was taken, not that it was delivered, so the delivered
        // counter is awaited as well. This also fixes the order of the two records.
        DriverOnDesktop::wait(*rig.delivered, 1);
        for (std::int64_t job = 1; job <= 4; ++job) rig.send(pmf::bell::JobEventClass::completed, job);
        rig.deadline();
        DriverOnDesktop::wait(*rig.delivered, 2);
        rig.end();
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
      d->request_exit(0);
    });
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  worker.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The job named as the bell names it (a summary is plain text), the farm's reason as its body.
  EXPECT_EQ(calls[0]["summary"], "courtyard <night> & \"co\" (job 42) failed");
  EXPECT_EQ(calls[0]["body"], "Out of &lt;memory&gt; &amp; &quot;swap&quot; on node 7.");
  // The batch counts all four jobs, but its body names the first three and ends in an ellipsis for
  // the fourth.
  EXPECT_EQ(calls[1]["summary"], "4 jobs finished");
  EXPECT_EQ(calls[1]["body"], "#1 a \u00b7 #2 b \u00b7 #3 c \u2026");
}

TEST(GtkDesktop, ARefusedBatchNotificationIsWarnedOnceWithItsKind) {
  NotificationServer server(scratch("notify-driver-refused.jsonl"), true);
  std::mutex mu;
  std::vector<pmf::log::testing::CapturedEvent> warnings;
  pmf::log::testing::set_capture([&](const pmf::log::testing::CapturedEvent& e) {
    if (e.target != "pmf_desktop_lib::notify::cmd") return;
    std::lock_guard lock(mu);
    warnings.push_back(e);
  });
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.notify-driver-refused", echo_page()));
  std::vector<std::string> failures;
  std::thread worker;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    worker = std::thread([&] {
      try {
        DriverOnDesktop rig(*d, "notify-driver-refused.sqlite3");
        // A single completion also waits for the deadline and goes out as a batch, which is why
        // the kind below is CompletedBatch.
        rig.send(pmf::bell::JobEventClass::completed, 1);
        rig.deadline();
        // The counter rises for a refused notification too; otherwise this wait would run into its
        // time limit.
        DriverOnDesktop::wait(*rig.delivered, 1);
        rig.end();
        // Counted all the same.
        if (rig.log.count_notify_log("2026-12-14", "completed:42") != 1) failures.push_back("not counted");
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
      d->request_exit(0);
    });
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  worker.join();
  pmf::log::testing::set_capture({});
  EXPECT_TRUE(failures.empty()) << failures.front();
  // One call in the record: the refusal is not followed by another attempt.
  EXPECT_EQ(server.calls().size(), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "notify: the OS refused the notification");
  EXPECT_EQ(*warnings[0].field("kind"), "CompletedBatch");
}

int main(int argc, char** argv) {
  // One throwaway root for every per-user folder of this run.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pmf-gtk-test-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  ::setenv("PMF_DATA_HOME", root.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  // Without a display the program fails with 1 instead of passing with no tests run.
  if (!pmf::shell::gtk::display_available()) {
    std::fputs("test_gtk_shell: no display (run it under xvfb-run)\n", stderr);
    return 1;
  }
  // Tests defined below main() run as well, since gtest registers them during static
  // initialisation. The result is kept because the root folder is removed before returning.
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(root);
  return rc;
}

TEST(GtkDesktop, ADroppedUriListGivesTheLocalPathsOnly) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"file:///home/u/scene.ma\r\n", {"/home/u/scene.ma"}},
      // Percent-encoded names decode to the file's own bytes.
      {"file:///home/u/shot%201%25.ma\r\nfile:///home/u/%C3%A9t%C3%A9\r\n",
       {"/home/u/shot 1%.ma", "/home/u/\xC3\xA9t\xC3\xA9"}},
      {"# a comment\r\n\r\nfile://localhost/srv/textures\n", {"/srv/textures"}},
      // Nothing that is not a local file: links, other hosts, relative or broken URIs.
      {"https://example.com/a.ma\r\nfile://otherhost/x.ma\r\nscene.ma\r\nfile:///bad%zz\r\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pmf::shell::gtk::paths_from_uri_list(c.list), c.paths) << c.list;
}

namespace {

// Finds the file chooser now on screen, or gives null when there is none yet. The pointer is
// borrowed from GTK, so the caller must not free it.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    // The list can also hold dialogs that are not shown; these must not be answered.
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(tops);
  return found;
}

}  // namespace

TEST(GtkDesktop, TheOpenChooserAnswersNoneWhenCancelledAndTheChosenFiles) {
  namespace fs = std::filesystem;
  // The process id keeps two runs on one machine out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("pmf-chooser-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is there before a chooser
  // lists the folder.
  std::ofstream(dir / "a.ma") << "a";
  auto d = pmf::shell::gtk::make_gtk_desktop(options("pmf.test.chooser", echo_page()));
  std::vector<std::optional<std::vector<std::string>>> answers;
  // Handed to the timer by pointer, since a C callback cannot capture. It lives in the test body
  // and so outlasts run().
  struct Step {
    fs::path file;
    int round = 0;
  } step{dir / "a.ma"};
  std::thread asker;
  DesktopHandlers h;
  h.on_ready = [&] {
    guard(*d);
    // Asked from another thread, like a command's worker.
    asker = std::thread([&] {
      OpenDialog o;
      o.title = "Scene files";
      o.multiple = true;
      o.parent_label = "main";
      d->show_open_dialog(o, [&](std::optional<std::vector<std::string>> got) {
        answers.push_back(got);
        OpenDialog single;
        single.title = "Scene file";
        // Asked from inside the first answer, which shows that a new dialog can be opened there.
        // It sets neither multiple nor a parent, unlike the first.
        d->show_open_dialog(single, [&](std::optional<std::vector<std::string>> got2) {
          answers.push_back(got2);
          d->request_exit(0);
        });
      });
    });
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* s = static_cast<Step*>(p);
          GtkFileChooser* c = open_chooser();
          // The request comes from another thread and takes a moment to show, so the timer tries
          // again every 50 ms.
          if (!c) return G_SOURCE_CONTINUE;
          if (s->round == 0) {
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(c)), "Scene files");
            EXPECT_TRUE(gtk_file_chooser_get_select_multiple(c));
            EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_OPEN);
            // Raised before the response is sent, because the response may run the answer
            // callback, and with it the second request, before it returns.
            ++s->round;
            gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
            // The timer stays on for the second dialog.
            return G_SOURCE_CONTINUE;
          }
          EXPECT_FALSE(gtk_file_chooser_get_select_multiple(c));
          // The folder loads in the background: pick once the file is selected.
          gchar* now = gtk_file_chooser_get_filename(c);
          // The selection does not take effect at once. It is asked for again on each tick until
          // the chooser reports a file name, and only then is the dialog accepted.
          if (!now) {
            gtk_file_chooser_select_filename(c, s->file.c_str());
            return G_SOURCE_CONTINUE;
          }
          // The name returned by GTK is the caller's to free; only its presence matters here.
          g_free(now);
          gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
          return G_SOURCE_REMOVE;
        },
        &step);
  };
  EXPECT_EQ(d->run(std::move(h)), 0);
  asker.join();
  ASSERT_EQ(answers.size(), 2u);
  // Cancelling gives no value at all, which differs from an empty list of files.
  EXPECT_FALSE(answers[0].has_value());
  EXPECT_EQ(answers[1], std::optional<std::vector<std::string>>(std::vector<std::string>{(dir / "a.ma").string()}));
  fs::remove_all(dir);
}
