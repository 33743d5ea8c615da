// The auto-download settings commands on a real database file.
#include "auto_download/settings_commands.hpp"

#include <gtest/gtest.h>

#include "auto_download/output_commands.hpp"
#include "autodl_fixture.hpp"
#include "platform/known_folders.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;

using test::error_of;

// Calls the config, mode, per-job and output-folder commands directly on a context, then checks
// the JSON they answer against the rows and cached flags in the stores. Each test starts enabled,
// with a root that is only a path: the set-up doesn't create the folder. The effective mode
// depends on the stored mode and on two cached values, which flags() sets, while mark_submitted()
// plants the row that makes a job count as sent from this machine.
class SettingsCommands : public test::LocalContext {
 protected:
  void SetUp() override {
    LocalContext::SetUp();
    root = (dir / "root").string();
    ctx->realtime_store.set_auto_download_config(true, root);
  }
  // Both text keys are built from the backend id, so 106 gives "r106" and "k106"; a second call
  // with the same id would repeat them.
  void mark_submitted(std::int64_t backend_job_id) {
    ctx->render_store.pool().with([&](state::Connection& c) {
      c.execute(
          "INSERT INTO render_submission_jobs (job_id, idempotency_key, dcc, space_prefix, payload_json, state,"
          " backend_job_id) VALUES (?, ?, 'maya', 'u/', '{}', 'submitted', ?)",
          "r" + std::to_string(backend_job_id), "k" + std::to_string(backend_job_id), backend_job_id);
    });
  }
  // Sets the cached values only; the stored app settings stay as they were.
  void flags(std::uint8_t ui_v2, bool chosen) {
    ctx->settings_store.ui_v2_cached().store(ui_v2);
    ctx->settings_store.mode_chosen_cached().store(chosen);
  }
  std::string root;
};

TEST_F(SettingsCommands, ConfigAnswersTheEffectiveMode) {
  // The stored mode counts only with ui_v2 on and a choice made. Without ui_v2 the answer is
  // "ticked" and modeChosen is false, even when the cached choice is true (second row). With ui_v2
  // on and no choice, a stored "ticked" still answers "all_from_this_machine".
  struct Case {
    std::uint8_t ui_v2;
    bool chosen;
    std::string stored, mode;
    bool mode_chosen;
  } cases[] = {
      {state::kUiV2Unknown, false, "all_from_this_machine", "ticked", false},
      {state::kUiV2Off, true, "all_from_this_machine", "ticked", false},
      {state::kUiV2On, false, "ticked", "all_from_this_machine", false},
      {state::kUiV2On, true, "ticked", "ticked", true},
      {state::kUiV2On, true, "all_from_this_machine", "all_from_this_machine", true},
  };
  for (const auto& c : cases) {
    // Raw SQL, because auto_download_mode_set would also raise the chosen flag, and the rows need
    // mode and flag to vary separately.
    ctx->realtime_store.pool().with(
        [&](state::Connection& conn) { conn.execute("UPDATE auto_download_config SET mode = ?", c.stored); });
    flags(c.ui_v2, c.chosen);
    auto j = auto_download_config_get(*ctx);
    // Compared as text, so the order of the keys is checked too.
    EXPECT_EQ(j.dump(), util::OrderedJson(
                            {{"enabled", true}, {"destFolder", root}, {"mode", c.mode}, {"modeChosen", c.mode_chosen}})
                            .dump());
  }
}

TEST_F(SettingsCommands, WillDownloadFollowsThePassRule) {
  // When enabled, ticked mode needs just `in`; the other mode needs `in` or `here`, and no `out`.
  struct Case {
    bool ui_v2_on, enabled, root, in, out, here, will;
  } cases[] = {
      // ticked (no ui_v2)
      {false, true, true, true, false, false, true},
      {false, true, true, true, true, false, true},  // the opt-out plays no part
      {false, true, true, false, false, true, false},
      {false, false, true, true, false, false, false},
      // all from this machine (ui_v2 on, never chosen)
      {true, true, true, false, false, true, true},
      {true, true, true, false, true, true, false},
      {true, true, true, true, true, true, false},  // a tick does not undo the opt-out
      {true, true, true, true, false, false, true},
      {true, true, true, false, false, false, false},
      {true, false, true, false, false, true, false},
  };
  // A new id for each row, from 101 up, keeps ticks, opt-outs and submissions of earlier rows out
  // of later ones.
  std::int64_t job = 100;
  for (const auto& c : cases) {
    ++job;
    flags(c.ui_v2_on ? state::kUiV2On : state::kUiV2Off, false);
    ctx->realtime_store.set_auto_download_config(c.enabled, c.root ? std::optional<std::string>(root) : std::nullopt);
    // Written only when true, so the false cases also cover a job that has no such record.
    if (c.in) auto_download_job_set(*ctx, job, true);
    if (c.out) auto_download_job_opt_out(*ctx, job, true);
    if (c.here) mark_submitted(job);
    auto j = auto_download_job_get(*ctx, job);
    EXPECT_EQ(j["optedIn"], c.in);
    EXPECT_EQ(j["optedOut"], c.out);
    EXPECT_EQ(j["fromThisMachine"], c.here);
    EXPECT_EQ(j["willDownload"], c.will) << job;
  }
  auto none = auto_download_job_get(*ctx, 999);
  EXPECT_EQ(none["optedIn"], false);
  EXPECT_EQ(none["fromThisMachine"], false);
}

