/*
 * Simulates a desktop in memory: windows, tray, dialogs and notifications are plain records that a
 * test can read, script and drive. One loop thread plays the main thread; start() launches it, and
 * window, tray and menu changes go through on_main(), which queues a task and waits for its
 * result. State shared between threads is guarded by mu_, while delivery_mu_ keeps page messages
 * and their listener in one order. Event handlers run on the loop thread without mu_ held, so they
 * may call back into the desktop. An exit that is not prevented stores the exit code and stops the
 * loop for good.
 */
#include "headless_desktop.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "util/error.hpp"
#include "util/report_failure.hpp"

namespace pmf::shell {

using namespace platform;

WindowConfig HeadlessDesktop::main_window_config() {
  WindowConfig c;
  c.label = "main";
  c.title = "Plover Mantic";
  c.url = "index.html";
  c.width = 1280;
  c.height = 820;
  c.min_width = 880;
  c.min_height = 560;
  c.decorations = false;
  // create_window() copies this flag, so the window starts hidden and stays so until show_window()
  // is called.
  c.visible = false;
  c.center = true;
  return c;
}

DesktopOptions HeadlessDesktop::default_options() {
  DesktopOptions o;
  o.identifier = "com.plovermanticfarm.desktop";
  o.autostart_args = {"--hidden"};
  o.windows = {main_window_config()};
  return o;
}

HeadlessDesktop::HeadlessDesktop(DesktopOptions options) : options_(std::move(options)) {}

// Stopping drops tasks that are still queued; only the one already running is finished. The join
// comes before the members are destroyed because that task may still use them.
HeadlessDesktop::~HeadlessDesktop() {
  {
    std::lock_guard lock(mu_);
    loop_stop_ = true;
  }
  cv_.notify_all();
  if (loop_thread_.joinable()) loop_thread_.join();
}

// --- loop ------------------------------------------------------------------

void HeadlessDesktop::loop() {
  // mu_ is held while the queue is touched and released around each task, since tasks lock it
  // themselves. A stop is tested before the queue, so it wins over waiting tasks.
  std::unique_lock lock(mu_);
  loop_id_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lock, [&] { return loop_stop_ || !queue_.empty(); });
    if (loop_stop_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    util::run_reporting_failure(fn, "headless desktop: main-thread task failed");
    // Destroys the task's captures before mu_ is taken again, so a destructor among them may use
    // the desktop without deadlock.
    fn = nullptr;
    lock.lock();
    // Runs with mu_ held here and without it elsewhere, so changed() must not lock mu_ itself.
    changed();
  }
  loop_running_ = false;
  queue_.clear();
  changed();
}

// Fire and forget: without a running loop the task is dropped silently. Use run_on_main_thread()
// where the caller must know whether it was queued.
void HeadlessDesktop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!loop_running_ || loop_stop_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

// True means queued, not done: if the loop stops first, the task is discarded. The loop takes
// tasks from the front, so they run in the order they were queued.
bool HeadlessDesktop::run_on_main_thread(std::function<void()> fn) noexcept {
  try {
    {
      std::lock_guard lock(mu_);
      if (!loop_running_ || loop_stop_) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
  } catch (...) {
    // Nothing was queued: false tells the caller.
    return false;
  }
}

bool HeadlessDesktop::is_main_thread() const noexcept {
  std::lock_guard lock(mu_);
  // loop_running_ is tested too, so a thread id left over from an ended loop does not count.
  return loop_running_ && std::this_thread::get_id() == loop_id_;
}

// Runs f on the loop thread and waits for it; in place when already there or
// when no loop runs (before start, after the exit). A failure crosses back as
// pmf::util::Error with its text (exception objects stay on their own thread).
template <class F>
auto HeadlessDesktop::on_main(F&& f) -> decltype(f()) {
  using R = decltype(f());
  // A nested call must run in place: the loop thread would otherwise wait for a task that only it
  // can run. Here an exception keeps its own type.
  if (is_main_thread()) return f();
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> failure;
    // std::optional<void> does not exist, so void results get an unused char. The optional also
    // spares R a default constructor.
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value;
  };
  auto out = std::make_shared<Outcome>();
  // The outcome is shared, so it outlives whichever side finishes last. f is only referenced and
  // lives in the waiting caller, which must therefore not leave while the task could still run.
  auto task = [out, &f] {
    std::optional<std::string> failure;
    try {
      if constexpr (std::is_void_v<R>)
        f();
      else
        out->value = f();
    } catch (const std::exception& e) {
      failure = util::error_chain_text(e);
    } catch (...) {
      failure = "unknown failure";
    }
    std::lock_guard lock(out->mu);
    out->failure = std::move(failure);
    out->done = true;
    out->cv.notify_all();
  };
  // A refused task runs here instead, through the same wrapper, so its failure also reaches the
  // caller as util::Error.
  if (!run_on_main_thread(task)) task();
  std::unique_lock lock(out->mu);
  // The loop may end with the task still queued: then it never runs.
  while (!out->done) {
    out->cv.wait_for(lock, std::chrono::milliseconds(20));
    // The loop clears loop_running_ and the queue under one lock and never during a task. Seeing
    // it ended with done still false therefore proves that the task was discarded and f will not
    // be used. The wait is sliced because the loop's end does not notify out->cv.
    if (!out->done && !loop_alive()) throw util::Error("headless desktop: the loop has ended");
  }
  if (out->failure) throw util::Error(*out->failure);
  if constexpr (!std::is_void_v<R>) return std::move(*out->value);
}

