// The GTK shell's loop, main-thread hand-off, exit, single instance, page
// message delivery and start at log-on.
#include "gtk_desktop.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gtk_internal.hpp"
#include "log/filter.hpp"
#include "log/log.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/autostart.hpp"

namespace pmf::shell::gtk {

bool debug_wanted() {
  static const bool debug =
      log::Filter::from_env_value(std::getenv(log::kFilterEnvVar)).enabled(log::Level::debug, kLogTarget);
  return debug;
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::unique_ptr<platform::Desktop> make_gtk_desktop(platform::DesktopOptions options) {
  return std::make_unique<GtkDesktop>(std::move(options));
}

GtkDesktop::GtkDesktop(platform::DesktopOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

GtkDesktop::~GtkDesktop() { teardown(); }

bool GtkDesktop::is_main_thread() const noexcept { return std::this_thread::get_id() == main_thread_; }

bool GtkDesktop::run_on_main_thread(std::function<void()> fn) noexcept {
  try {
    std::lock_guard lk(queue_mu_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(fn));
    if (!wake_pending_) {
      // Notify, then pull: the loop drains everything queued in one pass.
      wake_pending_ = true;
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer self) -> gboolean {
            static_cast<GtkDesktop*>(self)->drain_queue();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
    return true;
  } catch (...) {
    // Nothing was queued: false tells the caller.
    return false;
  }
}

void GtkDesktop::drain_queue() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lk(queue_mu_);
    work.swap(queue_);
    wake_pending_ = false;
  }
  for (auto& fn : work) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "main-thread task failed", {log::display("error", e.what())});
    } catch (...) {
      log::error(kLogTarget, "main-thread task failed");
    }
  }
}

std::string GtkDesktop::private_folder() const {
  if (instance_) return instance_->folder();
  return platform::known_folders().runtime_dir;
}

int GtkDesktop::run(platform::DesktopHandlers handlers) {
  main_thread_ = std::this_thread::get_id();
  handlers_ = std::move(handlers);

  // The single-instance check comes before anything else of the shell.
  platform::LaunchRequest launch{options_.launch_args, options_.launch_cwd};
  if (launch.cwd.empty()) {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size())) launch.cwd = buf.data();
  }
  try {
    instance_ = platform::SingleInstance::acquire(platform::known_folders().runtime_dir, options_.identifier, launch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building pmf-desktop: %s\n", e.what());
    return 101;
  }
  if (!instance_) return 0;

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("error while building pmf-desktop: cannot open the display\n", stderr);
    return 101;
  }
  instance_->listen([this](platform::LaunchRequest r) {
    run_on_main_thread([this, r = std::move(r)]() mutable {
      if (handlers_.on_second_instance) handlers_.on_second_instance(std::move(r.args), std::move(r.cwd));
    });
  });
  if (options_.window_icon) apply_window_icon(*options_.window_icon);
  notify_ready_ =
      notify_init(options_.product_name.empty() ? options_.identifier.c_str() : options_.product_name.c_str());

  // Windows and the setup run once the loop turns, so that work queued from
  // other threads during the setup is served as it is everywhere else.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkDesktop*>(p);
        try {
          for (const auto& w : self->options_.windows) self->build_window(w);
          self->ready_ = true;
          if (self->handlers_.on_ready) self->handlers_.on_ready();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
          self->finish_exit(101);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);

  // A log-out or a kill ends the application by its own quit steps.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<GtkDesktop*>(p);
          if (self->handlers_.on_end_signal) self->handlers_.on_end_signal();
          return G_SOURCE_CONTINUE;
        },
        this);

  gtk_main();
  teardown();
  return exit_code_;
}

// The default icon covers every window, also those rebuilt after a close,
// and the dialogs.
void GtkDesktop::apply_window_icon(const platform::RgbaImage& icon) {
  const std::size_t want = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != want) {
    log::warn(kLogTarget, "the window icon is not width x height RGBA pixels; the system's is used");
    return;
  }
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

void GtkDesktop::finish_exit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  gtk_main_quit();
}

void GtkDesktop::request_exit(int code) noexcept {
  run_on_main_thread([this, code] {
    if (quitting_) return;
    platform::ExitRequest req{code};
    if (handlers_.on_exit_requested) handlers_.on_exit_requested(req);
    if (!req.prevented) finish_exit(code);
  });
}

