// A drag source of our own for the end-to-end tests: a small window at the
// top-left corner offers text/uri-list for the given local paths, and the real
// pointer, moved with XTest, drags from it onto the target window and lets go
// there. Source and target are two X clients, so the drop is a real XDND
// exchange; no window manager is needed.
//
// Usage: pmf-test-drag-source TARGET_XID PATH...
// Prints one line and ends 0 when the target accepted the drop:
//   "dropped action=N"; otherwise "failed: ..." and ends 1.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kSourceSize = 120;
constexpr int kSteps = 24;  // pointer moves on the way to the target
constexpr int kStepMs = 15;
constexpr int kAcceptWaitMs = 5000;  // for the target's answer to the motion
constexpr int kEndWaitMs = 10000;    // for the drop to finish

struct Drag {
  Display* dpy = nullptr;
  Window target = 0;
  std::vector<std::string> uris;
  GtkWidget* window = nullptr;
  GdkDragContext* ctx = nullptr;
  int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  int step = 0;
  int waited_ms = 0;
  bool released = false;
  bool ended = false;
  bool succeeded = false;
  int action = 0;
  std::string failure;
};

void finish(Drag& d, std::string failure) {
  if (d.failure.empty()) d.failure = std::move(failure);
  gtk_main_quit();
}

void motion(Drag& d, int x, int y) {
  XTestFakeMotionEvent(d.dpy, -1, x, y, CurrentTime);
  XFlush(d.dpy);
}

// One step of the pointer's way; runs from the main loop, which must keep
// turning for GTK's side of the exchange.
gboolean tick(gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  if (d.ended) return G_SOURCE_REMOVE;
  if (d.step == 0) {
    motion(d, d.from_x, d.from_y);
  } else if (d.step == 1) {
    XTestFakeButtonEvent(d.dpy, 1, True, CurrentTime);
    XFlush(d.dpy);
  } else if (d.step < 2 + kSteps) {
    const int i = d.step - 1;
    motion(d, d.from_x + (d.to_x - d.from_x) * i / kSteps, d.from_y + (d.to_y - d.from_y) * i / kSteps);
  } else if (!d.released) {
    // Small moves over the target until it answers that it takes the drop.
    const bool accepted = d.ctx && gdk_drag_context_get_selected_action(d.ctx) != 0;
    if (!accepted) {
      d.waited_ms += kStepMs * 4;
      if (d.waited_ms > kAcceptWaitMs) {
        XTestFakeButtonEvent(d.dpy, 1, False, CurrentTime);
        XFlush(d.dpy);
        finish(d, d.ctx ? "the target never accepted the drag" : "no drag began");
        return G_SOURCE_REMOVE;
      }
      motion(d, d.to_x + (d.waited_ms / (kStepMs * 4)) % 2, d.to_y);
      g_timeout_add(kStepMs * 4, tick, p);
      return G_SOURCE_REMOVE;
    }
    XTestFakeButtonEvent(d.dpy, 1, False, CurrentTime);
    XFlush(d.dpy);
    d.released = true;
    g_timeout_add(
        kEndWaitMs,
        [](gpointer q) {
          auto& dd = *static_cast<Drag*>(q);
          if (!dd.ended) finish(dd, "the drop did not finish");
          return G_SOURCE_REMOVE;
        },
        p);
    return G_SOURCE_REMOVE;
  }
  ++d.step;
  return G_SOURCE_CONTINUE;
}

void on_drag_begin(GtkWidget*, GdkDragContext* ctx, gpointer p) {
  static_cast<Drag*>(p)->ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx));
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  std::vector<gchar*> list;
  for (auto& u : d.uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(sel, list.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  d.failure = "the drag failed (result " + std::to_string(static_cast<int>(result)) + ")";
  return TRUE;  // no slide-back animation
}

void on_drag_end(GtkWidget*, GdkDragContext* ctx, gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  d.ended = true;
  d.succeeded = gdk_drag_drop_succeeded(ctx);
  d.action = static_cast<int>(gdk_drag_context_get_selected_action(ctx));
  if (!d.succeeded && d.failure.empty()) d.failure = "the target refused the drop";
  gtk_main_quit();
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer p) {
  auto& d = *static_cast<Drag*>(p);
  XWindowAttributes attrs{};
  Window child = 0;
  if (!XGetWindowAttributes(d.dpy, d.target, &attrs) ||
      !XTranslateCoordinates(d.dpy, d.target, DefaultRootWindow(d.dpy), attrs.width / 2, attrs.height / 2, &d.to_x,
                             &d.to_y, &child)) {
    finish(d, "no target window");
    return FALSE;
  }
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(d.window), &x, &y);
  d.from_x = x + kSourceSize / 2;
  d.from_y = y + kSourceSize / 2;
  g_timeout_add(kStepMs, tick, p);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    std::fputs("usage: pmf-test-drag-source TARGET_XID PATH...\n", stderr);
    return 2;
  }
  Drag d;
  d.dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  d.target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.dpy, &ev, &err, &major, &minor)) {
    std::puts("failed: the X server has no XTEST");
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::printf("failed: not an absolute path: %s\n", argv[i]);
      return 1;
    }
    d.uris.emplace_back(uri);
    g_free(uri);
  }

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(d.window), kSourceSize, kSourceSize);
  gtk_window_move(GTK_WINDOW(d.window), 0, 0);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(d.window, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(d.window, "drag-begin", G_CALLBACK(on_drag_begin), &d);
  g_signal_connect(d.window, "drag-data-get", G_CALLBACK(on_drag_data_get), &d);
  g_signal_connect(d.window, "drag-failed", G_CALLBACK(on_drag_failed), &d);
  g_signal_connect(d.window, "drag-end", G_CALLBACK(on_drag_end), &d);
  g_signal_connect(d.window, "map-event", G_CALLBACK(on_map), &d);
  gtk_widget_add_events(d.window, GDK_STRUCTURE_MASK);
  gtk_widget_show_all(d.window);
  gtk_main();

  if (d.ctx) g_object_unref(d.ctx);
  if (d.succeeded && d.failure.empty()) {
    std::printf("dropped action=%d\n", d.action);
    return 0;
  }
  std::printf("failed: %s\n", d.failure.empty() ? "unknown" : d.failure.c_str());
  return 1;
}