bool HeadlessDesktop::loop_alive() const {
  std::lock_guard lock(mu_);
  return loop_running_;
}

void HeadlessDesktop::start(DesktopHandlers handlers) {
  {
    std::lock_guard lock(mu_);
    // The thread stays joinable until the destructor, so a desktop cannot be started again after
    // its exit.
    if (loop_running_ || loop_thread_.joinable()) throw util::Error("headless desktop: already started");
    handlers_ = std::move(handlers);
    // Set before the thread exists; otherwise on_main() below could find no loop and run the setup
    // on the caller's thread.
    loop_running_ = true;
  }
  loop_thread_ = std::thread([this] { loop(); });
  // Waits for the setup, so when start() returns the configured windows exist and on_ready has
  // finished. A failure in either is thrown to the caller; two configured windows with one label
  // are enough to cause it.
  on_main([this] {
    for (const auto& w : options_.windows) create_window(w);
    if (handlers_.on_ready) handlers_.on_ready();
  });
}

int HeadlessDesktop::run(DesktopHandlers handlers) {
  try {
    start(std::move(handlers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", util::error_chain_text(e).c_str());
    return 101;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

// Gives none when the timeout passes without an exit, for example when on_exit_requested prevented
// it.
std::optional<int> HeadlessDesktop::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

void HeadlessDesktop::drain() {
  // The empty task queues behind the earlier ones, so they have run when this returns. Called on
  // the loop thread it runs in place and waits for nothing.
  on_main([] {});
}

// Must run on the loop thread. No code means that the last window went away: the handler sees
// none, and the exit code becomes 0. A prevented request leaves the loop running, even with no
// window left.
void HeadlessDesktop::exit_request_on_main(std::optional<int> code) {
  ExitRequest req;
  req.code = code;
  if (handlers_.on_exit_requested) handlers_.on_exit_requested(req);
  if (req.prevented) return;
  {
    std::lock_guard lock(mu_);
    exit_code_ = code.value_or(0);
    loop_stop_ = true;  // the loop ends after this task; later posts fail
  }
  changed();
}

void HeadlessDesktop::request_exit(int code) noexcept {
  try {
    // Queued even when called on the loop thread, so a handler that asks for exit finishes first,
    // as do the tasks already waiting.
    post([this, code] { exit_request_on_main(code); });
  } catch (...) {
    // Not queued: the loop has ended, there is nothing left to exit.
  }
}

// --- windows -----------------------------------------------------------------

void HeadlessDesktop::check(Facility f) const {
  // Throws the text scripted by set_failure(). Operations call this before changing anything, so a
  // simulated failure leaves the state as it was. The caller must not hold mu_.
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(f); it != failures_.end()) throw util::Error(it->second);
}

// The caller must hold mu_ and drop the reference before releasing it, because another thread may
// erase the window.
HeadlessDesktop::WindowState& HeadlessDesktop::window_ref(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) throw util::Error("window not found: " + std::string(label));
  return it->second;
}
const HeadlessDesktop::WindowState& HeadlessDesktop::window_ref(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) throw util::Error("window not found: " + std::string(label));
  return it->second;
}

std::vector<std::string> HeadlessDesktop::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool HeadlessDesktop::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

void HeadlessDesktop::create_window(const WindowConfig& config) {
  check(Facility::window);
  on_main([&] {
    {
      std::lock_guard lock(mu_);
      // Labels are the keys of windows_, so a duplicate is refused before anything is stored and
      // the existing window keeps its state.
      if (windows_.find(config.label) != windows_.end())
        throw util::Error("a window with the label " + config.label + " already exists");
      WindowState w;
      w.config = config;
      w.visible = config.visible;
      windows_.emplace(config.label, std::move(w));
    }
    changed();
  });
}

namespace {
template <class F>
void mutate(std::mutex& mu, F&& f) {
  std::lock_guard lock(mu);
  f();
}
}  // namespace

// Common shape of the simple window operations: failure check, change under mu_ on the loop
// thread, then changed() after the lock is released. An unknown label throws from window_ref() and
// skips changed(). A body may hold several statements split by semicolons, but a bare comma would
// split the macro argument.
#define PMF_WINDOW_OP(name, body)                      \
  void HeadlessDesktop::name(std::string_view label) { \
    check(Facility::window);                           \
    on_main([&] {                                      \
      mutate(mu_, [&] {                                \
        WindowState& w = window_ref(label);            \
        body;                                          \
      });                                              \
      changed();                                       \
    });                                                \
  }

// Hiding and minimizing also take the focus away; showing and unminimizing do not give it back,
// which needs focus_window().
PMF_WINDOW_OP(show_window, w.visible = true)
PMF_WINDOW_OP(hide_window, w.visible = false; w.focused = false)
PMF_WINDOW_OP(minimize_window, w.minimized = true; w.focused = false)
PMF_WINDOW_OP(unminimize_window, w.minimized = false)
PMF_WINDOW_OP(maximize_window, w.maximized = true)
PMF_WINDOW_OP(unmaximize_window, w.maximized = false)
PMF_WINDOW_OP(toggle_maximize_window, w.maximized = !w.maximized)
PMF_WINDOW_OP(start_dragging, ++w.drags)
#undef PMF_WINDOW_OP

void HeadlessDesktop::focus_window(std::string_view label) {
  check(Facility::window);
  on_main([&] {
    mutate(mu_, [&] {
      // Called only for its throw: an unknown label must fail before the loop below takes the
      // focus from every window.
      window_ref(label);
      for (auto& [l, w] : windows_) w.focused = (l == label);
    });
    changed();
  });
}

// Runs on the loop thread without mu_. The window is erased before the event goes out, so a
// handler that looks it up no longer finds it. Losing the last window then asks for exit.
void HeadlessDesktop::destroy_window_on_main(const std::string& label) {
  bool none_left = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(label);
    none_left = windows_.empty();
  }
  changed();
  WindowEvent gone;
  gone.label = label;
  gone.kind = WindowEventKind::destroyed;
  if (handlers_.on_window_event) handlers_.on_window_event(gone);
  if (none_left) exit_request_on_main(std::nullopt);
}

