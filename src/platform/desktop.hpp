#pragma once
// The desktop framework as the core sees it: windows with a web view, the
// tray and its menu, message dialogs, desktop notifications, start at log-on,
// the opener, the single-instance hand-over, main-thread calls, run and exit
// events, and the page IPC pipe. Every shell implements this one interface
// (shell/gtk for the real window, shell/headless for tests and pmf-harness).
// No GUI header may appear here or in anything this file includes.
//
// Threads. "The main thread" is the thread that runs the shell's event loop.
// Every handler in DesktopHandlers is called on the main thread, one at a
// time. Unless a method says otherwise it may be called from any thread:
// called off the main thread, the shell carries the call over to the main
// thread and waits for its result; called on the main thread, it runs in
// place (so a handler may call back into the shell without deadlocking).
//
// Failures. A method that can fail throws pmf::util::Error whose text says what
// went wrong (the text is what callers log or put into a CmdError). Methods
// marked noexcept report nothing: their effect is dropped when it cannot be
// carried out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::platform {

// Exit code that marks a restart (for example after an update). An exit
// request carrying it is never held by the application.
inline constexpr int kRestartExitCode = 2147483647;

// What the shell needs to build one window. The page of a window is served by
// the shell from the core's asset table; `url` is the page's address inside
// that origin (for example "index.html").
struct WindowConfig {
  std::string label;  // unique among open windows; "main" for the main window
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;  // false: frameless, the page draws its own bar
  bool visible = true;      // shown as soon as it is built
  bool center = false;
};

enum class WindowEventKind {
  close_requested,  // the user (or close_window) asks to close; preventable
  destroyed,        // the window is gone; its label is free again
  focused,
  unfocused,
  resized,
  moved,
};

// Handed to on_window_event. prevent_close() is honoured only for
// close_requested and only while the handler runs.
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::close_requested;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// Handed to on_exit_requested. `code` is absent when the exit follows from the
// last window being destroyed, present when request_exit asked for it.
// prevent() holds the exit: the loop keeps running; a later request_exit asks
// again.
struct ExitRequest {
  std::optional<int> code;
  bool prevented = false;
  void prevent() { prevented = true; }
};

enum class MenuEntryKind { item, check_item, separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::string id;  // empty for separators; unique within the tray menu
  std::string text;
  bool checked = false;  // check items only
  bool enabled = true;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, row-major RGBA
};

struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;  // false: only the context click opens the menu
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };
enum class TrayEventKind { click, double_click, enter, move, leave };

struct TrayEvent {
  std::string tray_id;
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

enum class DialogKind { info, warning, error };

// Buttons of a message dialog. With ok_cancel_custom the two labels replace
// the texts of the OK and Cancel buttons.
struct DialogButtons {
  enum class Set { ok, ok_cancel, yes_no, ok_cancel_custom } set = Set::ok;
  std::string ok_label;
  std::string cancel_label;
};

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  DialogButtons buttons;
  std::optional<std::string> parent_label;  // none: no parent window
};

// The user's choice. For custom labels the shell answers `custom` with the
// chosen label's text; a dialog closed without a choice answers `dismissed`.
struct DialogAnswer {
  enum class Kind { ok, cancel, yes, no, custom, dismissed } kind = Kind::dismissed;
  std::string label;
};

// The system's chooser of files or folders to open.
struct OpenDialog {
  std::string title;
  bool directory = false;  // folders instead of files
  bool multiple = false;
  std::optional<std::string> parent_label;  // none: no parent window
};

// Plain texts: the shell escapes whatever the notification service would
// read as markup. Without a body the title is shown alone.
struct Notification {
  std::string title;
  std::optional<std::string> body;
};

// One message from a page, as its web view handed it over. The text is
// untrusted input (see command/ipc_protocol.hpp for its format).
struct PageMessage {
  std::string window_label;
  // True when the page was loaded from the application's own origin (the
  // embedded asset table); a page from anywhere else is remote.
  bool local_origin = true;
  std::string text;
};

// What the application hands to Desktop::run. Every member may be empty.
// All are called on the main thread.
struct DesktopHandlers {
  // Once, after the configured windows exist and before any other handler.
  // A throw is fatal: run returns 101 after writing
  // "Failed to setup app: <text>" to standard error.
  std::function<void()> on_ready;
  // Every message that a page posts.
  std::function<void(const PageMessage&)> on_page_message;
  std::function<void(WindowEvent&)> on_window_event;
  std::function<void(ExitRequest&)> on_exit_requested;
  // A later launch of the program handed over its arguments (program path
  // first) and working folder; that launch has already ended with 0.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::function<void(const TrayEvent&)> on_tray_event;
  // A tray menu item was picked (its id).
  std::function<void(const std::string& item_id)> on_menu_event;
  // Local files or folders were dropped on a window (absolute paths, at least one).
  std::function<void(const std::string& label, const std::vector<std::string>& paths)> on_files_dropped;
  // The desktop session or the terminal ends the process (SIGTERM, SIGINT,
  // SIGHUP): nobody is there to answer a question. On the main thread.
  std::function<void()> on_end_signal;
};

// One response of the page's own origin: the bytes of an asset, its media
// type and, for an HTML page, the completed content-security policy that the
// shell sends as the Content-Security-Policy header.
struct PageResource {
  std::vector<unsigned char> bytes;
  std::string mime_type;
  std::optional<std::string> csp;
};

// Answers one request path of the page's origin ("/", "/jobs",
// "/assets/x.js"); none only when not even the index page can be produced.
// Called on the main thread by the GTK shell, on server threads by the
// serve transport: it must be safe to call from several threads at once.
using PageAssetSource = std::function<std::optional<PageResource>(std::string_view request_path)>;

