// Message dialogs, desktop notifications and the opener.
#include <libnotify/notify.h>

#include <filesystem>

#include "gtk_internal.hpp"
#include "log/log.hpp"

namespace pmf::shell::gtk {
namespace {

using Set = platform::DialogButtons::Set;
using Kind = platform::DialogAnswer::Kind;

// Shows message dialogs and notifications, and hands URLs, files and folders to the desktop's own
// programs. A dialog's answer runs from its "response" signal through on_response to
// answer_dialog, which finds the caller's callback in dialogs_ by widget and calls it. The
// DialogState tied to that signal carries the button set and labels needed to turn a GTK response
// code into an answer. Dialogs and notifications go through on_main, which moves the work to the
// main thread; the openers start xdg-open through spawn, and reveal_path first asks the file
// manager over D-Bus.
struct DialogState {
  GtkDesktop* owner;
  Set set;
  std::string ok_label;
  std::string cancel_label;
};

// OK and CANCEL serve two button sets, so the stored set decides their meaning. With
// ok_cancel_custom and the labels "Save" and "Discard", GTK_RESPONSE_OK gives {custom, "Save"};
// with ok_cancel the same code gives {ok, ""}.
void on_response(GtkDialog* dialog, gint response, gpointer p) {
  auto* st = static_cast<DialogState*>(p);
  platform::DialogAnswer a;
  switch (response) {
    case GTK_RESPONSE_OK:
      a = st->set == Set::ok_cancel_custom ? platform::DialogAnswer{Kind::custom, st->ok_label}
                                           : platform::DialogAnswer{Kind::ok, {}};
      break;
    case GTK_RESPONSE_CANCEL:
      a = st->set == Set::ok_cancel_custom ? platform::DialogAnswer{Kind::custom, st->cancel_label}
                                           : platform::DialogAnswer{Kind::cancel, {}};
      break;
    case GTK_RESPONSE_YES:
      a = {Kind::yes, {}};
      break;
    case GTK_RESPONSE_NO:
      a = {Kind::no, {}};
      break;
    // Closing the dialog by its frame or with Escape sends a delete-event response, which no
    // button uses, so it ends here.
    default:
      a = {Kind::dismissed, {}};
  }
  // Keep this the last use of st: answer_dialog destroys the dialog, and the state belongs to that
  // dialog's signal connection.
  st->owner->answer_dialog(GTK_WIDGET(dialog), std::move(a));
}

// Custom labels are literal texts: no mnemonic underscores.
void add_button(GtkWidget* dialog, const std::string& label, gint response) {
  GtkWidget* b = gtk_button_new_with_label(label.c_str());
  // gtk_dialog_set_default_response can only pick a button that is allowed to be the default.
  gtk_widget_set_can_default(b, TRUE);
  // Showing the dialog later does not show its children, so a hand-made button must be shown here.
  gtk_widget_show(b);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, response);
}

// The text is looked up in GTK's own message catalogue, so the button follows the user's language
// and falls back to the given English. The underscore marks the mnemonic key.
void add_stock_button(GtkWidget* dialog, const char* gtk_text, gint response) {
  gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", gtk_text), response);
}

// Returns as soon as the program has started and throws when it cannot be started; how the program
// ends is not reported. argv_in must hold at least the program name.
void spawn(const std::vector<std::string>& argv_in) {
  std::vector<char*> argv;
  // The pointers borrow the strings of argv_in, which stay alive for the whole call. The cast only
  // satisfies GLib's signature.
  for (const auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* err = nullptr;
  // An argument vector, never a shell line; GLib reaps the child.
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                                    nullptr, nullptr, &err);
  if (!ok) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    throw util::Error("cannot start " + argv_in.front() + ": " + msg);
  }
}

}  // namespace