void HeadlessDesktop::close_window(std::string_view label_view) {
  check(Facility::window);
  std::string label(label_view);
  if (!has_window(label)) throw util::Error("window not found: " + label);
  on_main([&] {
    WindowEvent ev;
    ev.label = label;
    ev.kind = WindowEventKind::close_requested;
    if (handlers_.on_window_event) handlers_.on_window_event(ev);
    // Looked up again because the handler may itself have closed the window; without this, its
    // destroyed event would be sent twice.
    if (!ev.close_prevented && has_window(label)) destroy_window_on_main(label);
  });
}

// True only when the handler prevented the close. False covers both a closed window and an unknown
// label, where close_window() would throw.
bool HeadlessDesktop::user_close_window(std::string_view label_view) {
  std::string label(label_view);
  return on_main([&] {
    if (!has_window(label)) return false;
    WindowEvent ev;
    ev.label = label;
    ev.kind = WindowEventKind::close_requested;
    if (handlers_.on_window_event) handlers_.on_window_event(ev);
    if (ev.close_prevented) return true;
    if (has_window(label)) destroy_window_on_main(label);
    return false;
  });
}

// Only the two focus kinds change state; other kinds just reach the handler, so firing destroyed
// here removes no window. The event is sent even for an unknown label.
void HeadlessDesktop::fire_window_event(std::string_view label, WindowEventKind kind) {
  std::string l(label);
  on_main([&] {
    if (kind == WindowEventKind::focused || kind == WindowEventKind::unfocused) {
      mutate(mu_, [&] {
        if (auto it = windows_.find(l); it != windows_.end()) it->second.focused = kind == WindowEventKind::focused;
      });
    }
    WindowEvent ev;
    ev.label = l;
    ev.kind = kind;
    if (handlers_.on_window_event) handlers_.on_window_event(ev);
  });
}

