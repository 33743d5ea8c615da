// A start that cannot build its context says why in a dialog and waits for
// the user: Try again goes on once the cause is gone (Quit: the setup's
// tests); the page's calls wait meanwhile. A damaged database is told once.
#include "lifecycle/start_failure.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "i18n/catalogue.hpp"
#include "shell_app.hpp"
#include "support/db_holder.hpp"

// Runs whole application starts against a headless desktop and reads back what the user would see:
// open dialogs, answers to page calls and start notices. Each start test prepares its data home
// first, then spoils it by holding or overwriting the database, and only then starts the app. Page
// calls are posted with an id, and their answers are found again by that id among the desktop's
// messages. The last test needs no app and compares the dialog texts directly.
PMF_DB_HOLDER_TEST()

namespace pmf::test {
namespace {

using namespace std::chrono_literals;

std::string locale() { return i18n::supported_languages(i18n::machine_locale(), std::nullopt); }

// Posts a page call; its answer, when one came within `wait`.
std::optional<util::Json> answer_of(shell::HeadlessDesktop& d, std::int64_t id, std::chrono::milliseconds wait) {
  // Each poll rescans every message the desktop has kept, so an answer that arrived before this
  // call is found too. If several carry the id, the last one wins. Empty means that none came in
  // time.
  std::optional<util::Json> found;
  d.wait_until(
      [&] {
        for (const auto& m : d.page_messages()) {
          auto j = util::Json::parse(m.text);
          if (j["kind"] == "answer" && j["id"] == id) found = j;
        }
        return found.has_value();
      },
      wait);
  return found;
}

void post(shell::HeadlessDesktop& d, std::int64_t id, const std::string& cmd) {
  d.post_page_message(platform::PageMessage{"main", true, util::Json{{"id", id}, {"cmd", cmd}, {"args", {}}}.dump()});
}

TEST(StartFailure, AHeldDatabaseAsksAndTryAgainGoesOnOnceItIsFree) {
  DataHome home;
  home.put("ui_v2_last", "1");
  DbHolder holder("DbHolder.HoldsTheLock", home.db().string(), true, (home.root() / "holder.txt").string());
  // Without a held lock the start would simply succeed, and the checks below would say nothing
  // about the dialog.
  ASSERT_TRUE(holder.holding());
  ShellApp a;
  const auto started = std::chrono::steady_clock::now();
  a.start();
  // Only the start call is timed: it must come back with the dialog open instead of blocking until
  // the user answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the held file is said within 5 s";
  ASSERT_FALSE(a.app.started());
  auto dialogs = a.desktop.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, i18n::catalogue_lookup("start_title", locale()));
  EXPECT_EQ(dialogs[0].message,
            i18n::catalogue_format("start_locked_by", locale(),
                                   {{"program", holder.program()}, {"pid", std::to_string(holder.pid())}}));
  EXPECT_EQ(dialogs[0].buttons.ok_label, i18n::catalogue_lookup("start_try_again", locale()));
  EXPECT_EQ(dialogs[0].buttons.cancel_label, i18n::catalogue_lookup("start_quit", locale()));

  // The page's call waits for the start; the window's own commands do not.
  post(a.desktop, 1, "ui_flag_get");
  post(a.desktop, 2, "plugin:window|is_maximized");
  // Call 2 was posted after call 1 yet is answered first, so the silence on call 1 afterwards
  // shows that it is being held and not merely slow.
  EXPECT_TRUE(answer_of(a.desktop, 2, 5s));
  EXPECT_FALSE(answer_of(a.desktop, 1, 200ms));

  // The lock must go before the button is pressed, or the new attempt would meet the same cause.
  holder.release();
  ASSERT_TRUE(a.desktop.answer_dialog(0, {platform::DialogAnswer::Kind::custom, dialogs[0].buttons.ok_label}));
  // Call 1 is not posted again: the answer must come from the call kept since before the retry.
  auto held = answer_of(a.desktop, 1, 30s);
  ASSERT_TRUE(held) << "the held call was never answered";
  EXPECT_EQ((*held)["ok"], true);
  EXPECT_TRUE(a.app.started());
  EXPECT_TRUE(a.ctx());
}

TEST(StartFailure, ADamagedDatabaseIsToldOnceAndTheStartGoesOn) {
  DataHome home;
  home.put("ui_locale", "de-DE");
  {
    // Opening for both reading and writing does not truncate, so only the first 16 bytes are
    // overwritten and the rest of the database stays. The inner block closes the file before the
    // app opens it.
    std::fstream f(home.db(), std::ios::in | std::ios::out | std::ios::binary);
    f.write("not a database!!", 16);
  }
  ShellApp a;
  a.start();
  ASSERT_TRUE(a.app.started());
  EXPECT_TRUE(a.desktop.dialogs().empty());
  auto first = a.call("lifecycle_start_notices");
  ASSERT_TRUE(first && first->ok);
  ASSERT_EQ(first->value.size(), 1u);
  EXPECT_EQ(first->value[0]["code"], "shell.database-damaged");
  EXPECT_EQ(first->value[0]["params"]["detail"], "recovered");
  const std::string copy = first->value[0]["params"]["copy"];
  EXPECT_TRUE(copy.starts_with(home.db().string() + ".damaged-")) << copy;
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "de-DE") << "the settings came back";
  // Fetching the notices uses them up, so a page that loads again does not repeat the message.
  auto second = a.call("lifecycle_start_notices");
  ASSERT_TRUE(second && second->ok);
  EXPECT_TRUE(second->value.empty()) << "told once";
}

TEST(StartFailureText, SaysEachCauseInItsOwnWords) {
  using Kind = state::DatabaseUnavailable::Kind;
  state::DatabaseUnavailable full(Kind::disk_full, "/home/u/.local/share/PloverManticDesktop", "full");
  // Sizes are shown in units of 1,000,000 bytes, rounded up: 16 MiB is 16,777,216 bytes and reads
  // 17 MB, while 1,234 free bytes read 1 MB.
  full.needed_bytes = 16ull * 1024 * 1024;
  full.free_bytes = 1234;
  state::DatabaseUnavailable locked(Kind::locked, "/d", "held");
  const std::pair<const std::exception*, std::string> cases[] = {
      {&full,
       "The disk of the application's data is full: the folder /home/u/.local/share/PloverManticDesktop needs 17 MB "
       "free to start, and 1 MB are free. Make room on that disk, then try again."},
      {&locked,
       "Another copy of the application seems to be running: its data is in use. Close the other copy, then try "
       "again."},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(lifecycle::start_failure_dialog(*failure, "en-US").message, text);
  EXPECT_EQ(lifecycle::megabytes_text(0), "0 MB");
  EXPECT_EQ(lifecycle::megabytes_text(1'000'000), "1 MB");
  // One byte over a full megabyte already counts as the next one; only zero gives 0 MB.
  EXPECT_EQ(lifecycle::megabytes_text(1'000'001), "2 MB");
}

}  // namespace
}  // namespace pmf::test
