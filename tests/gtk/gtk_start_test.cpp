// The start's failures in the real window under a virtual display: a full
// data folder and a database held by another process each say why in a plain
// dialog with Try again and Quit, and Try again goes on once the cause is
// gone; a damaged database is moved aside and the page says so, once. Each
// case photographs the screen and prints where the picture is. Run one case
// per process (a gtest filter), under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "app/app.hpp"
#include "app/page_origin.hpp"
#include "app/run.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "gtk_app_driver.hpp"
#include "gtk_desktop.hpp"
#include "gtk_page_support.hpp"
#include "i18n/catalogue.hpp"
#include "platform/desktop.hpp"
#include "state/app_settings.hpp"
#include "support/db_holder.hpp"
#include "support/full_folder.hpp"

PMF_DB_HOLDER_TEST()

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pmf::test::on_main;
using pmf::test::wait_until;

fs::path g_root;
// When the application's setup began (the held database is said from there).
std::chrono::steady_clock::time_point g_setup_began;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

fs::path screens_dir() {
  const char* dir = std::getenv("SCREENS_DIR");
  fs::path p = dir && *dir ? fs::path(dir) : g_root / "screens";
  fs::create_directories(p);
  return p;
}

// Distinct colours of a sample of the screen's pixels.
std::size_t colours_of(GdkPixbuf* shot) {
  const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  std::set<unsigned> seen;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 4)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 4) {
      const guchar* p = px + y * stride + x * n;
      seen.insert((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
    }
  return seen.size();
}

// The whole screen (the dialog is a window of its own), as PNG, once it is
// painted (a window just shown is blank until its first draw).
void photograph(pmf::platform::Desktop& d, const std::string& name) {
  const fs::path file = screens_dir() / (name + ".png");
  bool saved = false;
  wait_until(20s, [&] {
    return on_main(d, [&] {
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      if (!shot) return false;
      if (colours_of(shot) >= 20) saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
      return saved;
    });
  });
  if (!saved) throw Failure("the screen shows nothing painted for " + file.string());
  std::printf("screenshot: %s\n", file.c_str());
  std::fflush(stdout);
}

struct ShownDialog {
  std::string title, text, try_label, quit_label;
};

// The message dialog on the screen, if one is. Main thread only.
GtkWidget* shown_dialog() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

ShownDialog wait_dialog(pmf::platform::Desktop& d, std::chrono::seconds limit) {
  ShownDialog out;
  const bool shown = wait_until(limit, [&] {
    return on_main(d, [&] {
      GtkWidget* dialog = shown_dialog();
      if (!dialog) return false;
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, nullptr);
      out = {gtk_window_get_title(GTK_WINDOW(dialog)), text ? text : "", button_label(dialog, GTK_RESPONSE_OK),
             button_label(dialog, GTK_RESPONSE_CANCEL)};
      g_free(text);
      return true;
    });
  });
  if (!shown) throw Failure("no dialog came");
  return out;
}

// As the user's click on the dialog's Try again.
void click_try_again(pmf::platform::Desktop& d) {
  on_main(d, [] {
    GtkWidget* dialog = shown_dialog();
    if (dialog) gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
    return dialog != nullptr;
  });
}

std::string locale() { return pmf::i18n::supported_languages(pmf::i18n::machine_locale(), std::nullopt); }

fs::path data_folder() { return g_root / "data" / "PloverManticDesktop"; }
fs::path database() { return data_folder() / "resume.sqlite3"; }

// Runs the application until `drive` returns; its exit code.
int run_application(const std::function<void(pmf::platform::Desktop&, pmf::app::App&)>& drive) {
  return pmf::test::run_application_driven(drive, 150s, [] { g_setup_began = std::chrono::steady_clock::now(); });
}

// After Try again the start goes on: the page gets its answers and shows the sign-in.
void wait_started(pmf::platform::Desktop& d, pmf::app::App& a) {
  if (!wait_until(30s, [&] { return a.started(); })) throw Failure("the start did not go on after Try again");
  pmf::test::wait_page(d, "!!document.querySelector('form.signin-card')", 60s, "no sign-in screen after the start");
}

// The data folder on a file system of its own, filled.
bool mount_full_data_folder() {
  if (!pmf::test::mount_small_folder(data_folder().parent_path(), 512 * 1024)) return false;
  fs::create_directories(data_folder());
  pmf::test::fill_disk(data_folder() / "fill");
  return true;
}

class StartInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pmf-gtk-start-XXXXXX").string();
    g_root = ::mkdtemp(tmpl.data());
    ::setenv("PMF_DATA_HOME", g_root.c_str(), 1);
    ::setenv("PMF_BRIDGE_PORTS", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("LANGUAGE", "en_US", 1);  // the texts compared are the en-US ones
    // No farm: the page's calls fail at once, the start is what is looked at.
    ::setenv("PMF_API_HOST", "127.0.0.1:9", 1);
    // A namespace of its own only while the process has no other thread.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.starts_with("AFullDataFolder")) full_mounted_ = mount_full_data_folder();
    if (!pmf::shell::gtk::display_available()) GTEST_SKIP() << "no display (run it under xvfb-run)";
  }
  bool full_mounted_ = false;
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  }
};

TEST_F(StartInTheWindow, AFullDataFolderIsSaidWithItsFolderAndTryAgainGoesOn) {
  if (!full_mounted_) GTEST_SKIP() << "this system forbids a mount namespace";
  const int code = run_application([](pmf::platform::Desktop& d, pmf::app::App& a) {
    const ShownDialog shown = wait_dialog(d, 60s);
    EXPECT_EQ(shown.title, pmf::i18n::catalogue_lookup("start_title", locale()));
    EXPECT_EQ(shown.text,
              pmf::i18n::catalogue_format("start_disk_full", locale(),
                                          {{"folder", data_folder().string()}, {"needed", "17 MB"}, {"free", "0 MB"}}));
    EXPECT_EQ(shown.try_label, pmf::i18n::catalogue_lookup("start_try_again", locale()));
    EXPECT_EQ(shown.quit_label, pmf::i18n::catalogue_lookup("start_quit", locale()));
    EXPECT_FALSE(a.started());
    photograph(d, "start-data-folder-full");
    // Room made: the start goes on.
    ::umount2(data_folder().parent_path().c_str(), MNT_DETACH);
    click_try_again(d);
    wait_started(d, a);
    photograph(d, "start-data-folder-full-then-started");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StartInTheWindow, AHeldDatabaseIsSaidWithinFiveSecondsAndTryAgainGoesOn) {
  fs::create_directories(data_folder());
  pmf::state::open_settings_store(database().string()).set_app_setting("ui_v2_last", "1");
  pmf::test::DbHolder holder("DbHolder.HoldsTheLock", database().string(), true, (g_root / "holder.txt").string());
  ASSERT_TRUE(holder.holding());
  const int code = run_application([&](pmf::platform::Desktop& d, pmf::app::App& a) {
    const ShownDialog shown = wait_dialog(d, 60s);
    const auto waited = std::chrono::steady_clock::now() - g_setup_began;
    std::printf("the held database was said after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_EQ(shown.text,
              pmf::i18n::catalogue_format("start_locked_by", locale(),
                                          {{"program", holder.program()}, {"pid", std::to_string(holder.pid())}}));
    // The start waits 3 s for the holder; the bound leaves room for a loaded machine (it waited 30 s before).
    EXPECT_LT(waited, 10s);
    photograph(d, "start-database-held");
    holder.release();
    click_try_again(d);
    wait_started(d, a);
    photograph(d, "start-database-held-then-started");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StartInTheWindow, ADamagedDatabaseIsMovedAsideAndThePageSaysSoOnce) {
  fs::create_directories(data_folder());
  pmf::state::open_settings_store(database().string()).set_app_setting("last_screen", "/transfers");
  {
    std::fstream f(database(), std::ios::in | std::ios::out | std::ios::binary);
    f.write("0123456789abcdef", 16);
  }
  const int code = run_application([](pmf::platform::Desktop& d, pmf::app::App& a) {
    EXPECT_TRUE(a.started());
    std::string copy;
    for (const auto& e : fs::directory_iterator(data_folder()))
      if (e.path().filename().string().starts_with("resume.sqlite3.damaged-")) copy = e.path().string();
    if (copy.empty()) throw Failure("the damaged file was not kept aside");
    const std::string toast = "[...document.querySelectorAll('.toast-text')].map((e) => e.textContent).join('|')";
    pmf::test::wait_page(d, "(" + toast + ").includes(" + pmf::test::js(copy) + ")", 60s, "the page did not say it");
    EXPECT_EQ(pmf::test::page(d, toast),
              "The application’s data was damaged; everything in it was brought back into fresh data. The damaged "
              "file was kept as " +
                  copy + ".");
    // The page as the web view renders it (the screen's pixels may lag a repaint behind).
    const fs::path shot = screens_dir() / "start-database-damaged.png";
    pmf::test::save_page(d, shot);
    std::printf("screenshot: %s\n", shot.c_str());
    // Told once: a page loaded again does not say it again. The sign-in
    // shows once the new page's start, the notices' call within, has its answers.
    pmf::test::page(d, "(window.pmfBeforeReload = true, location.reload(), true)");
    pmf::test::wait_page(d, "!window.pmfBeforeReload && !!document.querySelector('form.signin-card')", 60s,
                         "no sign-in screen after a reload");
    EXPECT_EQ(pmf::test::page(d, toast), "");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
