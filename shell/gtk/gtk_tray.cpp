// The tray on this platform: an Ayatana AppIndicator (StatusNotifierItem)
// with a GTK menu. The indicator reports no pointer events: TrayEvents are
// never raised here; the menu's first item is also the indicator's secondary
// (middle-click) target.
#include <sys/stat.h>

#include "gtk_internal.hpp"

namespace pmf::shell::gtk {
namespace {

// Builds the tray's indicator and menu and keeps item texts, check marks and the badge current.
// create_tray files each item that is not a separator under its id and hangs the same id on the
// widget, so a click can travel through on_menu_item to the application's handler while the
// setters find the widget by id. updating_menu_ is raised while code changes a check mark, so such
// a change is not reported as a click. Items can be changed only once the tray exists, but a badge
// set earlier waits in badge_.
void on_item_activate(GtkMenuItem* item, gpointer p) {
  auto* self = static_cast<GtkDesktop*>(p);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pmf-id"));
  if (id) self->on_menu_item(id);
}

// AppIndicator takes icons by file: the picture goes into our private folder.
std::string write_icon(const platform::RgbaImage& icon, const std::string& folder) {
  // The pixbuf reads the pixels without knowing the vector's length, so the size must match
  // exactly: a 32 x 32 image needs 32 * 32 * 4 = 4096 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    throw util::Error("the tray image is not width x height RGBA pixels");
  }
  // The pixbuf borrows the pixels instead of copying them, so it must be released before icon goes
  // away. Rows are packed, hence a stride of width * 4.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  ::mkdir(folder.c_str(), 0700);
  // The name without its extension must match the icon name that create_tray gives the indicator.
  const std::string path = folder + "/pmf-tray-icon.png";
  GError* err = nullptr;
  const gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    throw util::Error("cannot write the tray image: " + msg);
  }
  return path;
}

}  // namespace

void GtkDesktop::on_menu_item(const std::string& id) {
  if (updating_menu_ || !handlers_.on_menu_event) return;
  handlers_.on_menu_event(id);
}

// The tray is built in a local object and moved into tray_ at the end, so a failure on the way
// leaves tray_ empty and a later call may try again.
void GtkDesktop::create_tray(const platform::TraySpec& spec) {
  on_main([this, spec] {
    if (tray_) throw util::Error("the tray exists already");
    auto tray = std::make_unique<Tray>();
    tray->tooltip = spec.tooltip;
    tray->icon_dir = private_folder() + "/tray";
    // One filled field is enough to count as an icon. A width of 16 without pixels therefore
    // reaches write_icon and throws, instead of quietly getting the stock icon.
    const bool have_icon = !spec.icon.pixels.empty() || spec.icon.width || spec.icon.height;
    std::string icon_path = have_icon ? write_icon(spec.icon, tray->icon_dir) : "";

    tray->menu = gtk_menu_new();
    // A new menu has only a floating reference; sinking it makes this function an owner until the
    // indicator has taken the menu.
    g_object_ref_sink(tray->menu);
    GtkWidget* first_item = nullptr;
    updating_menu_ = true;
    for (const auto& e : spec.menu) {
      GtkWidget* item = nullptr;
      switch (e.kind) {
        case platform::MenuEntryKind::separator:
          item = gtk_separator_menu_item_new();
          break;
        case platform::MenuEntryKind::item:
          item = gtk_menu_item_new_with_label(e.text.c_str());
          break;
        case platform::MenuEntryKind::check_item:
          item = gtk_check_menu_item_new_with_label(e.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
          break;
      }
      if (e.kind != platform::MenuEntryKind::separator) {
        // The ids "show", "quit", "show" fail at the third entry: a repeated id would make the
        // lookup by id ambiguous.
        if (e.id.empty() || tray->items.count(e.id)) {
          updating_menu_ = false;
          g_object_unref(tray->menu);
          throw util::Error("tray menu item ids must be unique and not empty: " + e.id);
        }
        // The item owns this copy of the id and frees it with itself, so the click handler does
        // not depend on spec.
        g_object_set_data_full(G_OBJECT(item), "pmf-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), this);
        gtk_widget_set_sensitive(item, e.enabled);
        tray->items.emplace(e.id, item);
        // Separators never get here, so the middle click lands on an entry that can be activated.
        if (!first_item) first_item = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
    }
    updating_menu_ = false;
    gtk_widget_show_all(tray->menu);

    if (have_icon) {
      tray->indicator = app_indicator_new_with_path(spec.id.c_str(), "pmf-tray-icon",
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_dir.c_str());
      app_indicator_set_icon_full(tray->indicator, icon_path.c_str(), spec.tooltip.c_str());
    } else {
      tray->indicator =
          app_indicator_new(spec.id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    app_indicator_set_title(tray->indicator, spec.tooltip.c_str());
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    if (first_item) app_indicator_set_secondary_activate_target(tray->indicator, first_item);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_object_unref(tray->menu);  // the indicator holds it now
    tray_ = std::move(tray);
    // Shows a count that was set before the tray existed.
    apply_badge();
  });
}

void GtkDesktop::set_menu_item_text(std::string_view item_id, std::string_view text) {
  on_main([this, id = std::string(item_id), t = std::string(text)] {
    // Without a tray this is an empty iterator; the next line tests tray_ first, so it is never
    // compared.
    auto it = tray_ ? tray_->items.find(id) : decltype(tray_->items)::iterator{};
    if (!tray_ || it == tray_->items.end()) throw util::Error("no tray menu item with id " + id);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), t.c_str());
  });
}

void GtkDesktop::set_menu_item_checked(std::string_view item_id, bool checked) {
  on_main([this, id = std::string(item_id), checked] {
    auto it = tray_ ? tray_->items.find(id) : decltype(tray_->items)::iterator{};
    if (!tray_ || it == tray_->items.end()) throw util::Error("no tray menu item with id " + id);
    if (!GTK_IS_CHECK_MENU_ITEM(it->second)) throw util::Error("tray menu item " + id + " is not a check item");
    // GTK raises the signal inside the call below, so the flag can be lowered right after it.
    updating_menu_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    updating_menu_ = false;
  });
}

// The badge of the main window has no place on this platform's task bar: it
// becomes the indicator's label and the count in its title.
void GtkDesktop::apply_badge() {
  if (!tray_ || !tray_->indicator) return;
  // With the tooltip "Mail" and a count of 3 the label is "3" and the title "Mail (3)". A count of
  // 0 is still shown, as "Mail (0)"; only an absent count clears both.
  std::string label = badge_ ? std::to_string(*badge_) : "";
  // The last argument is a sample of the widest expected label, which lets the panel reserve room.
  app_indicator_set_label(tray_->indicator, label.c_str(), "9999");
  std::string title = tray_->tooltip;
  if (badge_) title += " (" + label + ")";
  app_indicator_set_title(tray_->indicator, title.c_str());
}

// The label must name an existing window, otherwise window() throws and the old badge stays. The
// count is kept once for the whole desktop, not per window.
void GtkDesktop::set_badge_count(std::string_view label, std::optional<std::int64_t> count) {
  on_main([this, l = std::string(label), count] {
    (void)window(l);
    badge_ = count;
    apply_badge();
  });
}

}  // namespace pmf::shell::gtk
