// Windows with their web views: the page's origin (a custom URI scheme served
// from the asset source), the script message pipe, frameless window control.
#include <libsoup/soup.h>

#include "gtk_internal.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "platform/known_folders.hpp"

namespace pmf::shell::gtk {
namespace {

using platform::WindowEventKind;

// Builds windows with their web views, answers the page's requests for its own scheme, and turns
// GTK and WebKit signals into window events and page messages. build_window connects the signals
// with the Window as their data and stores it in windows_; the public operations find it there by
// label, on the main thread through on_main. Closing first asks the application in
// on_close_request; on_destroyed then cuts the signals, drops the entry and may end the
// application. The signal data stays valid because windows_ holds each Window by pointer, so its
// address does not change.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  w->owner->on_close_request(*w);
  return TRUE;  // the shell destroys the window itself when nobody held the close
}

// The Window behind p no longer exists when on_destroyed returns, so nothing may use it after this
// call.
void on_destroy(GtkWidget*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  w->owner->on_destroyed(*w);
}

// FALSE lets GTK's own focus handling run after this handler.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  w->owner->emit_window_event(*w, WindowEventKind::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  w->owner->emit_window_event(*w, WindowEventKind::unfocused);
  return FALSE;
}

// The old values are compared before they are overwritten. With 800 x 600 at (0, 0) stored, an
// event for 800 x 600 at (10, 0) raises only moved. A new Window starts with zeros, so its first
// real size counts as resized.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* w = static_cast<Window*>(p);
  const bool resized = e->width != w->width || e->height != w->height;
  const bool moved = e->x != w->x || e->y != w->y;
  w->x = e->x, w->y = e->y, w->width = e->width, w->height = e->height;
  if (resized) w->owner->emit_window_event(*w, WindowEventKind::resized);
  if (moved) w->owner->emit_window_event(*w, WindowEventKind::moved);
  return FALSE;
}

// The flags follow what the window system reports, so they also change when the user minimizes or
// maximizes through the desktop.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* w = static_cast<Window*>(p);
  w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto* w = static_cast<Window*>(p);
  // A double click sends an extra event of another type besides its plain presses; only the plain
  // ones are kept.
  if (e->type == GDK_BUTTON_PRESS) {
    w->have_press = true;
    w->press_button = e->button;
    // Root coordinates are positions on the screen, which is what gtk_window_begin_move_drag
    // expects in start_dragging.
    w->press_x = static_cast<gint>(e->x_root);
    w->press_y = static_cast<gint>(e->y_root);
    w->press_time = e->time;
  }
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton*, gpointer p) {
  // From here on a late start_dragging finds no press and does nothing.
  static_cast<Window*>(p)->have_press = false;
  return FALSE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  auto* w = static_cast<Window*>(p);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // This is JavaScript's own string conversion, so the page has to post strings: a plain object
  // would arrive as "[object Object]".
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  w->owner->on_page_message(*w, std::move(s));
}

bool is_own_origin(const char* uri) { return uri && std::string_view(uri).rfind(std::string(kOrigin) + "/", 0) == 0; }

// The page stays on its own origin: navigations elsewhere and new windows
// are refused, so no other origin ever reaches the page's IPC.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are of another class, so the cast below holds only for the two remaining
  // types. FALSE leaves the choice to WebKit.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // The type is tested too, so a new window is refused even for a page of our own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_origin(uri)) return FALSE;
  log::warn(kLogTarget, "navigation refused", {log::display("url", log::redact_url(uri ? uri : ""))});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* w = static_cast<Window*>(p);
  // A reload starts a load as well, so it is noted like the first one.
  if (event == WEBKIT_LOAD_STARTED) w->owner->note_page_load(w->config.label, false);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  log::info(kLogTarget, "page loaded", {log::text("window", w->config.label), log::display("url", uri ? uri : "")});
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  log::error(
      kLogTarget, "page failed to load",
      {log::display("url", log::redact_url(uri ? uri : "")), log::display("error", error ? error->message : "")});
  // FALSE lets WebKit go on with its default handling of the failure.
  return FALSE;
}

}  // namespace

// The reference holds only until the window is destroyed, so look the window up again in each
// main-thread task instead of keeping it.
Window& GtkDesktop::window(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) throw util::Error("no window with label " + std::string(label));
  return *it->second;
}

