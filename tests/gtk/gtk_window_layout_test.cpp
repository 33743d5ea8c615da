// The real window as a new user meets it: signed in through its own sign-in
// screen while the credential store refuses to keep the sign-in (a keyring
// whose prompt was dismissed), then the cloud-space list at every zoom level,
// in both themes, at the default and at the minimum window size. The file
// names must get the room first; no screen scrolls sideways; a toast lies over
// no control of the screen; each screen is saved as a PNG for review.
// Run under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtk_app_driver.hpp"
#include "gtk_page_support.hpp"
#include "log/testing.hpp"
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
std::mutex g_warn_mu;
std::vector<std::string> g_warnings;

// The warnings and errors the application logged so far, one a line.
std::string warnings() {
  std::lock_guard l(g_warn_mu);
  std::string out;
  for (const auto& w : g_warnings) out += w + "\n";
  return out;
}
std::unique_ptr<pmf::test::FarmEmulatorProcess> g_farm;
std::atomic<int> g_refused_writes = 0;

fs::path screens_dir() {
  const char* dir = std::getenv("SCREENS_DIR");
  fs::path p = dir && *dir ? fs::path(dir) : g_root / "screens";
  fs::create_directories(p);
  return p;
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

// How far the page and its screen area reach past their width ("page,screen"; 0 when they fit).
const char* kSideways = R"JS((() => {
  const s = document.scrollingElement;
  const c = document.querySelector('.content');
  return [s.scrollWidth - s.clientWidth, c ? c.scrollWidth - c.clientWidth : 0].join(',');
})())JS";

// The controls of the screen that a toast covers, by their text; "gone" when no toast shows.
const char* kCovered = R"JS((() => {
  const toasts = [...document.querySelectorAll('.toast')];
  if (toasts.length === 0) return 'gone';
  const hit = [];
  for (const el of document.querySelectorAll('.content button, .content input, .content select, .content a, .nav a')) {
    // Only the part that shows: a control scrolled out of the screen area is under nothing.
    const e = el.getBoundingClientRect();
    const v = el.closest('.content, .nav').getBoundingClientRect();
    const b = { left: Math.max(e.left, v.left), right: Math.min(e.right, v.right),
                top: Math.max(e.top, v.top), bottom: Math.min(e.bottom, v.bottom) };
    if (b.right <= b.left || b.bottom <= b.top) continue;
    for (const t of toasts) {
      const r = t.getBoundingClientRect();
      if (b.left < r.right && b.right > r.left && b.top < r.bottom && b.bottom > r.top) hit.push(el.id || el.textContent.trim());
    }
  }
  return hit.join(' | ');
})())JS";

