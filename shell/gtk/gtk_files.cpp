// The open chooser and files dropped on a window.
#include <string>
#include <vector>

#include "gtk_desktop.hpp"
#include "gtk_internal.hpp"

namespace pmf::shell::gtk {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drop that offers a URI list is ours: the page would only navigate to the
// file. Other drops (text into a field) stay the page's.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  if (!g_list_find(gdk_drag_context_list_targets(ctx), uri_list_atom())) return FALSE;
  // Set before the data is asked for, since on_drag_data_received ignores data that arrives
  // without this mark.
  static_cast<Window*>(data)->dropping = true;
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The web view asks for the data while the pointer moves too: those are its own.
  if (!w->dropping) return;
  w->dropping = false;
  // Keeps the web view's own handler from also acting on this data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const guchar* bytes = gtk_selection_data_get_data(sel);
  const gint length = gtk_selection_data_get_length(sel);
  // GTK gives a negative length when the data could not be fetched, which the cast to size_t would
  // turn into a huge one.
  if (bytes && length > 0) {
    paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  }
  // The drag is finished even when no path came out, so the source learns that the drop failed;
  // FALSE tells it to keep its files.
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (!paths.empty()) w->owner->on_files_dropped(*w, std::move(paths));
}

// A cancelled or closed dialog leaves chosen as nullopt, which the caller can tell apart from a
// list of paths.
void on_chooser_response(GtkDialog* dialog, gint response, gpointer self) {
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      chosen->emplace_back(static_cast<const char*>(f->data));
      // The list and its strings belong to the caller: each name is freed once copied, then the
      // list itself.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  static_cast<GtkDesktop*>(self)->answer_chooser(GTK_WIDGET(dialog), std::move(chosen));
}

}  // namespace

// The handlers keep the bare address of w, so the Window must stay where it is for as long as its
// view can emit signals.
void connect_file_drop(Window& w) {
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

void GtkDesktop::on_files_dropped(Window& w, std::vector<std::string> paths) {
  if (handlers_.on_files_dropped) handlers_.on_files_dropped(w.config.label, paths);
}

void GtkDesktop::show_open_dialog(const platform::OpenDialog& d,
                                  std::function<void(std::optional<std::vector<std::string>>)> on_answer) {
  on_main([this, d, on_answer = std::move(on_answer)]() mutable {
    GtkWindow* parent = nullptr;
    // A label with no open window is no error: the chooser then opens without a parent.
    if (d.parent_label) {
      auto it = windows_.find(*d.parent_label);
      if (it != windows_.end()) parent = GTK_WINDOW(it->second->widget);
    }
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(d.title.empty() ? nullptr : d.title.c_str(), parent,
                                    d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, d.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), this);
    // Entered before the dialog shows, because answer_chooser looks the callback up here; teardown
    // answers whatever is still left with nullopt.
    choosers_.emplace(dialog, std::move(on_answer));
    // No nested loop: the answer arrives through "response".
    gtk_widget_show(dialog);
  });
}

// The entry is taken out before the callback runs, so each chooser is answered once, a repeated
// response finds nothing, and the callback may open another chooser.
void GtkDesktop::answer_chooser(GtkWidget* dialog, std::optional<std::vector<std::string>> chosen) {
  auto it = choosers_.find(dialog);
  if (it == choosers_.end()) return;
  auto fn = std::move(it->second);
  choosers_.erase(it);
  gtk_widget_destroy(dialog);
  if (fn) fn(std::move(chosen));
}

}  // namespace pmf::shell::gtk