// Created with the first window and then shared by all, so they use the same storage and the same
// scheme handler.
WebKitWebContext* GtkDesktop::web_context() {
  if (context_) return context_;
  // The web view keeps its storage in our own folders (PMF_DATA_HOME honoured).
  const auto& k = platform::known_folders();
  // With a data home of "/home/u/.local/share" and the identifier "app" this gives
  // "/home/u/.local/share/app/webview".
  const std::string data = k.data_home + "/" + options_.identifier + "/webview";
  const std::string cache = k.cache_home + "/" + options_.identifier + "/webview";
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context keeps its own reference to the data manager.
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(
      context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkDesktop*>(self)->serve_scheme_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Pages of this scheme are treated like those from a secure origin, and the next call allows
  // cross-origin requests to it under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context_;
}

// Each request is finished exactly once, with an error or with a response; an unfinished one would
// leave the page waiting.
void GtkDesktop::serve_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<platform::PageResource> resource;
  if (is_own_origin(uri) && options_.assets) {
    // An exception must not unwind through WebKit's C code. It is logged, and the page gets the
    // same "not found" as for a missing asset.
    try {
      resource = options_.assets(path ? path : "/");
    } catch (const std::exception& e) {
      log::error(kLogTarget, "asset source failed", {log::display("error", e.what())});
    }
  }
  if (!resource) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // WebKit may read the stream after this function has returned, so the bytes move to the heap and
  // are deleted with the last reference to data.
  auto* bytes = new std::vector<unsigned char>(std::move(resource->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer b) { delete static_cast<std::vector<unsigned char>*>(b); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, resource->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", resource->mime_type.c_str());
  if (resource->csp) soup_message_headers_append(headers, "Content-Security-Policy", resource->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here; WebKit holds its own for as long as it
  // reads.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Main thread only. The signals are connected before the load starts, and the Window is in
// windows_ by then, so handlers that look it up by label find it.
void GtkDesktop::build_window(const platform::WindowConfig& config) {
  if (windows_.count(config.label)) throw util::Error("a window with label " + config.label + " exists already");
  auto owned = std::make_unique<Window>();
  // Stays valid after owned has moved into windows_, since only the pointer moves.
  Window* w = owned.get();
  w->owner = this;
  w->config = config;

  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->widget);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  // One limit is enough: 400 and 0 restrict the width alone.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  w->content = webkit_user_content_manager_new();
  // The part after "::" must equal the name registered on the next line. Connecting first means
  // that no message can arrive unheard.
  g_signal_connect(w->content, "script-message-received::pmf", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler(w->content, "pmf");
  // Both properties can be set only at construction, hence g_object_new.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Page console lines on standard output when debugging (the end-to-end test reads them).
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, debug_wanted());

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_release), w);
  g_signal_connect(w->widget, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->widget, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(w->widget, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->widget, "window-state-event", G_CALLBACK(on_window_state), w);
  connect_file_drop(*w);

  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  // Showing the toplevel does not show its child, so the view is shown here even when the window
  // stays hidden.
  gtk_widget_show(GTK_WIDGET(w->view));
  windows_.emplace(config.label, std::move(owned));

  std::string url = config.url;
  // The application page is the origin's root, which serves index.html: the
  // page's router then starts on its first screen.
  if (url == "index.html" || url == "/index.html") url = "/";
  if (url.rfind(std::string(kOrigin) + "/", 0) != 0) {
    url = std::string(kOrigin) + "/" + (url.empty() || url[0] != '/' ? url : url.substr(1));
  }
  webkit_web_view_load_uri(w->view, url.c_str());
  // The page loads even when the window starts hidden.
  if (config.visible) gtk_widget_show(w->widget);
}

void GtkDesktop::emit_window_event(Window& w, platform::WindowEventKind kind) {
  if (!handlers_.on_window_event) return;
  platform::WindowEvent ev{w.config.label, kind};
  handlers_.on_window_event(ev);
}

// Serves both the frame's close button and close_window. The window is destroyed unless the
// handler sets close_prevented, so without a handler it closes at once.
void GtkDesktop::on_close_request(Window& w) {
  platform::WindowEvent ev{w.config.label, WindowEventKind::close_requested};
  if (handlers_.on_window_event) handlers_.on_window_event(ev);
  if (!ev.close_prevented) gtk_widget_destroy(w.widget);
}

void GtkDesktop::on_destroyed(Window& w) {
  // The view and the content manager may outlive the Window for a while; without these calls a
  // late signal would reach freed memory.
  g_signal_handlers_disconnect_by_data(w.widget, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.content, &w);
  // Gives back the reference from webkit_user_content_manager_new; the view has its own.
  g_object_unref(w.content);
  const std::string label = w.config.label;
  note_page_load(label, true);
  auto it = windows_.find(label);
  // Keeps the Window alive to the end of this function while its entry is already gone, so the
  // handler below no longer finds the label in windows_.
  std::unique_ptr<Window> gone;
  if (it != windows_.end()) {
    gone = std::move(it->second);
    windows_.erase(it);
  }
  if (handlers_.on_window_event) {
    platform::WindowEvent ev{label, WindowEventKind::destroyed};
    handlers_.on_window_event(ev);
  }
  bool ended = false;
  {
    // The lock covers only the read of the flag and is released before any handler runs, so a
    // handler may queue work without a deadlock.
    std::lock_guard lk(queue_mu_);
    ended = loop_ended_;
  }
  // The last window gone is an exit request without a code.
  if (windows_.empty() && ready_ && !ended && !quitting_) {
    // A handler that prevents this keeps the application running without windows; otherwise it
    // ends with code 0.
    platform::ExitRequest req;
    if (handlers_.on_exit_requested) handlers_.on_exit_requested(req);
    if (!req.prevented) finish_exit(0);
  }
}

// The labels come in sorted order, as the map keeps them, not in order of creation.
std::vector<std::string> GtkDesktop::window_labels() const {
  return on_main([this] {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  });
}

bool GtkDesktop::has_window(std::string_view label) const {
  return on_main([this, l = std::string(label)] { return windows_.count(l) > 0; });
}

// May be called from another thread: it waits for the build, and a duplicate label throws here in
// the caller.
void GtkDesktop::create_window(const platform::WindowConfig& config) {
  on_main([this, config] { build_window(config); });
}

// The body is pasted into a lambda that runs on the main thread, so a return in it leaves only the
// lambda. An unknown label throws before the body runs. A comma in the body must stand inside
// parentheses, or the preprocessor takes it for a further argument.
#define PMF_WINDOW_OP(name, body)                 \
  void GtkDesktop::name(std::string_view label) { \
    on_main([this, l = std::string(label)] {      \
      Window& w = window(l);                      \
      GtkWindow* win = GTK_WINDOW(w.widget);      \
      (void)win;                                  \
      body;                                       \
    });                                           \
  }

// Minimizing and maximizing are requests to the window manager: the flags in Window change later,
// when on_window_state hears of the result.
PMF_WINDOW_OP(show_window, gtk_widget_show(w.widget))
PMF_WINDOW_OP(hide_window, gtk_widget_hide(w.widget))
PMF_WINDOW_OP(minimize_window, gtk_window_iconify(win))
PMF_WINDOW_OP(unminimize_window, gtk_window_deiconify(win))
PMF_WINDOW_OP(maximize_window, gtk_window_maximize(win))
PMF_WINDOW_OP(unmaximize_window, gtk_window_unmaximize(win))
PMF_WINDOW_OP(toggle_maximize_window,
              (w.maximized || gtk_window_is_maximized(win)) ? gtk_window_unmaximize(win) : gtk_window_maximize(win))
PMF_WINDOW_OP(focus_window, if (gtk_widget_get_visible(w.widget)) gtk_window_present(win))
PMF_WINDOW_OP(close_window, on_close_request(w))
// The page asks after its mousedown reached it; when the button was already
// released by then there is nothing to drag, which is no failure.
PMF_WINDOW_OP(start_dragging, {
  if (!w.have_press) return;
  gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), w.press_x, w.press_y, w.press_time);
  w.have_press = false;
})
#undef PMF_WINDOW_OP