void GtkDesktop::teardown() {
  {
    std::lock_guard lk(queue_mu_);
    if (loop_ended_ && windows_.empty() && !tray_) return;
    loop_ended_ = true;
    queue_.clear();
  }
  // No handler sees the shutdown: the application has already ended.
  auto dialogs = std::move(dialogs_);
  for (auto& [widget, answer] : dialogs) {
    gtk_widget_destroy(widget);
    if (answer) answer(platform::DialogAnswer{});
  }
  auto choosers = std::move(choosers_);
  for (auto& [widget, answer] : choosers) {
    gtk_widget_destroy(widget);
    if (answer) answer(std::nullopt);
  }
  handlers_ = {};
  while (!windows_.empty()) {
    GtkWidget* w = windows_.begin()->second->widget;
    gtk_widget_destroy(w);  // the destroy handler erases the entry
  }
  if (tray_) {
    if (tray_->indicator) g_object_unref(tray_->indicator);
    tray_.reset();
  }
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
  if (notify_ready_) {
    notify_uninit();
    notify_ready_ = false;
  }
  instance_.reset();
}

// --- page messages ----------------------------------------------------------

namespace {

// The script that hands one message to the page: a string for JSON.parse,
// since the script parser took seconds over the object literal of a 10 MB
// answer on the page's main thread. Made on the sender's thread: a large
// answer's copy and escaping would hold the main loop.
std::string page_script(const std::string& message) {
  std::string script = "window.__pmfReceive&&window.__pmfReceive(JSON.parse('";
  script.reserve(script.size() + message.size() + message.size() / 8 + 8);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\\' || c == '\'') {
      script += '\\';
      script += c;
    } else if (message.compare(i, 3, "\xE2\x80\xA8") == 0 || message.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // U+2028/U+2029 end a line in older script engines.
      script += message[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      script += c;
    }
  }
  script += "'))";
  return script;
}

}  // namespace

void GtkDesktop::deliver_now(std::string_view label, const std::string& script) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkDesktop::deliver_page_message(std::string_view label, std::string message) noexcept {
  try {
    // Sizes only: answers and calls carry passwords and tokens.
    if (message.find("\"kind\":\"answer\"") != std::string::npos) {
      log::debug(kLogTarget, "answer delivered to the page",
                 {log::text("window", label), log::num("bytes", message.size())});
    }
    // Always queued, also on the main thread, so that the order of the calls is kept.
    run_on_main_thread([this, l = std::string(label), s = page_script(message)] { deliver_now(l, s); });
  } catch (...) {
    // Not queued (the loop ended, or no memory): a page message nobody can receive is dropped.
  }
}

std::uint64_t GtkDesktop::page_load(std::string_view label) const noexcept {
  std::lock_guard lock(loads_mu_);
  auto it = page_loads_.find(label);
  return it == page_loads_.end() ? 0 : it->second;
}

void GtkDesktop::note_page_load(const std::string& label, bool gone) {
  std::lock_guard lock(loads_mu_);
  if (gone)
    page_loads_.erase(label);
  else
    ++page_loads_[label];
}

void GtkDesktop::broadcast_page_message(std::string message) noexcept {
  try {
    run_on_main_thread([this, s = page_script(message)] {
      for (const auto& [label, w] : windows_) deliver_now(label, s);
    });
  } catch (...) {
    // Not queued (the loop ended, or no memory): a page message nobody can receive is dropped.
  }
}

void GtkDesktop::on_page_message(Window& w, std::string text) {
  log::debug(kLogTarget, "page message", {log::text("window", w.config.label), log::num("bytes", text.size())});
  if (!handlers_.on_page_message) return;
  const char* uri = webkit_web_view_get_uri(w.view);
  platform::PageMessage msg;
  msg.window_label = w.config.label;
  msg.local_origin = uri && std::string_view(uri).rfind(std::string(kOrigin) + "/", 0) == 0;
  msg.text = std::move(text);
  handlers_.on_page_message(msg);
}

// --- start at log-on ----------------------------------------------------------

namespace {
platform::XdgAutostart autostart_for(const platform::DesktopOptions& o) {
  return platform::XdgAutostart(platform::autostart_entry_path(platform::known_folders().config_home, o.identifier),
                                o.product_name.empty() ? o.identifier : o.product_name,
                                platform::current_executable_path(), o.autostart_args);
}
}  // namespace

void GtkDesktop::autostart_enable() { autostart_for(options_).enable(); }
void GtkDesktop::autostart_disable() { autostart_for(options_).disable(); }
bool GtkDesktop::autostart_is_enabled() { return autostart_for(options_).is_enabled(); }

}  // namespace pmf::shell::gtk
