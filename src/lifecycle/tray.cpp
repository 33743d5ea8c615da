/*
 * Builds the tray at start, keeps its texts, check marks and the window's badge up to date, and
 * carries out its menu clicks. lifecycle_setup creates the tray and registers the LifecycleState
 * and the language hook; after that everything shown comes from refresh_tray_menu, which reads the
 * stores anew each time. It is run by a timer, by the language hook and, through
 * spawn_tray_refresh, after changes made in the menu or by a command. A desktop without a tray is
 * a normal case: the state is registered all the same, and only the menu updates are skipped.
 */
#include "lifecycle/tray.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "command/host.hpp"
#include "command/page_events.hpp"
#include "config/embedded_assets.hpp"
#include "config/png_decode.hpp"
#include "context/app_context.hpp"
#include "dcc/auto_manage_request.hpp"
#include "dcc/install/auto_manage_state.hpp"
#include "i18n/catalogue.hpp"
#include "i18n/ui_locale.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/window.hpp"
#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "state/live_job.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/sync/sleep.hpp"

namespace pmf::lifecycle {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::lifecycle";
constexpr auto kTrayRefreshEvery = std::chrono::seconds(30);
// 21600 seconds are six hours.
constexpr auto kAutoManageEvery = std::chrono::seconds(21600);

// Lets one refresh run at a time, so that an older reading cannot overwrite the texts of a newer
// one.
std::mutex g_tray_refresh_lock;

std::shared_ptr<context::AppContext> app_context(command::Host& app) {
  return app.state().get<context::AppContext>("AppContext");
}

// Counts the signed-in user's live jobs that are rendering, and gives 0 when nobody is signed in.
// The user id is copied out first, so the session lock is not held while the store is read.
std::uint64_t rendering_jobs_count(util::Locked<std::optional<context::SessionUser>>& session_user,
                                   const state::RealtimeStore& jobs) {
  std::optional<std::int64_t> user;
  if (auto su = *session_user.lock()) user = su->user_id;
  if (!user) return 0;
  std::uint64_t n = 0;
  for (const auto& row : jobs.select_live_jobs(*user))
    if (row.status.state == state::JobState::rendering) ++n;
  return n;
}

std::uint64_t plugins_attention_count(command::Host& app, const state::DccStore& plugins) {
  std::uint64_t deferred = 0;
  try {
    deferred = plugins.ledger_pending_deferred().size();
  } catch (const std::exception&) {
    // Counted as none until a refresh reads it.
  }
  std::uint64_t last_run = 0;
  if (auto ams = app.state().get<dcc::install::AutoManageState>("AutoManageState"))
    last_run = ams->last_attention.load();
  // The larger of the two, not their sum, so a plug-in known to both sources is not counted twice:
  // 2 deferred and 3 from the last run give 3.
  return std::max(deferred, last_run);
}

// What the bell holds unread for its owner (a failed job): the tray's count shows
// it beside the plug-ins, as the page's bell does.
std::uint64_t unread_bell_count(const state::BellStore& bell) {
  auto owner = bell.owner();
  if (!owner) return 0;
  try {
    // Floored at 0 before the cast, because a negative count would turn into a huge unsigned one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(bell.count_unread_bell_items(*owner), 0));
  } catch (const std::exception&) {
    // Counted as none until a refresh reads it.
    return 0;
  }
}

bool autostart_on(command::Host& app) {
  try {
    return app.desktop().autostart_is_enabled();
  } catch (const std::exception&) {
    // An unreadable state counts as off, for the check mark as well as for the toggle in
    // on_tray_menu_event.
    return false;
  }
}

}  // namespace