bool HeadlessDesktop::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  return window_ref(label).visible;
}
bool HeadlessDesktop::is_window_minimized(std::string_view label) const {
  std::lock_guard lock(mu_);
  return window_ref(label).minimized;
}
bool HeadlessDesktop::is_window_maximized(std::string_view label) const {
  std::lock_guard lock(mu_);
  return window_ref(label).maximized;
}
bool HeadlessDesktop::is_window_focused(std::string_view label) const {
  std::lock_guard lock(mu_);
  return window_ref(label).focused;
}

void HeadlessDesktop::set_zoom(std::string_view label, double scale) {
  check(Facility::window);
  on_main([&] {
    mutate(mu_, [&] { window_ref(label).zoom = scale; });
    changed();
  });
}

void HeadlessDesktop::set_badge_count(std::string_view label, std::optional<std::int64_t> count) {
  check(Facility::window);
  on_main([&] {
    mutate(mu_, [&] { window_ref(label).badge = count; });
    changed();
  });
}

// Returns a snapshot that later changes do not touch, and none for an unknown label, where the
// is_window_ queries throw.
std::optional<HeadlessDesktop::WindowState> HeadlessDesktop::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// --- tray and menu -------------------------------------------------------------

void HeadlessDesktop::create_tray(const TraySpec& spec) {
  check(Facility::tray);
  // Four elements per pixel: a 32 by 32 icon needs exactly 4096. The cast comes first so that the
  // product is computed in size_t.
  if (spec.icon.pixels.size() != static_cast<std::size_t>(spec.icon.width) * spec.icon.height * 4)
    throw util::Error("tray icon: pixel buffer does not match its size");
  on_main([&] {
    mutate(mu_, [&] {
      if (tray_) throw util::Error("a tray icon exists already");
      // tray_ keeps the spec as given, while menu_ holds the live copy. After
      // set_menu_item_text(), menu_item() shows the new text and tray() still the first one.
      tray_ = spec;
      menu_.clear();
      for (const auto& e : spec.menu) menu_.push_back(MenuItemState{e.kind, e.id, e.text, e.checked});
    });
    changed();
  });
}

void HeadlessDesktop::set_menu_item_text(std::string_view id, std::string_view text) {
  check(Facility::menu);
  on_main([&] {
    mutate(mu_, [&] {
      for (auto& m : menu_)
        if (m.kind != MenuEntryKind::separator && m.id == id) {
          m.text = std::string(text);
          // Leaves only the inner lambda, so changed() below still runs. With duplicate ids the
          // first entry is the one changed.
          return;
        }
      throw util::Error("menu item not found: " + std::string(id));
    });
    changed();
  });
}

void HeadlessDesktop::set_menu_item_checked(std::string_view id, bool checked) {
  check(Facility::menu);
  on_main([&] {
    mutate(mu_, [&] {
      for (auto& m : menu_)
        if (m.kind == MenuEntryKind::check_item && m.id == id) {
          m.checked = checked;
          return;
        }
      throw util::Error("check menu item not found: " + std::string(id));
    });
    changed();
  });
}

std::optional<TraySpec> HeadlessDesktop::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

std::optional<HeadlessDesktop::MenuItemState> HeadlessDesktop::menu_item(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& m : menu_)
    if (m.kind != MenuEntryKind::separator && m.id == id) return m;
  return std::nullopt;
}

