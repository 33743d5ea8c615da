#pragma once
// The GTK shell's own declarations (GTK headers allowed: shell/gtk only).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/single_instance.hpp"
#include "util/error.hpp"

namespace pmf::shell::gtk {

// The scheme of the page's own origin: pmf://localhost/<path>.
inline constexpr const char* kScheme = "pmf";
inline constexpr const char* kOrigin = "pmf://localhost";

// The shell's log target; the application's filter (PMF_LOG) decides.
inline constexpr std::string_view kLogTarget = "pmf_desktop::shell::gtk";

// Whether PMF_LOG lets the shell's debug lines through. Read from the
// environment, since windows are built before the setup installs logging.
bool debug_wanted();

class GtkDesktop;

// One window with its web view. Owned by GtkDesktop::windows_; the GTK
// widgets are owned by GTK (the toplevel holds the view).
struct Window {
  GtkDesktop* owner = nullptr;
  platform::WindowConfig config;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool minimized = false;
  bool maximized = false;
  int x = 0, y = 0, width = 0, height = 0;
  // The last pointer press on the page: a frameless window moves with it.
  bool have_press = false;
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
  bool dropping = false;  // a drop asked for its URI list
};

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::string tooltip;
  std::string icon_dir;
};

// Files dropped on the window's view reach on_files_dropped.
void connect_file_drop(Window& w);

class GtkDesktop final : public platform::Desktop {
 public:
  explicit GtkDesktop(platform::DesktopOptions options);
  ~GtkDesktop() override;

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
  // On the main thread: a load of the window's page started (0: the window is gone).
  void note_page_load(const std::string& label, bool gone);

  // --- used by the signal handlers (main thread) -------------------------
  void on_close_request(Window& w);
  void on_destroyed(Window& w);
  void emit_window_event(Window& w, platform::WindowEventKind kind);
  void on_page_message(Window& w, std::string text);
  void on_menu_item(const std::string& id);
  void serve_scheme_request(WebKitURISchemeRequest* request);
  void answer_dialog(GtkWidget* dialog, platform::DialogAnswer answer);
  void answer_chooser(GtkWidget* dialog, std::optional<std::vector<std::string>> chosen);
  void on_files_dropped(Window& w, std::vector<std::string> paths);

 private:
  // Runs f on the main thread and hands back its result or its exception.
  template <class F>
  auto on_main(F&& f) const -> decltype(f()) {
    if (is_main_thread()) return f();
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    if (!const_cast<GtkDesktop*>(this)->run_on_main_thread([task] { (*task)(); })) {
      throw util::Error("the desktop's event loop has ended");
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      throw util::Error("the desktop's event loop ended before the call ran");
    }
  }

  Window& window(std::string_view label) const;  // main thread; throws when absent
  void build_window(const platform::WindowConfig& config);
  WebKitWebContext* web_context();
  void drain_queue();
  void finish_exit(int code);
  void apply_badge();
  void apply_window_icon(const platform::RgbaImage& icon);
  void deliver_now(std::string_view label, const std::string& script);  // on the main thread
  void teardown();
  std::string private_folder() const;

  platform::DesktopOptions options_;
  platform::DesktopHandlers handlers_;
  std::thread::id main_thread_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool loop_ended_ = false;

  std::unique_ptr<platform::SingleInstance> instance_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  mutable std::mutex loads_mu_;  // page_loads_, read from any thread
  std::map<std::string, std::uint64_t, std::less<>> page_loads_;
  std::unique_ptr<Tray> tray_;
  bool updating_menu_ = false;  // set_active of a check item raises "activate"
  std::optional<std::int64_t> badge_;
  std::map<GtkWidget*, std::function<void(platform::DialogAnswer)>> dialogs_;
  std::map<GtkWidget*, std::function<void(std::optional<std::vector<std::string>>)>> choosers_;
  bool ready_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  bool notify_ready_ = false;
};

}  // namespace pmf::shell::gtk