// Works from its arguments alone, so set-up can label the first menu before any count has been
// read. Without a locale the texts are the en-US ones.
TrayLabels tray_labels(const std::optional<std::string>& locale, std::uint64_t rendering, std::uint64_t attention,
                       bool paused) {
  const std::string loc = locale.value_or("en-US");
  TrayLabels t;
  t.open = i18n::catalogue_lookup("open", loc);
  t.jobs = rendering == 0 ? i18n::catalogue_lookup("jobs", loc)
                          : i18n::catalogue_lookup_count("jobs_rendering", loc, rendering);
  // Three texts by count: 0 has no number, 1 has a text of its own, and 5 is filled into
  // "plugins_many".
  t.plugins = attention == 0   ? i18n::catalogue_lookup("plugins", loc)
              : attention == 1 ? i18n::catalogue_lookup("plugins_one", loc)
                               : i18n::catalogue_lookup_count("plugins_many", loc, attention);
  // One name with the page's button, with a locale or without.
  t.pause_or_resume = i18n::catalogue_lookup(paused ? "resume" : "pause", loc);
  t.updates = i18n::catalogue_lookup("updates", loc);
  // Each system has its own words for starting at log-on and for quitting.
#if defined(_WIN32)
  t.autostart = i18n::catalogue_lookup("autostart_windows", loc);
  t.exit = i18n::catalogue_lookup("exit_other", loc);
#elif defined(__APPLE__)
  t.autostart = i18n::catalogue_lookup("autostart_macos", loc);
  t.exit = i18n::catalogue_lookup("exit_macos", loc);
#else
  t.autostart = i18n::catalogue_lookup("autostart_other", loc);
  t.exit = i18n::catalogue_lookup("exit_other", loc);
#endif
  return t;
}

// Reads counts, pause switch and language first, then the badge, then the menu. A count that
// cannot be read becomes 0 instead of ending the refresh.
void refresh_tray_menu(command::Host& app) {
  // Held to the end, also across the menu changes that wait for the main thread. Main-thread code
  // that blocked here could therefore hold up the very refresh it waits for; spawn_tray_refresh
  // avoids that.
  std::lock_guard refresh(g_tray_refresh_lock);
  auto ctx = app_context(app);
  if (!ctx) return;
  std::uint64_t attention = plugins_attention_count(app, ctx->dcc_store);
  std::uint64_t rendering = 0;
  try {
    rendering = rendering_jobs_count(ctx->session_user, ctx->realtime_store);
  } catch (const std::exception&) {
    // Counted as none until a refresh reads it.
  }
  bool paused = ctx->pause_switch.get();
  std::optional<std::string> locale = i18n::resolve_locale(ctx->settings_store);
  TrayLabels labels = tray_labels(locale, rendering, attention, paused);
  auto& desktop = app.desktop();
  // The count asks for the user: plug-ins that need attention and what the bell holds unread.
  const std::uint64_t badge = attention + unread_bell_count(ctx->bell_store);
  // Done before the tray is looked at, so the badge also works without one. Attention 2 and three
  // unread bell items give 5; a sum of 0 is passed as no number.
  if (auto main = get_main_webview_window(app)) {
    util::best_effort(
        [&] { desktop.set_badge_count(*main, badge == 0 ? std::nullopt : std::optional<std::int64_t>(badge)); });
  }
  auto state = app.state().get<LifecycleState>(kLifecycleStateName);
  if (!state) return;
  bool changed = false;
  bool have_items = false;
  {
    // The one place here that holds both locks, items first and locale second. Other code that
    // needs both must take them in the same order.
    auto items = state->tray_items.lock();
    auto loc = state->tray_locale.lock();
    // Compared and replaced under one hold. The new value is kept even without a tray, because
    // hold_or_pass reads it to choose between the page's question and the native one.
    changed = *loc != locale;
    *loc = locale;
    have_items = items->has_value();
  }
  bool autostart = autostart_on(app);
  if (!have_items) return;
  // No lock is held here: each change waits for the main thread.
  auto set_text = [&](std::string_view id, const std::string& text) {
    util::best_effort([&] { desktop.set_menu_item_text(id, text); });
  };
  // These four texts depend on the language alone, so they are sent only when it changed. The ones
  // below also depend on counts or on the pause switch and are sent on every refresh.
  if (changed) {
    set_text(TrayItems::open, labels.open);
    set_text(TrayItems::updates, labels.updates);
    set_text(TrayItems::autostart, labels.autostart);
    set_text(TrayItems::exit, labels.exit);
  }
  set_text(TrayItems::jobs, labels.jobs);
  set_text(TrayItems::plugins, labels.plugins);
  set_text(TrayItems::pause, labels.pause_or_resume);
  // Each change is tried on its own, so one that fails does not keep the others from being made.
  util::best_effort([&] { desktop.set_menu_item_checked(TrayItems::pause, paused); });
  util::best_effort([&] { desktop.set_menu_item_checked(TrayItems::autostart, autostart); });
}

void spawn_tray_refresh(command::Host& app) {
  // A task of the application: the application ends after it.
  app.spawn([&app](std::stop_token) { refresh_tray_menu(app); });
}