// Returns once the dialog is on screen, without waiting for the user; on_answer is called later,
// on the main thread.
void GtkDesktop::show_message_dialog(const platform::MessageDialog& d,
                                     std::function<void(platform::DialogAnswer)> on_answer) {
  on_main([this, d, on_answer = std::move(on_answer)]() mutable {
    GtkWindow* parent = nullptr;
    // A label that names no window is no error here: the dialog then simply has no parent.
    if (d.parent_label) {
      auto it = windows_.find(*d.parent_label);
      if (it != windows_.end()) parent = GTK_WINDOW(it->second->widget);
    }
    const GtkMessageType type = d.kind == platform::DialogKind::error     ? GTK_MESSAGE_ERROR
                                : d.kind == platform::DialogKind::warning ? GTK_MESSAGE_WARNING
                                                                          : GTK_MESSAGE_INFO;
    // The "%s" format keeps percent signs in the message literal: "50% done" would otherwise be
    // read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    switch (d.buttons.set) {
      case Set::ok:
        add_stock_button(dialog, "_OK", GTK_RESPONSE_OK);
        break;
      case Set::ok_cancel:
        add_stock_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
        add_stock_button(dialog, "_OK", GTK_RESPONSE_OK);
        break;
      case Set::yes_no:
        add_stock_button(dialog, "_No", GTK_RESPONSE_NO);
        add_stock_button(dialog, "_Yes", GTK_RESPONSE_YES);
        break;
      case Set::ok_cancel_custom:
        add_button(dialog, d.buttons.cancel_label, GTK_RESPONSE_CANCEL);
        add_button(dialog, d.buttons.ok_label, GTK_RESPONSE_OK);
        break;
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                    d.buttons.set == Set::yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    // The signal connection owns this state and deletes it through the notifier below when the
    // connection goes away.
    auto* st = new DialogState{this, d.buttons.set, d.buttons.ok_label, d.buttons.cancel_label};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), st,
        [](gpointer p, GClosure*) { delete static_cast<DialogState*>(p); }, GConnectFlags{});
    dialogs_.emplace(dialog, std::move(on_answer));
    // Shown without a nested loop: the answer arrives through "response".
    gtk_widget_show(dialog);
  });
}

// The callback is taken out and its entry erased before the dialog is destroyed, so a second
// answer for the same widget finds nothing and returns. The callback runs last, when dialogs_ is
// consistent again, so it may open another dialog.
void GtkDesktop::answer_dialog(GtkWidget* dialog, platform::DialogAnswer answer) {
  auto it = dialogs_.find(dialog);
  if (it == dialogs_.end()) return;
  auto fn = std::move(it->second);
  dialogs_.erase(it);
  gtk_widget_destroy(dialog);
  if (fn) fn(std::move(answer));
}

void GtkDesktop::show_notification(const platform::Notification& n) {
  on_main([this, n] {
    // Exceptions thrown in here reach the caller through on_main, also when the call came from
    // another thread.
    if (!notify_ready_) throw util::Error("the notification service is not available");
    // The body is markup for the notification server: our texts are plain.
    gchar* body = n.body ? g_markup_escape_text(n.body->c_str(), -1) : nullptr;
    NotifyNotification* note = notify_notification_new(n.title.c_str(), body, nullptr);
    g_free(body);
    GError* err = nullptr;
    const gboolean ok = notify_notification_show(note, &err);
    g_object_unref(note);
    if (!ok) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      throw util::Error("cannot show the notification: " + msg);
    }
  });
}

void GtkDesktop::open_url(const std::string& url) { spawn({"xdg-open", url}); }
void GtkDesktop::open_path(const std::string& path) { spawn({"xdg-open", path}); }

// The file manager's D-Bus interface selects the file; without one the
// folder is opened instead.
void GtkDesktop::reveal_path(const std::string& path) {
  // "/home/u/a.txt" gives "/home/u". A bare "a.txt" has no parent, so the working directory stands
  // in for it.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err);
  if (!uri) {
    std::string msg = err ? err->message : "bad path";
    if (err) g_error_free(err);
    throw util::Error("cannot reveal " + path + ": " + msg);
  }
  std::string file_uri = uri;
  g_free(uri);
  // GDBus answers on the main context, so the call is made from the loop.
  run_on_main_thread([file_uri, folder] {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
      if (e) g_error_free(e);
      // Failures are logged, not thrown: reveal_path does not wait for this function, so no caller
      // is left to catch them.
      try {
        spawn({"xdg-open", folder});
      } catch (const std::exception& ex) {
        log::warn(kLogTarget, "cannot open the folder", {log::display("error", ex.what())});
      }
      return;
    }
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    // The reply arrives after this function has returned, so the callback gets its own heap copy
    // of the folder.
    auto* fallback = new std::string(folder);
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          // Takes the copy over, so it is freed on each way out, including the early return on
          // success.
          std::unique_ptr<std::string> folder(static_cast<std::string*>(p));
          GError* err = nullptr;
          GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (ret) {
            g_variant_unref(ret);
            return;
          }
          // Any failure, such as no file manager on the bus or no reply within 5000 ms, leads to
          // opening the folder.
          if (err) g_error_free(err);
          try {
            spawn({"xdg-open", *folder});
          } catch (const std::exception& ex) {
            log::warn(kLogTarget, "cannot open the folder", {log::display("error", ex.what())});
          }
        },
        fallback);
    g_object_unref(bus);
  });
}

}  // namespace pmf::shell::gtk