TEST_F(SettingsCommands, ModeSetChecksItsTextAndWritesBothOrNothing) {
  // The match is exact: other case, a space at either end and empty text are all refused.
  for (std::string bad : {"Ticked", " ticked", "ticked ", "ALL_FROM_THIS_MACHINE", ""}) {
    auto e = error_of([&] { auto_download_mode_set(*ctx, bad); });
    EXPECT_EQ(e.code, pmf::command::Code::autodl_invalid_mode);
    EXPECT_EQ(e.message, "unknown auto-download mode \"" + bad + "\"");
  }
  EXPECT_FALSE(ctx->settings_store.mode_chosen_cached().load());
  EXPECT_EQ(ctx->settings_store.get_app_setting("auto_download_mode_chosen"), std::nullopt);

  // The second statement fails: the mode rolls back and the flag stays.
  ctx->settings_store.pool().with([](state::Connection& c) {
    // ABORT undoes only the statement that hit it, so the mode reads "ticked" again only if both
    // writes share one transaction.
    c.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  auto e = error_of([&] { auto_download_mode_set(*ctx, "all_from_this_machine"); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  EXPECT_NE(e.message.find("upsert app_settings"), std::string::npos) << e.message;
  EXPECT_EQ(ctx->realtime_store.select_auto_download_config()->mode, state::AutoDownloadMode::ticked);
  EXPECT_FALSE(ctx->settings_store.mode_chosen_cached().load());

  ctx->settings_store.pool().with([](state::Connection& c) { c.exec_batch("DROP TRIGGER refuse"); });
  auto_download_mode_set(*ctx, "all_from_this_machine");
  EXPECT_TRUE(ctx->settings_store.mode_chosen_cached().load());
  EXPECT_EQ(ctx->settings_store.get_app_setting("auto_download_mode_chosen"), "1");
  auto cfg = ctx->realtime_store.select_auto_download_config();
  EXPECT_EQ(cfg->mode, state::AutoDownloadMode::all_from_this_machine);
  EXPECT_EQ(cfg->dest_folder, root);  // an existing row keeps its root
  // With ui_v2 off the answer would be "ticked" whatever is stored, so it's turned on to see the
  // new mode.
  flags(state::kUiV2On, true);
  EXPECT_EQ(auto_download_config_get(*ctx)["mode"], "all_from_this_machine");
  EXPECT_EQ(auto_download_job_get(*ctx, 5)["modeChosen"], true);
}

TEST_F(SettingsCommands, JobWritesAndTheirRefusals) {
  auto e = error_of([&] { auto_download_job_opt_out(*ctx, 0, true); });
  EXPECT_EQ(e.code, pmf::command::Code::autodl_invalid_job);
  EXPECT_EQ(e.message, "not a job id: 0");
  EXPECT_EQ(error_of([&] { auto_download_job_opt_out(*ctx, -7, true); }).message, "not a job id: -7");
  // Unlike the opt-out, the tick accepts 0 as a job id.
  auto_download_job_set(*ctx, 0, true);
  EXPECT_TRUE(ctx->realtime_store.select_autodl_opted_in(0));
  auto_download_job_opt_out(*ctx, 5, true);
  auto_download_job_set(*ctx, 5, true);
  EXPECT_TRUE(ctx->realtime_store.select_autodl_opted_out(5));  // the tick keeps the opt-out
  auto_download_job_set(*ctx, 5, false);
  EXPECT_FALSE(ctx->realtime_store.select_autodl_opted_in(5));
}

TEST_F(SettingsCommands, NullFolderIsMadeAgainByTheNextRead) {
  auto_download_config_set(*ctx, true, std::nullopt);
  // Checked in the store before the config command runs, since that command answers a real folder
  // in place of the null.
  EXPECT_EQ(ctx->realtime_store.select_auto_download_config()->dest_folder, std::nullopt);
  auto j = auto_download_config_get(*ctx);
  ASSERT_TRUE(j["destFolder"].is_string());
  EXPECT_TRUE(fs::is_directory(j["destFolder"].get<std::string>()));
  EXPECT_EQ(j["destFolder"], platform::known_folders().downloads + "/PloverMantic");
  auto_download_config_set(*ctx, false, std::string("/some/where"));
  EXPECT_EQ(auto_download_config_get(*ctx)["enabled"], false);
}

TEST_F(SettingsCommands, JobOutputDirPinsWithoutMakingTheFolder) {
  auto j = job_output_dir(*ctx, 42, std::nullopt);
  EXPECT_EQ(j["folderName"], "42");
  EXPECT_EQ(j["dir"], root + "/42");
  // The first call pinned "42", so a scene name given later doesn't change it.
  EXPECT_EQ(job_output_dir(*ctx, 42, std::string("C:\\scenes\\Hero shot.max"))["folderName"], "42");
  auto h = job_output_dir(*ctx, 43, std::string("C:\\scenes\\Hero shot.max"));
  // The name is the id plus the last part of the Windows path without its extension.
  EXPECT_EQ(h["folderName"], "43_Hero shot");
  EXPECT_FALSE(fs::exists(root + "/43_Hero shot"));
  // A negative id is accepted here, though the opt-out refuses one.
  EXPECT_EQ(job_output_dir(*ctx, -4, std::string("x.ma"))["folderName"], "-4_x");
}

}  // namespace
}  // namespace pmf::auto_download