void HeadlessDesktop::fire_tray_event(TrayEvent event) {
  on_main([&] {
    if (handlers_.on_tray_event) handlers_.on_tray_event(event);
  });
}

// Returns after the handler has finished and passes its failure on. The id is not looked up and no
// check mark changes; that is left to the handler.
void HeadlessDesktop::pick_menu_item(std::string item_id) {
  on_main([&] {
    if (handlers_.on_menu_event) handlers_.on_menu_event(item_id);
  });
}

// --- dialogs and notifications ---------------------------------------------------

void HeadlessDesktop::show_message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> on_answer) {
  check(Facility::dialog);
  std::optional<DialogAnswer> scripted;
  {
    std::lock_guard lock(mu_);
    if (!scripted_answers_.empty()) {
      scripted = std::move(scripted_answers_.front());
      scripted_answers_.pop_front();
      // Recorded without a callback, since the scripted answer uses it up; answer_dialog() then
      // returns false for this entry.
      dialogs_.push_back(PendingDialog{dialog, nullptr});
    } else {
      dialogs_.push_back(PendingDialog{dialog, std::move(on_answer)});
    }
  }
  changed();
  // scripted is tested first because on_answer was moved away when no answer was scripted.
  if (scripted && on_answer) {
    // Answered later, never inside the call that showed it.
    auto fn = [cb = std::move(on_answer), a = *scripted] { cb(a); };
    // Without a loop a short-lived thread makes the call, and the join means the answer has been
    // given when this returns.
    if (!run_on_main_thread(fn)) std::thread(fn).join();
  }
}

void HeadlessDesktop::queue_dialog_answer(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  scripted_answers_.push_back(std::move(answer));
}

// The index counts dialogs in the order shown and stays valid, as answered entries are kept. True
// may come before the callback has run on the loop; drain() waits for it.
bool HeadlessDesktop::answer_dialog(std::size_t index, DialogAnswer answer) {
  std::function<void(DialogAnswer)> cb;
  {
    std::lock_guard lock(mu_);
    if (index >= dialogs_.size() || !dialogs_[index].on_answer) return false;
    cb = std::move(dialogs_[index].on_answer);
    // A moved-from std::function has an unspecified state; clearing it makes a second answer
    // return false.
    dialogs_[index].on_answer = nullptr;
  }
  auto fn = [cb = std::move(cb), a = std::move(answer)] { cb(a); };
  if (!run_on_main_thread(fn)) fn();
  return true;
}

std::vector<MessageDialog> HeadlessDesktop::dialogs() const {
  std::lock_guard lock(mu_);
  std::vector<MessageDialog> out;
  for (const auto& d : dialogs_) out.push_back(d.dialog);
  return out;
}

void HeadlessDesktop::show_open_dialog(const OpenDialog&,
                                       std::function<void(std::optional<std::vector<std::string>>)>) {
  throw util::Error("no file chooser without a display");
}

void HeadlessDesktop::show_notification(const Notification& notification) {
  check(Facility::notification);
  std::function<void(const Notification&)> listener;
  {
    std::lock_guard lock(mu_);
    notifications_.push_back(notification);
    // Copied so that it is called without mu_ and may use the desktop. It runs on the thread that
    // showed the notification.
    listener = notification_listener_;
  }
  changed();
  if (listener) listener(notification);
}

void HeadlessDesktop::set_notification_listener(std::function<void(const Notification&)> listener) {
  std::lock_guard lock(mu_);
  notification_listener_ = std::move(listener);
}

std::vector<Notification> HeadlessDesktop::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

// --- opener and start at log-on ------------------------------------------------------

void HeadlessDesktop::open_url(const std::string& url) {
  check(Facility::opener);
  {
    std::lock_guard lock(mu_);
    // Nothing is opened. The three opener calls share one list, so their order across kinds can be
    // checked.
    opener_calls_.push_back({OpenerCall::Kind::url, url});
  }
  changed();
}
void HeadlessDesktop::open_path(const std::string& path) {
  check(Facility::opener);
  {
    std::lock_guard lock(mu_);
    opener_calls_.push_back({OpenerCall::Kind::path, path});
  }
  changed();
}
void HeadlessDesktop::reveal_path(const std::string& path) {
  check(Facility::opener);
  {
    std::lock_guard lock(mu_);
    opener_calls_.push_back({OpenerCall::Kind::reveal, path});
  }
  changed();
}
std::vector<HeadlessDesktop::OpenerCall> HeadlessDesktop::opener_calls() const {
  std::lock_guard lock(mu_);
  return opener_calls_;
}

