/*
 * Relays Desktop operations to a second Desktop held by reference, so a subclass inherits all the
 * relaying it does not replace. Each override goes straight to the same-named call on the target,
 * on the caller's thread, with no lock, state or conversion in between, and hands the result back
 * unchanged. Handlers, callbacks and messages taken by value are moved along rather than copied.
 * Calls the target makes on itself do not come back through the wrapper, so an override sees just
 * the calls made on the wrapper object.
 */
#pragma once
// A Desktop that forwards every call to another one. Derive from it and
// override the one call a test wants to behave differently (fail, count,
// delay), as a wrapper around a real or headless shell.
#include <utility>

#include "platform/desktop.hpp"

namespace pmf::platform {

// The target is a reference, so it is fixed at construction and the wrapper cannot be assigned to.
class DesktopWrapper : public Desktop {
 public:
  // `target` must outlive the wrapper.
  explicit DesktopWrapper(Desktop& target) : target_(target) {}
  // Reaches the wrapped object directly, past overrides in a subclass; a const wrapper still gives
  // mutable access.
  Desktop& target() const { return target_; }

  int run(DesktopHandlers handlers) override { return target_.run(std::move(handlers)); }
  // Being noexcept binds subclasses too: an override that lets an exception escape ends the
  // process, so a simulated failure here cannot be a throw.
  void request_exit(int code) noexcept override { target_.request_exit(code); }
  // The function object is moved on, so a subclass that delays or also keeps it must do so before
  // forwarding.
  bool run_on_main_thread(std::function<void()> fn) noexcept override {
    return target_.run_on_main_thread(std::move(fn));
  }
  bool is_main_thread() const noexcept override { return target_.is_main_thread(); }
  std::vector<std::string> window_labels() const override { return target_.window_labels(); }
  // Asks the target, not this object's window_labels(), so overriding one of the two leaves the
  // other's answer as it was.
  bool has_window(std::string_view label) const override { return target_.has_window(label); }
  void create_window(const WindowConfig& config) override { target_.create_window(config); }
  void show_window(std::string_view label) override { target_.show_window(label); }
  void hide_window(std::string_view label) override { target_.hide_window(label); }
  void minimize_window(std::string_view label) override { target_.minimize_window(label); }
  void unminimize_window(std::string_view label) override { target_.unminimize_window(label); }
  void maximize_window(std::string_view label) override { target_.maximize_window(label); }
  void unmaximize_window(std::string_view label) override { target_.unmaximize_window(label); }
  void toggle_maximize_window(std::string_view label) override { target_.toggle_maximize_window(label); }
  void focus_window(std::string_view label) override { target_.focus_window(label); }
  void close_window(std::string_view label) override { target_.close_window(label); }
  void start_dragging(std::string_view label) override { target_.start_dragging(label); }
  // The state queries also come from the target: a subclass that swallows hide_window still gets
  // the target's view of the window here.
  bool is_window_visible(std::string_view label) const override { return target_.is_window_visible(label); }
  bool is_window_minimized(std::string_view label) const override { return target_.is_window_minimized(label); }
  bool is_window_maximized(std::string_view label) const override { return target_.is_window_maximized(label); }
  bool is_window_focused(std::string_view label) const override { return target_.is_window_focused(label); }
  void set_zoom(std::string_view label, double scale) override { target_.set_zoom(label, scale); }
  void set_badge_count(std::string_view label, std::optional<std::int64_t> count) override {
    target_.set_badge_count(label, count);
  }
  void create_tray(const TraySpec& spec) override { target_.create_tray(spec); }
  void set_menu_item_text(std::string_view item_id, std::string_view text) override {
    target_.set_menu_item_text(item_id, text);
  }
  void set_menu_item_checked(std::string_view item_id, bool checked) override {
    target_.set_menu_item_checked(item_id, checked);
  }
  // The answer goes from the target to the callback without passing the wrapper; to watch or
  // change it, wrap on_answer before forwarding.
  void show_message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> on_answer) override {
    target_.show_message_dialog(dialog, std::move(on_answer));
  }
  void show_open_dialog(const OpenDialog& dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> on_answer) override {
    target_.show_open_dialog(dialog, std::move(on_answer));
  }
  void show_notification(const Notification& notification) override { target_.show_notification(notification); }
  void open_url(const std::string& url) override { target_.open_url(url); }
  void open_path(const std::string& path) override { target_.open_path(path); }
  void reveal_path(const std::string& path) override { target_.reveal_path(path); }
  void autostart_enable() override { target_.autostart_enable(); }
  void autostart_disable() override { target_.autostart_disable(); }
  bool autostart_is_enabled() override { return target_.autostart_is_enabled(); }
  void deliver_page_message(std::string_view label, std::string message) noexcept override {
    target_.deliver_page_message(label, std::move(message));
  }
  std::uint64_t page_load(std::string_view label) const noexcept override { return target_.page_load(label); }
  // Uses the target's broadcast, not deliver_page_message of this object, so a subclass that
  // counts messages has to override both.
  void broadcast_page_message(std::string message) noexcept override {
    target_.broadcast_page_message(std::move(message));
  }

 private:
  Desktop& target_;
};

}  // namespace pmf::platform
