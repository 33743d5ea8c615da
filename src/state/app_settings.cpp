/*
 * Keeps preferences as text rows in a key/value table and converts them to and from the typed
 * AppSettings view. Loading starts from the defaults and lays each known row over them, so a
 * missing row needs no special handling. Writes go through set_app_setting, which also refreshes
 * the in-memory copies of two keys once the database has accepted the value. The free functions at
 * the end build on the store for the UI flag and the per-account last screen, and log their
 * database failures instead of passing them on.
 */
#include "state/app_settings.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "util/error.hpp"
#include "util/unicode_trim.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::state {

namespace {

constexpr std::size_t kMaxSpacesViewPairs = 200;

// Relies on key being unique in the table; "excluded" is the row that was offered, so a second
// write replaces the value in place.
constexpr std::string_view kUpsert =
    "INSERT INTO app_settings (key, value) VALUES (?, ?)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Lays one stored row over `s`. Unknown keys, such as last_screen_owner, are ignored, and a choice
// or spaces_view that does not parse leaves the field as it was. Booleans differ: unrecognised
// text sets false, even for a field whose default is true.
void apply_setting(AppSettings& s, const std::string& key, const std::string& value) {
  struct BoolField {
    const char* key;
    bool AppSettings::*field;
  };
  // Maps a key to its plain bool member, so a new flag of that kind needs just one line here.
  // spaces_tip_folded cannot join the table because its member is an optional bool, a different
  // pointer type.
  static const BoolField kBools[] = {
      {"close_hides", &AppSettings::close_hides},
      {"first_close_toast_shown", &AppSettings::first_close_toast_shown},
      {"autostart_seeded", &AppSettings::autostart_seeded},
      {"auto_manage_plugins", &AppSettings::auto_manage_plugins},
      {"auto_manage_intro_shown", &AppSettings::auto_manage_intro_shown},
      {"share_plugin_status", &AppSettings::share_plugin_status},
      {"notify_enabled", &AppSettings::notify_enabled},
      {"notify_asked", &AppSettings::notify_asked},
      {"upload_keep_local_path", &AppSettings::upload_keep_local_path},
  };
  for (const auto& b : kBools) {
    if (key == b.key) {
      s.*b.field = parse_setting_bool(value);
      return;
    }
  }
  if (key == "spaces_tip_folded") {
    s.spaces_tip_folded = parse_setting_bool(value);
  } else if (key == "ui_locale") {
    s.ui_locale = util::trim_unicode_ws(value);
  } else if (key == "last_screen") {
    s.last_screen = util::trim_unicode_ws(value);
  } else if (key == "notify_kinds") {
    s.notify_kinds = util::trim_unicode_ws(value);
  } else if (key == "ui_theme") {
    if (auto v = pick_setting_choice(value, "dark", "light", "system")) s.ui_theme = *v;
  } else if (key == "upload_overwrite") {
    if (auto v = pick_setting_choice(value, "overwrite", "keep", "ask")) s.upload_overwrite = *v;
  } else if (key == "spaces_view") {
    if (auto v = parse_spaces_view(value)) s.spaces_view = *v;
  }
}

}  // namespace

AppSettings default_app_settings() { return AppSettings{}; }

util::OrderedJson app_settings_json(const AppSettings& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["closeHides"] = s.close_hides;
  j["firstCloseToastShown"] = s.first_close_toast_shown;
  j["autostartSeeded"] = s.autostart_seeded;
  j["autoManagePlugins"] = s.auto_manage_plugins;
  j["autoManageIntroShown"] = s.auto_manage_intro_shown;
  j["sharePluginStatus"] = s.share_plugin_status;
  j["uiLocale"] = s.ui_locale;
  j["uiTheme"] = s.ui_theme;
  j["lastScreen"] = s.last_screen;
  j["notifyEnabled"] = s.notify_enabled;
  j["notifyAsked"] = s.notify_asked;
  j["notifyKinds"] = s.notify_kinds;
  j["uploadOverwrite"] = s.upload_overwrite;
  j["uploadKeepLocalPath"] = s.upload_keep_local_path;
  // Null means the user has no stored choice yet, which the page can tell apart from an explicit
  // false.
  j["spacesTipFolded"] = s.spaces_tip_folded ? util::OrderedJson(*s.spaces_tip_folded) : util::OrderedJson(nullptr);
  j["spacesView"] = s.spaces_view;
  return j;
}

std::string serialize_app_settings(const AppSettings& s) { return app_settings_json(s).dump(); }

bool parse_setting_bool(std::string_view value) {
  std::string t = util::trim_unicode_ws(value);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::optional<std::string> pick_setting_choice(std::string_view value, std::string_view a, std::string_view b,
                                               std::string_view c) {
  std::string t = util::trim_unicode_ws(value);
  if (t == a || t == b || t == c) return t;
  return std::nullopt;
}

std::optional<std::string> parse_spaces_view(std::string_view text) {
  std::string trimmed = util::trim_unicode_ws(text);
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // "none".
  util::Json v = util::Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  // The limit counts the pairs as given, before repeated folders are merged, and so also bounds
  // the work of the search for duplicates below.
  if (v.is_discarded() || !v.is_array() || v.size() > kMaxSpacesViewPairs) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& el : v) {
    if (!el.is_array() || el.size() != 2 || !el[0].is_string() || !el[1].is_string()) return std::nullopt;
    const auto& view = el[1].get_ref<const std::string&>();
    if (view != "list" && view != "grid") return std::nullopt;
    const auto& folder = el[0].get_ref<const std::string&>();
    // Dropping the earlier pair before appending moves a repeated folder to its last position:
    // [["a","list"],["b","grid"],["a","grid"]] becomes [["b","grid"],["a","grid"]].
    std::erase_if(pairs, [&](const auto& p) { return p.first == folder; });
    pairs.emplace_back(folder, view);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ",";
    // dump() adds the quotes and escapes, so a folder name containing a quote or backslash still
    // gives valid JSON.
    out += "[" + util::Json(pairs[i].first).dump() + "," + util::Json(pairs[i].second).dump() + "]";
  }
  out += "]";
  return out;
}