void HeadlessDesktop::autostart_enable() {
  check(Facility::autostart);
  std::lock_guard lock(mu_);
  autostart_ = true;
}
void HeadlessDesktop::autostart_disable() {
  check(Facility::autostart);
  std::lock_guard lock(mu_);
  autostart_ = false;
}
bool HeadlessDesktop::autostart_is_enabled() {
  check(Facility::autostart);
  std::lock_guard lock(mu_);
  return autostart_;
}
// Skips the failure check, so the real state can be read while autostart calls are set to fail.
bool HeadlessDesktop::autostart_registered() const {
  std::lock_guard lock(mu_);
  return autostart_;
}

void HeadlessDesktop::set_failure(Facility facility, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  if (text)
    failures_[facility] = std::move(*text);
  else
    failures_.erase(facility);
}

// --- page IPC ------------------------------------------------------------------------

void HeadlessDesktop::deliver_page_message(std::string_view label, std::string message) noexcept {
  try {
    // Held across the listener call, so the record and the listener see the same order from all
    // threads. mu_ is taken inside it, so code holding mu_ must not take delivery_mu_.
    std::lock_guard order(delivery_mu_);
    if (!has_window(label)) return;
    record_page_message({std::string(label), std::move(message)});
    // Inside the lock: once a reader sees the message, the desktop is no
    // longer touched by this call and may go.
    changed();
  } catch (...) {
    // A throwing listener must not break this noexcept call; the message is recorded.
  }
}

void HeadlessDesktop::broadcast_page_message(std::string message) noexcept {
  try {
    std::lock_guard order(delivery_mu_);
    // Works on a snapshot of the labels and records one copy per window: two windows give two
    // entries, none gives nothing.
    for (const auto& label : window_labels()) record_page_message({label, message});
    changed();
  } catch (...) {
    // A throwing listener must not break this noexcept call; the message is recorded.
  }
}

std::uint64_t HeadlessDesktop::page_load(std::string_view label) const noexcept {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.page_load;
}

void HeadlessDesktop::reload_page(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    ++window_ref(label).page_load;
  }
  changed();
}

std::vector<HeadlessDesktop::DeliveredMessage> HeadlessDesktop::page_messages() const {
  std::lock_guard order(delivery_mu_);
  return delivered_;
}

// The caller holds delivery_mu_. When kept, the message is stored first and the listener gets a
// reference to the stored entry, good only during the call because a later push may move it.
void HeadlessDesktop::record_page_message(DeliveredMessage message) {
  if (page_record_ == PageRecord::not_kept) {
    if (page_listener_) page_listener_(message);
    return;
  }
  delivered_.push_back(std::move(message));
  if (page_listener_) page_listener_(delivered_.back());
}

void HeadlessDesktop::set_page_listener(std::function<void(const DeliveredMessage&)> listener, PageRecord record) {
  // Waits for a delivery in progress on another thread, so the old listener is not called again
  // once this returns. Messages already recorded stay.
  std::lock_guard order(delivery_mu_);
  page_listener_ = std::move(listener);
  page_record_ = record;
}

void HeadlessDesktop::post_page_message(PageMessage message) {
  // Does not wait: a handler failure is reported by the loop, not thrown here, and without a
  // running loop the message is lost.
  post([this, m = std::move(message)] {
    if (handlers_.on_page_message) handlers_.on_page_message(m);
  });
}

void HeadlessDesktop::fire_second_instance(std::vector<std::string> args, std::string cwd) {
  post([this, a = std::move(args), c = std::move(cwd)]() mutable {
    if (handlers_.on_second_instance) handlers_.on_second_instance(std::move(a), std::move(c));
  });
}

bool HeadlessDesktop::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Called without mu_, so it may use the locking getters. It is tested before the deadline, so
    // a zero timeout still tests once and a change in the last slice counts. A timeout of 25 ms
    // waits at most about 10, 10 and 5 ms.
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Short slices: a change between pred() and the wait is never missed for long.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
}

}  // namespace pmf::shell
