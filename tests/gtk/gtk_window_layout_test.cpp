// The real window as a new user meets it: signed in through its own sign-in
// screen while the credential store refuses to keep the sign-in (a keyring
// whose prompt was dismissed), then the cloud-space list at every zoom level,
// in both themes, at the default and at the minimum window size. The file
// names must get the room first; each screen is saved as a PNG for review.
// Run under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "gtk_app_driver.hpp"
#include "gtk_page_support.hpp"
#include "platform/credential_store.hpp"
#include "platform/desktop.hpp"
#include "support/farm_emulator_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pmf::test::click_text;
using pmf::test::js;
using pmf::test::main_toplevel;
using pmf::test::on_main;
using pmf::test::page;
using pmf::test::wait_page;
using Failure = pmf::test::PageFailure;

fs::path g_root;
std::unique_ptr<pmf::test::FarmEmulatorProcess> g_farm;
std::atomic<int> g_refused_writes = 0;

fs::path screens_dir() {
  const char* dir = std::getenv("SCREENS_DIR");
  fs::path p = dir && *dir ? fs::path(dir) : g_root / "screens";
  fs::create_directories(p);
  return p;
}

// Saves what the window shows now. Main thread only.
void save_window(const fs::path& file) {
  GtkWidget* top = main_toplevel();
  GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
  if (!w) throw Failure("no window to photograph");
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!shot) throw Failure("the window could not be read");
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save(shot, file.c_str(), "png", &err, nullptr);
  g_object_unref(shot);
  if (err) g_error_free(err);
  if (!ok) throw Failure("could not save " + file.string());
}

// Per shown list row: the widths of the name and of the widest other column,
// and whether the name is cut. Answers "worst-name-width,widest-other,cut-count,rows".
const char* kRowWidths = R"JS((() => {
  const rows = [...document.querySelectorAll('.entries .entry')];
  let worst = 1e9, other = 0, cut = 0;
  for (const r of rows) {
    const name = r.querySelector('.entry-name');
    const w = name.getBoundingClientRect().width;
    worst = Math.min(worst, w);
    for (const sel of ['.entry-time', '.entry-size']) {
      const el = r.querySelector(sel);
      if (el && getComputedStyle(el).display !== 'none') other = Math.max(other, el.getBoundingClientRect().width);
    }
    if (name.scrollWidth > name.clientWidth + 1) cut++;
  }
  return [Math.round(worst), Math.round(other), cut, rows.length].join(',');
})())JS";

struct Widths {
  int name = 0, other = 0, cut = 0, rows = 0;
};

Widths read_widths(pmf::platform::Desktop& d) {
  Widths w;
  std::sscanf(page(d, kRowWidths).c_str(), "%d,%d,%d,%d", &w.name, &w.other, &w.cut, &w.rows);
  return w;
}

const char* const kNames[] = {
    "shot_010_beauty_pass_final_v012.0001.exr",
    "Project notes.txt",
    "a.exr",
    "lighting_setup_for_the_long_corridor_scene_v3.ma",
};

}  // namespace

TEST(GtkWindow, SignsInForThisRunWhenTheKeyringRefusesAndListsNamesFirstAtEveryZoom) {
  for (const char* n : kNames) g_farm->control_ok("POST", "/objects", {{"key", std::string("u1001/") + n}, {"body", "x"}});
  g_farm->control_ok("POST", "/objects", {{"key", "u1001/renders/"}, {"body", ""}});

  const int exit_code = pmf::test::run_application_driven([&](pmf::platform::Desktop& d) {
        // "Keep me signed in" stays on: the store refuses, the sign-in must not.
        pmf::test::sign_in_as_demo(d, *g_farm, true);
        EXPECT_GT(g_refused_writes.load(), 0) << "the store was never asked to keep the sign-in";
        wait_page(d,
                  "[...document.querySelectorAll('.toast-info .toast-text')].some((t) => t.textContent.includes("
                  "'signed in for this session only'))",
                  5s, "no notice that the sign-in lasts for this run only");
        EXPECT_EQ(page(d, "document.querySelectorAll('.toast-error').length"), "0");
        on_main(d, [] { save_window(screens_dir() / "window-signed-in-session-only.png"); return 0; });

        struct Size {
          const char* name;
          int width, height;
        } sizes[] = {{"default", 1280, 820}, {"min", 880, 560}};
        for (const char* theme : {"dark", "light"}) {
          for (const char* zoom : {"100 %", "150 %", "200 %"}) {
            wait_page(d, click_text("a.nav-item", "Settings"), 5s, "no Settings link");
            wait_page(d, "(() => { const b = document.querySelector('[data-theme-choice=" + std::string(theme) +
                             "]'); if (!b) return false; b.click(); return true; })()",
                      10s, "no theme choice");
            // The zoom row is there right after the first sign-in, without a restart.
            wait_page(d, click_text(".segment", zoom), 10s, std::string("no zoom choice ") + zoom);
            wait_page(d, "document.documentElement.classList.contains(" + js(theme) + ")", 5s, "the theme did not apply");
            wait_page(d, click_text("a.nav-item", "Spaces"), 5s, "no Spaces link");
            wait_page(d, "document.querySelectorAll('.entries .entry').length >= 5", 15s, "the cloud space lists nothing");
            for (const auto& s : sizes) {
              SCOPED_TRACE(std::string(theme) + " " + zoom + " " + s.name);
              const double scale = std::stod(zoom) / 100.0;
              const int css_width = static_cast<int>(s.width / scale);
              on_main(d, [&] {
                gtk_window_resize(GTK_WINDOW(main_toplevel()), s.width, s.height);
                return 0;
              });
              wait_page(d, "Math.abs(window.innerWidth - " + std::to_string(css_width) + ") <= 2", 10s,
                        "the window did not take its size");
              // Let a frame pass after the resize, so the layout and the photograph agree.
              page(d, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
              const Widths w = read_widths(d);
              EXPECT_GE(w.rows, 5);
              EXPECT_GE(w.name, 96) << "a name column of " << w.name << " px";
              EXPECT_GE(w.name, w.other) << "another column is wider than the names";
              // With room to spare every name shows whole.
              if (scale == 1 && std::string(s.name) == "default") {
                EXPECT_EQ(w.cut, 0);
              }
              if (std::string(theme) == "dark") {
                EXPECT_NE(page(d, "getComputedStyle(document.querySelector('.entry-check')).backgroundColor"),
                          "rgb(255, 255, 255)")
                    << "a bright check box in the dark theme";
              }
              const std::string file = std::string("window-spaces-") + theme + "-" + std::to_string(int(scale * 100)) +
                                       "-" + s.name + ".png";
              on_main(d, [&] { save_window(screens_dir() / file); return 0; });
            }
          }
        }
  }, std::chrono::seconds(180));
  EXPECT_EQ(exit_code, 0);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The machine's store (Secret Service or file) behind a wrapper that refuses
  // every write, as a keyring does whose creation prompt was cancelled.
  pmf::platform::wrap_opened_credential_stores([](std::shared_ptr<pmf::platform::CredentialStore> inner) {
    return pmf::platform::make_refusing_credential_store(
        std::move(inner), [] { return ++g_refused_writes > 0; }, "Secret Service store: the prompt was dismissed");
  });
  std::string root;
  if (!pmf::test::prepare_window_test("gtk-layout", root, g_farm)) return 1;
  g_root = root;
  pmf::test::end_window_test(RUN_ALL_TESTS(), root, g_farm);
}