// Dispatches on the ids that build_tray gave the entries; an unknown id does nothing.
void on_tray_menu_event(command::Host& app, const std::string& id) {
  auto navigate = [&](std::string_view route) {
    // The window comes first, so that there is a page to receive the event that follows.
    recreate_main_window(app);
    util::best_effort(
        [&] { command::emit_page_event(app, command::events::kLifecycleNavigate, util::Json(std::string(route))); });
  };
  if (id == TrayItems::open) {
    recreate_main_window(app);
  } else if (id == TrayItems::jobs) {
    navigate("/jobs");
  } else if (id == TrayItems::plugins) {
    navigate("/dcc-setup");
  } else if (id == TrayItems::updates) {
    recreate_main_window(app);
    util::best_effort(
        [&] { command::emit_page_event(app, command::events::kLifecycleCheckUpdates, util::Json(nullptr)); });
  } else if (id == TrayItems::pause) {
    auto ctx = app_context(app);
    if (!ctx) return;
    // The new value comes from the switch, not from the menu's check mark. The refresh below then
    // brings mark and text in line with it.
    bool paused = !ctx->pause_switch.get();
    ctx->pause_switch.set(paused);
    log::info(kLogTarget, "transfers pause toggled from the tray", {log::flag("paused", paused)});
    util::best_effort([&] { command::emit_page_event(app, command::events::kLifecyclePaused, util::Json(paused)); });
    spawn_tray_refresh(app);
  } else if (id == TrayItems::autostart) {
    try {
      // The state is asked of the desktop at each click, so a change made elsewhere since the last
      // refresh is taken into account.
      if (autostart_on(app))
        app.desktop().autostart_disable();
      else
        app.desktop().autostart_enable();
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "autostart toggle failed", {log::display("error", e.what())});
    }
    // Also after a failure: the refresh sets the mark back to what the desktop reports.
    spawn_tray_refresh(app);
  } else if (id == TrayItems::exit) {
    // `quitting` is not set here, so this exit goes through on_exit_requested and is asked about
    // while transfers run.
    app.desktop().request_exit(0);
  } else if (id == "lifecycle.hide") {
    hide_main_window(app);
  }
}

void on_tray_icon_click(command::Host& app, const platform::TrayEvent& event) {
  // Only the release of the left button counts. Press and release are told apart by `state`, and
  // acting on both would open the window twice for one click.
  if (event.kind == platform::TrayEventKind::click && event.button == platform::MouseButton::left &&
      event.state == platform::ButtonState::up) {
    recreate_main_window(app);
  }
}

namespace {

state::AppSettings settings_or_defaults(const state::AppSettingsStore& settings) {
  try {
    return settings.load_app_settings();
  } catch (const std::exception&) {
    return state::default_app_settings();
  }
}

// The first launch turns start-at-log-on on, once: the marker keeps a later
// choice in Preferences.
void seed_autostart_once(platform::Desktop& desktop, const state::AppSettingsStore& settings) {
  // Enabling and marking are tried separately: the marker is written even if enabling failed, so a
  // refusal is not repeated at each start.
  try {
    desktop.autostart_enable();
    log::info(kLogTarget, "autostart enabled (first-run seed, launches --hidden)");
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "autostart seed failed — the Preferences toggle can retry",
              {log::display("error", e.what())});
  }
  try {
    settings.set_app_setting("autostart_seeded", "1");
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "could not persist the autostart seed marker",
              {log::display("error", util::error_chain_text(e))});
  }
}

