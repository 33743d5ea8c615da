#pragma once
// A desktop without a display. It keeps its own loop thread, which plays the
// main thread: every handler and every main-thread call runs there, so code
// that must answer "on the main thread" can be checked. It records windows,
// tray, menu, dialogs, notifications, opener calls, start at log-on and every
// message delivered to a page, and lets a test drive run, window, tray, menu,
// second-instance and exit events. Facilities can be told to fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"

namespace pmf::shell {

class HeadlessDesktop final : public platform::Desktop {
 public:
  // The main window as the application configures it (hidden at creation).
  static platform::WindowConfig main_window_config();
  static platform::DesktopOptions default_options();

  explicit HeadlessDesktop(platform::DesktopOptions options = default_options());
  // Ends the loop (if still running) and joins its thread.
  ~HeadlessDesktop() override;

  // --- platform::Desktop -------------------------------------------------
  // Starts the loop and waits for the exit; 101 when on_ready throws.
  int run(platform::DesktopHandlers handlers) override;
  void request_exit(int code) noexcept override;
  bool run_on_main_thread(std::function<void()> fn) noexcept override;
  bool is_main_thread() const noexcept override;

  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  void create_window(const platform::WindowConfig& config) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void minimize_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void maximize_window(std::string_view label) override;
  void unmaximize_window(std::string_view label) override;
  void toggle_maximize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void start_dragging(std::string_view label) override;
  bool is_window_visible(std::string_view label) const override;
  bool is_window_minimized(std::string_view label) const override;
  bool is_window_maximized(std::string_view label) const override;
  bool is_window_focused(std::string_view label) const override;
  void set_zoom(std::string_view label, double scale) override;
  void set_badge_count(std::string_view label, std::optional<std::int64_t> count) override;

  void create_tray(const platform::TraySpec& spec) override;
  void set_menu_item_text(std::string_view item_id, std::string_view text) override;
  void set_menu_item_checked(std::string_view item_id, bool checked) override;

  void show_message_dialog(const platform::MessageDialog& dialog,
                           std::function<void(platform::DialogAnswer)> on_answer) override;
  // No chooser without a display: always throws (the page then asks for a typed path).
  void show_open_dialog(const platform::OpenDialog& dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> on_answer) override;
  void show_notification(const platform::Notification& notification) override;

  void open_url(const std::string& url) override;
  void open_path(const std::string& path) override;
  void reveal_path(const std::string& path) override;

  void autostart_enable() override;
  void autostart_disable() override;
  bool autostart_is_enabled() override;

  void deliver_page_message(std::string_view label, std::string message) noexcept override;
  void broadcast_page_message(std::string message) noexcept override;
  std::uint64_t page_load(std::string_view label) const noexcept override;

  // --- driving -----------------------------------------------------------
  // Starts the loop thread, builds the configured windows and runs on_ready
  // there; returns when on_ready has returned, rethrowing its failure.
  void start(platform::DesktopHandlers handlers);
  // The exit code once an exit was carried out; none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Waits until the loop has run everything queued before this call.
  void drain();
  // A page posts a message (untrusted text) to the application.
  void post_page_message(platform::PageMessage message);
  // The window's page reloads: channels made before reach nothing.
  void reload_page(std::string_view label);
  // The user clicks a window's close button; true when the close was prevented.
  bool user_close_window(std::string_view label);
  // A window event other than close (focus, resize, ...), as the user caused it.
  void fire_window_event(std::string_view label, platform::WindowEventKind kind);
  void fire_second_instance(std::vector<std::string> args, std::string cwd);
  void fire_tray_event(platform::TrayEvent event);
  void pick_menu_item(std::string item_id);

  // --- recorded state ----------------------------------------------------
  struct WindowState {
    platform::WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    double zoom = 1.0;
    std::optional<std::int64_t> badge;
    int drags = 0;
    std::uint64_t page_load = 1;
  };
  std::optional<WindowState> window(std::string_view label) const;

  struct MenuItemState {
    platform::MenuEntryKind kind;
    std::string id;
    std::string text;
    bool checked = false;
  };
  std::optional<platform::TraySpec> tray() const;
  std::optional<MenuItemState> menu_item(std::string_view id) const;

  // Dialogs in the order shown. An answer queued beforehand answers the next
  // dialog at once; otherwise a dialog waits for answer_dialog.
  std::vector<platform::MessageDialog> dialogs() const;
  void queue_dialog_answer(platform::DialogAnswer answer);
  // Answers the dialog at `index` (on the loop thread); false when there is
  // no such dialog or it was answered already.
  bool answer_dialog(std::size_t index, platform::DialogAnswer answer);

  std::vector<platform::Notification> notifications() const;
  // Called for each notification shown, on the showing thread, after it was
  // recorded (outside the desktop's lock).
  void set_notification_listener(std::function<void(const platform::Notification&)> listener);

  struct OpenerCall {
    enum class Kind { url, path, reveal } kind;
    std::string target;
  };
  std::vector<OpenerCall> opener_calls() const;

  bool autostart_registered() const;

  struct DeliveredMessage {
    std::string label;
    std::string text;
  };
  std::vector<DeliveredMessage> page_messages() const;
  // Called for each delivered message in delivery order, on the delivering
  // thread (under the desktop's delivery lock: keep it short, do not call
  // back into the desktop). A desktop that runs for long (pmf-harness
  // serve) hands its messages to the listener only: page_messages() keeps
  // none of them from then on.
  enum class PageRecord { kept, not_kept };
  void set_page_listener(std::function<void(const DeliveredMessage&)> listener, PageRecord record = PageRecord::kept);
  // Waits until pred holds over the recorded state; false on timeout.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  enum class Facility { window, tray, menu, dialog, notification, opener, autostart };
  // From now on every call of the facility throws pmf::util::Error(text); none
  // makes it work again.
  void set_failure(Facility facility, std::optional<std::string> text);

 private:
  template <class F>
  auto on_main(F&& f) -> decltype(f());
  void loop();
  bool loop_alive() const;
  void post(std::function<void()> fn);
  void check(Facility f) const;
  WindowState& window_ref(std::string_view label);
  const WindowState& window_ref(std::string_view label) const;
  void destroy_window_on_main(const std::string& label);
  void exit_request_on_main(std::optional<int> code);
  void changed() const { cv_.notify_all(); }

  platform::DesktopOptions options_;
  platform::DesktopHandlers handlers_;

  mutable std::mutex mu_;  // everything below
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool loop_running_ = false;
  bool loop_stop_ = false;
  std::optional<int> exit_code_;
  std::thread loop_thread_;
  std::thread::id loop_id_;

  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<platform::TraySpec> tray_;
  std::vector<MenuItemState> menu_;
  struct PendingDialog {
    platform::MessageDialog dialog;
    std::function<void(platform::DialogAnswer)> on_answer;
  };
  std::vector<PendingDialog> dialogs_;
  std::deque<platform::DialogAnswer> scripted_answers_;
  std::vector<platform::Notification> notifications_;
  std::function<void(const platform::Notification&)> notification_listener_;
  std::vector<OpenerCall> opener_calls_;
  bool autostart_ = false;
  std::map<Facility, std::string> failures_;

  mutable std::mutex delivery_mu_;  // keeps delivery order and the listener's view together
  std::vector<DeliveredMessage> delivered_;
  std::function<void(const DeliveredMessage&)> page_listener_;
  PageRecord page_record_ = PageRecord::kept;
  void record_page_message(DeliveredMessage message);  // under delivery_mu_
};

}  // namespace pmf::shell