// The caches sit behind shared pointers, so copies of the store see the same flags, and const
// methods can update them.
AppSettingsStore::AppSettingsStore(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)),
      ui_v2_(std::make_shared<std::atomic<std::uint8_t>>(kUiV2Unknown)),
      mode_chosen_(std::make_shared<std::atomic<bool>>(false)) {}

AppSettingsStore AppSettingsStore::open(const std::string& db_path) {
  // Outside the try blocks on purpose of order: a pool that cannot be opened fails the whole call,
  // while the cache reads below may fail without harm.
  AppSettingsStore store(open_store_pool(db_path, Synchronous::full, 2));
  try {
    if (auto v = store.read_ui_v2_last()) store.ui_v2_->store(*v ? kUiV2On : kUiV2Off);
  } catch (const std::exception&) {
    // Unreadable: the cache stays "unknown" until the next write.
  }
  // A separate try, so that a failure to read the first flag does not keep the second from being
  // seeded.
  try {
    if (auto v = store.get_app_setting("auto_download_mode_chosen")) store.mode_chosen_->store(parse_setting_bool(*v));
  } catch (const std::exception&) {
    // Unreadable: the cache stays false until the next write.
  }
  return store;
}

AppSettings AppSettingsStore::load_app_settings() const {
  return util::with_context("select app_settings", [&] {
    return pool_->with([&](Connection& c) {
      AppSettings s = default_app_settings();
      auto q = c.query("SELECT key, value FROM app_settings");
      while (auto r = q.next()) apply_setting(s, r->text("key"), r->text("value"));
      return s;
    });
  });
}

// None means the key has no row; a failed query throws with the context text added, so callers can
// tell the two apart.
std::optional<std::string> AppSettingsStore::get_app_setting(std::string_view key) const {
  return util::with_context("select app_settings key", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::string> {
      auto q = c.query("SELECT value FROM app_settings WHERE key = ?", key);
      if (auto r = q.next()) return r->text("value");
      return std::nullopt;
    });
  });
}

std::optional<bool> AppSettingsStore::read_ui_v2_last() const {
  auto v = get_app_setting("ui_v2_last");
  if (!v) return std::nullopt;
  return parse_setting_bool(*v);
}

void AppSettingsStore::set_app_setting(std::string_view key, std::string_view value) const {
  util::with_context("upsert app_settings",
                     [&] { pool_->with([&](Connection& c) { c.execute(kUpsert, key, value); }); });
  // Reached only when the write succeeded, since a failure throws above; the caches therefore
  // never take a value the database refused. A new mirrored key needs a branch here and a seed in
  // open().
  if (key == "ui_v2_last") {
    ui_v2_->exchange(parse_setting_bool(value) ? kUiV2On : kUiV2Off);
  } else if (key == "auto_download_mode_chosen") {
    mode_chosen_->exchange(parse_setting_bool(value));
  }
}

void AppSettingsStore::store_setting_flag_blocking(std::string_view key) const { set_app_setting(key, "1"); }

// Absent and unreadable both give none, and callers that use value_or(false) then behave as if the
// new UI were off.
std::optional<bool> read_ui_v2_flag(const AppSettingsStore& store) {
  try {
    return store.read_ui_v2_last();
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::ui_flag", "ui_flag: could not read ui_v2_last (legacy tree)",
              {log::display("error", util::error_chain_text(e))});
    return std::nullopt;
  }
}

void AppSettingsStore::insert_app_setting_if_absent(std::string_view key, std::string_view value) const {
  pool_->with([&](Connection& c) {
    c.execute("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING", key, value);
  });
}

void remember_ui_v2_flag(const AppSettingsStore& store, bool ui_v2) {
  util::warn_on_failure("pmf_desktop_lib::ui_flag", "ui_flag: could not store ui_v2_last (keeping the previous value)",
                        [&] { store.set_app_setting("ui_v2_last", ui_v2 ? "1" : "0"); });
}

namespace {
constexpr std::string_view kLastScreenLogTarget = "pmf_desktop_lib::last_screen";
}

void forget_last_screen(const AppSettingsStore& store) {
  util::warn_on_failure(kLastScreenLogTarget, "last_screen: could not forget the stored screen",
                        [&] { store.set_app_setting("last_screen", ""); });
}

// With 7 stored as owner, a call for account 7 changes nothing, while a call for account 8, or for
// no account, forgets the screen. An owner that is absent or cannot be read counts as a different
// one.
void sync_last_screen_owner(const AppSettingsStore& store, std::optional<std::int64_t> user_id) {
  std::optional<std::string> current;
  if (user_id) current = std::to_string(*user_id);
  std::optional<std::string> stored;
  bool read = util::warn_on_failure(kLastScreenLogTarget, "last_screen: could not read the owner (forgetting)",
                                    [&] { stored = store.get_app_setting("last_screen_owner"); });
  // `read` is needed besides `stored`, because a failed read must lead to forgetting and not to a
  // match.
  if (read && current && stored && *stored == *current) return;
  // The screen is cleared before the new owner is recorded; if the program stops in between, the
  // new account is not yet named as owner of the old account's screen.
  forget_last_screen(store);
  util::warn_on_failure(kLastScreenLogTarget, "last_screen: could not store the owner",
                        [&] { store.set_app_setting("last_screen_owner", current.value_or("")); });
}

}  // namespace pmf::state