// The tray icon with its menu; false when the desktop has none to give.
bool build_tray(platform::Desktop& desktop, const TrayLabels& labels, bool paused, bool autostart) {
  // Everything is inside the try, the icon's decoding included, so a bad image also ends in
  // running without a tray rather than in a failed start.
  try {
    platform::TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = "Plover Mantic";
    spec.menu_on_left_click = false;
    using K = platform::MenuEntryKind;
    auto item = [](std::string_view id, const std::string& text) {
      return platform::MenuEntry{K::item, std::string(id), text, false, true};
    };
    // Differs from `item` in the kind and in the fourth value, which is the check state.
    auto check = [](std::string_view id, const std::string& text, bool on) {
      return platform::MenuEntry{K::check_item, std::string(id), text, on, true};
    };
    platform::MenuEntry sep{K::separator, "", "", false, true};
    spec.menu = {item(TrayItems::open, labels.open),
                 sep,
                 item(TrayItems::jobs, labels.jobs),
                 item(TrayItems::plugins, labels.plugins),
                 sep,
                 check(TrayItems::pause, labels.pause_or_resume, paused),
                 item(TrayItems::updates, labels.updates),
                 check(TrayItems::autostart, labels.autostart, autostart),
                 sep,
                 item(TrayItems::exit, labels.exit)};
    auto png = config::decode_png_rgba(config::embedded_window_icon_png());
    spec.icon.width = static_cast<int>(png.width);
    spec.icon.height = static_cast<int>(png.height);
    spec.icon.pixels.assign(png.rgba.begin(), png.rgba.end());
    desktop.create_tray(spec);
    return true;
  } catch (const std::exception& e) {
    log::error(kLogTarget, "tray icon could not be built — running without a tray", {log::display("error", e.what())});
    return false;
  }
}

void show_main_window_unless_hidden(command::Host& app) {
  // Only an argument that is exactly "--hidden" counts, anywhere in the list.
  if (std::find(app.args().begin(), app.args().end(), "--hidden") != app.args().end()) {
    log::info(kLogTarget, "launched --hidden: window stays hidden (tray/menu-bar only)");
    hide_main_window(app);
  } else if (auto main = get_main_webview_window(app)) {
    util::best_effort([&] { app.desktop().show_window(*main); });
    util::best_effort([&] { app.desktop().focus_window(*main); });
  }
}

// The tray's refresh and the automatic plug-in management's interval: tasks
// of the application, which wake them when it ends and waits for them.
void spawn_periodic_tasks(command::Host& app, const dcc::AutoManageRequester& auto_manage) {
  // Each loop sleeps first, so its first run comes one full interval after set-up; a stop during
  // the sleep ends the loop.
  app.spawn([&app](std::stop_token stop) {
    while (util::sync::interruptible_sleep(kTrayRefreshEvery, stop)) refresh_tray_menu(app);
  });
  // The requester is copied into the task, because the reference passed to set-up need not live as
  // long as the task does.
  app.spawn([auto_manage](std::stop_token stop) {
    while (util::sync::interruptible_sleep(kAutoManageEvery, stop)) auto_manage(dcc::AutoManageTrigger::interval);
  });
}

}  // namespace

// Must run once the AppContext is registered and before anything looks up the LifecycleState. The
// order inside matters too: seed, read the states, build the tray, publish the state, show the
// window, start the timers.
void lifecycle_setup(command::Host& app, const dcc::AutoManageRequester& auto_manage) {
  auto ctx = app_context(app);
  if (!ctx) throw std::logic_error("lifecycle set-up before the AppContext was registered");
  state::AppSettings settings = settings_or_defaults(ctx->settings_store);
  if (!settings.autostart_seeded) seed_autostart_once(app.desktop(), ctx->settings_store);

  // Read after the seed, so the first menu already shows what the seed achieved.
  bool autostart = autostart_on(app);
  bool paused = ctx->pause_switch.get();
  std::optional<std::string> locale = i18n::resolve_locale(ctx->settings_store);
  // Built with both counts at 0, so start does not wait for the stores; the first refresh fills in
  // the real numbers.
  bool tray_built = build_tray(app.desktop(), tray_labels(locale, 0, 0, paused), paused, autostart);

  auto state = std::make_shared<LifecycleState>();
  // Filled only when the tray exists, since has_tray() and the refresh take an empty value to mean
  // that there is none.
  if (tray_built) *state->tray_items.lock() = TrayItems{};
  *state->tray_locale.lock() = locale;
  state->close_hides_flag.store(settings.close_hides);
  state->first_close_shown.store(settings.first_close_toast_shown);
  // Registered only after its fields are set, so code that finds it never sees the defaults in
  // place of the stored settings.
  app.state().manage(kLifecycleStateName, state);
  // The hook that ui_locale_set looks up and runs after storing a language; it refreshes at once
  // instead of waiting for the timer.
  app.state().manage(i18n::kLocaleChangedName,
                     std::make_shared<i18n::LocaleChanged>([](command::Host& h) { refresh_tray_menu(h); }));
  show_main_window_unless_hidden(app);
  spawn_periodic_tasks(app, auto_manage);
}

}  // namespace pmf::lifecycle