// Fixed at construction by each shell: the identifier that keeps one
// instance per user, and the arguments that start at log-on launches with.
struct DesktopOptions {
  std::string identifier;
  std::string product_name;                 // names the autostart entry and the notification sender
  std::vector<std::string> autostart_args;  // {"--hidden"}
  std::vector<WindowConfig> windows;        // built before on_ready
  // The launch's arguments (program path first) and working folder, handed
  // to the running instance when this launch is the second one.
  std::vector<std::string> launch_args;
  std::string launch_cwd;  // empty: the current working folder
  PageAssetSource assets;  // the page's origin; empty: every request fails
  // The default icon of every window (and of windows built later); none: the system's.
  std::optional<RgbaImage> window_icon;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // --- run --------------------------------------------------------------
  // Runs the application: the single-instance check first (when another
  // instance holds the identifier, hands it this launch's arguments and
  // working folder and returns 0 at once, without a window or on_ready);
  // then builds the configured windows, calls on_ready and serves events
  // until an exit is carried out. Returns the exit code. Called once, on the
  // thread that is to be the main thread (the headless shell keeps its own
  // loop thread and only waits here).
  virtual int run(DesktopHandlers handlers) = 0;

  // Raises an exit request with `code`; on_exit_requested may hold it. When
  // not held, the loop ends and run returns `code`. Never blocks on the
  // request being handled.
  virtual void request_exit(int code) noexcept = 0;

  // Queues fn to run on the main thread after the work queued before it.
  // False when the loop has ended (fn is then dropped, never run).
  virtual bool run_on_main_thread(std::function<void()> fn) noexcept = 0;
  virtual bool is_main_thread() const noexcept = 0;

  // --- windows (by label) -----------------------------------------------
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Builds a window; throws when the label is taken or the shell fails.
  virtual void create_window(const WindowConfig& config) = 0;
  // Each of these throws when no window has the label, or the shell fails.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void minimize_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void maximize_window(std::string_view label) = 0;
  virtual void unmaximize_window(std::string_view label) = 0;
  virtual void toggle_maximize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  // Asks to close: on_window_event sees close_requested and may prevent it;
  // otherwise the window is destroyed.
  virtual void close_window(std::string_view label) = 0;
  // Starts a move of the frameless window by the pointer (button held down).
  virtual void start_dragging(std::string_view label) = 0;
  virtual bool is_window_visible(std::string_view label) const = 0;
  virtual bool is_window_minimized(std::string_view label) const = 0;
  virtual bool is_window_maximized(std::string_view label) const = 0;
  virtual bool is_window_focused(std::string_view label) const = 0;
  // Zoom factor of the window's web view (1.0 = 100 %).
  virtual void set_zoom(std::string_view label, double scale) = 0;
  // Badge count of the window (task bar / dock); none clears it.
  virtual void set_badge_count(std::string_view label, std::optional<std::int64_t> count) = 0;

  // --- tray and menu ----------------------------------------------------
  // Builds the one tray icon with its menu; throws when it cannot (no tray on
  // this desktop, a bad image, a second tray). The shell owns the built tray.
  virtual void create_tray(const TraySpec& spec) = 0;
  // Change one menu item by id; throw when no item has the id.
  virtual void set_menu_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual void set_menu_item_checked(std::string_view item_id, bool checked) = 0;

  // --- dialogs and notifications ---------------------------------------
  // Shows the dialog without blocking the caller. on_answer is called exactly
  // once with the choice, on a thread of the shell's choosing (not
  // necessarily the main thread). Throws when the dialog cannot be shown
  // (on_answer is then never called).
  virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> on_answer) = 0;
  // Shows the chooser without blocking the caller. on_answer is called
  // exactly once, like a message dialog's: the chosen absolute paths, or none
  // when the chooser was cancelled or closed. Throws when it cannot be shown.
  virtual void show_open_dialog(const OpenDialog& dialog,
                                std::function<void(std::optional<std::vector<std::string>>)> on_answer) = 0;
  // Shows a desktop notification; throws when the notification service fails.
  virtual void show_notification(const Notification& notification) = 0;

  // --- opener -----------------------------------------------------------
  // Hands a link or a path to the system's default handler, unchanged.
  // Throws with the handler's error text when it cannot be started.
  virtual void open_url(const std::string& url) = 0;
  virtual void open_path(const std::string& path) = 0;
  // Shows the file's folder with the file selected, where the system can.
  virtual void reveal_path(const std::string& path) = 0;

  // --- start at log-on (with DesktopOptions::autostart_args) -------------
  // Each throws with the service's error text.
  virtual void autostart_enable() = 0;
  virtual void autostart_disable() = 0;  // no registration is no error
  virtual bool autostart_is_enabled() = 0;

  // --- page IPC -----------------------------------------------------------
  // Hands one native→page message (a JSON object text of command/ipc_protocol.hpp)
  // to the page of one window. Messages to one window arrive in the order of
  // the calls that delivered them. Never blocks on the page; dropped when no
  // window has the label.
  virtual void deliver_page_message(std::string_view label, std::string message) noexcept = 0;
  // Which page load the window shows: it changes at every reload or
  // navigation of its page; 0 when no window has the label. Safe from any
  // thread. A page channel reaches only the load it was made under.
  virtual std::uint64_t page_load(std::string_view label) const noexcept = 0;
  // The same for every window that exists now.
  virtual void broadcast_page_message(std::string message) noexcept = 0;
};

}  // namespace pmf::platform