void expect_no_sideways_scroll(pmf::platform::Desktop& d, const std::string& screen) {
  int page_over = 0, screen_over = 0;
  std::sscanf(page(d, kSideways).c_str(), "%d,%d", &page_over, &screen_over);
  EXPECT_LE(page_over, 1) << screen << ": the page scrolls sideways";
  EXPECT_LE(screen_over, 1) << screen << ": the screen scrolls sideways";
}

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
  for (const char* n : kNames)
    g_farm->control_ok("POST", "/objects", {{"key", std::string("u1001/") + n}, {"body", "x"}});
  g_farm->control_ok("POST", "/objects", {{"key", "u1001/renders/"}, {"body", ""}});

  pmf::log::testing::set_capture([](const pmf::log::testing::CapturedEvent& e) {
    if (e.level < pmf::log::Level::warn) return;
    std::string line = e.target + ": " + e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    std::lock_guard l(g_warn_mu);
    g_warnings.push_back(std::move(line));
  });
  const int exit_code = pmf::test::run_application_driven(
      [&](pmf::platform::Desktop& d) {
        // Every refused answer the page gets, so that an error toast can be told by its cause.
        wait_page(d, "typeof window.__pmfReceive === 'function'", 60s, "the page has no receiver");
        page(d,
             "(() => { const inner = window.__pmfReceive; window.__pmfRefused = [];"
             "  window.__pmfReceive = (m) => { try { const v = typeof m === 'string' ? JSON.parse(m) : m;"
             "    if (v && v.ok === false) window.__pmfRefused.push(JSON.stringify(v.value)); } catch {}"
             "    return inner(m); }; return true; })()");
        // "Keep me signed in" stays on: the store refuses, the sign-in must not.
        pmf::test::sign_in_as_demo(d, *g_farm, true);
        EXPECT_GT(g_refused_writes.load(), 0) << "the store was never asked to keep the sign-in";
        wait_page(d,
                  "[...document.querySelectorAll('.toast-info .toast-text')].some((t) => t.textContent.includes("
                  "'signed in for this session only'))",
                  5s, "no notice that the sign-in lasts for this run only");
        EXPECT_EQ(page(d, "document.querySelectorAll('.toast-error').length"), "0")
            << "refused answers: " << page(d, "window.__pmfRefused.join(' | ')") << "\n"
            << warnings();
        pmf::test::save_page(d, screens_dir() / "window-signed-in-session-only.png");
        // The notice lies over no switch of Settings (it has a strip of its own below the screens).
        wait_page(d, click_text("a.nav-item", "Settings"), 5s, "no Settings link");
        wait_page(d, "!!document.querySelector('#set-close-hides')", 10s, "Settings shows no switches");
        const std::string covered = page(d, kCovered);
        EXPECT_TRUE(covered.empty() || covered == "gone") << "the toast covers: " << covered;
        pmf::test::save_page(d, screens_dir() / "window-settings-session-only.png");

        struct Size {
          const char* name;
          int width, height;
        } sizes[] = {{"default", 1280, 820}, {"min", 880, 560}};
        for (const char* theme : {"dark", "light"}) {
          for (const char* zoom : {"100 %", "150 %", "200 %"}) {
            wait_page(d, click_text("a.nav-item", "Settings"), 5s, "no Settings link");
            wait_page(d,
                      "(() => { const b = document.querySelector('[data-theme-choice=" + std::string(theme) +
                          "]'); if (!b) return false; b.click(); return true; })()",
                      10s, "no theme choice");
            // The zoom row is there right after the first sign-in, without a restart.
            wait_page(d, click_text(".segment", zoom), 10s, std::string("no zoom choice ") + zoom);
            wait_page(d, "document.documentElement.classList.contains(" + js(theme) + ")", 5s,
                      "the theme did not apply");
            wait_page(d, click_text("a.nav-item", "Spaces"), 5s, "no Spaces link");
            wait_page(d, "document.querySelectorAll('.entries .entry').length >= 5", 15s,
                      "the cloud space lists nothing");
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
              EXPECT_GE(w.name, 96) << "a name column of " << w.name << " px in a window " << css_width << " px wide";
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
              expect_no_sideways_scroll(d, "Spaces");
              // The other screens at this size: none scrolls sideways either.
              for (const char* other : {"Settings", "Transfers", "Jobs"}) {
                wait_page(d, click_text("a.nav-item", other), 5s, std::string("no link ") + other);
                wait_page(d, "!!document.querySelector('h1.screen-title')", 10s, std::string("no title on ") + other);
                page(d, "new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(true)), 300))");
                expect_no_sideways_scroll(d, other);
              }
              wait_page(d, click_text("a.nav-item", "Spaces"), 5s, "no Spaces link");
              wait_page(d, "document.querySelectorAll('.entries .entry').length >= 5", 15s,
                        "the cloud space lists nothing");
              page(d, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
              // Toasts of other screens (Settings reads commands this build may lack) stay out of the photographs.
              page(d,
                   "(() => { document.querySelectorAll('.toast-close').forEach((b) => b.click()); return true; })()");
              page(d, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
              const std::string file = std::string("window-spaces-") + theme + "-" + std::to_string(int(scale * 100)) +
                                       "-" + s.name + ".png";
              pmf::test::save_page(d, screens_dir() / file);
            }
          }
        }
      },
      std::chrono::seconds(180));
  pmf::log::testing::set_capture({});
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