bool GtkDesktop::is_window_visible(std::string_view label) const {
  // This is GTK's show or hide flag, so a minimized window still counts as visible.
  return on_main([this, l = std::string(label)] { return gtk_widget_get_visible(window(l).widget) != 0; });
}

bool GtkDesktop::is_window_minimized(std::string_view label) const {
  return on_main([this, l = std::string(label)] { return window(l).minimized; });
}

bool GtkDesktop::is_window_maximized(std::string_view label) const {
  return on_main([this, l = std::string(label)] {
    Window& w = window(l);
    // Either source is enough, the last reported state or GTK's own; toggle_maximize_window uses
    // the same test, so both agree.
    return w.maximized || gtk_window_is_maximized(GTK_WINDOW(w.widget));
  });
}

bool GtkDesktop::is_window_focused(std::string_view label) const {
  return on_main([this, l = std::string(label)] { return gtk_window_is_active(GTK_WINDOW(window(l).widget)) != 0; });
}

void GtkDesktop::set_zoom(std::string_view label, double scale) {
  // Written as a negation so that NaN is refused too, along with zero and negative values. A scale
  // of 1.5 means 150 percent.
  if (!(scale > 0)) throw util::Error("zoom factor must be positive");
  on_main([this, l = std::string(label), scale] { webkit_web_view_set_zoom_level(window(l).view, scale); });
}

}  // namespace pmf::shell::gtk
