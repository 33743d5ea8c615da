// pmf-screenshot OUT.png: saves the whole X screen as PNG and prints the
// number of distinct colours seen, so a test can tell a painted page from an
// empty screen.
#include <gtk/gtk.h>

#include <cstdio>
#include <set>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pmf-screenshot OUT.png\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("pmf-screenshot: cannot open the display\n", stderr);
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root);
  const int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) {
    std::fputs("pmf-screenshot: cannot read the screen\n", stderr);
    return 1;
  }
  GError* err = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr)) {
    std::fprintf(stderr, "pmf-screenshot: %s\n", err ? err->message : "cannot save");
    return 1;
  }
  const int n = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  std::set<unsigned> colours;
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      const guchar* p = px + y * stride + x * n;
      colours.insert((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
    }
  }
  std::printf("%dx%d colours=%zu\n", w, h, colours.size());
  g_object_unref(shot);
  return 0;
}
