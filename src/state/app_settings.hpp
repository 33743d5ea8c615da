#pragma once
// Preferences and small persistent markers in the key/value table
// app_settings, the typed AppSettings view (absent key = default), and two
// in-memory flags mirrored from their keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace pmf::state {

class Pool;

struct AppSettings {
  bool close_hides = true;
  bool first_close_toast_shown = false;
  bool autostart_seeded = false;
  bool auto_manage_plugins = true;
  bool auto_manage_intro_shown = false;
  bool share_plugin_status = true;
  std::string ui_locale;
  std::string ui_theme = "dark";
  std::string last_screen;
  bool notify_enabled = false;
  bool notify_asked = false;
  std::string notify_kinds = "failed,completed,marda";
  std::string upload_overwrite = "overwrite";
  bool upload_keep_local_path = true;
  std::optional<bool> spaces_tip_folded;
  std::string spaces_view = "[]";
  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();
// The 16 members in declared order, camelCase; spacesView as a string.
util::OrderedJson app_settings_json(const AppSettings& s);
// Compact text of app_settings_json.
std::string serialize_app_settings(const AppSettings& s);

// Trimmed (Unicode white space) text is exactly "1", "on", "yes" or "true".
bool parse_setting_bool(std::string_view value);
// The trimmed text when it equals one of the three words exactly.
std::optional<std::string> pick_setting_choice(std::string_view value, std::string_view a, std::string_view b,
                                               std::string_view c);
// A JSON list of at most 200 [folder, "list"|"grid"] pairs, normalised:
// last mention of a folder wins at its position, compact form.
std::optional<std::string> parse_spaces_view(std::string_view text);

// ui_v2 cache values.
inline constexpr std::uint8_t kUiV2Unknown = 0;
inline constexpr std::uint8_t kUiV2Off = 1;
inline constexpr std::uint8_t kUiV2On = 2;

class AppSettingsStore {
 public:
  // Opens its pool (FULL, 2), applies the schema and seeds the two caches
  // (read failures leave them at 0 / false).
  static AppSettingsStore open(const std::string& db_path);
  explicit AppSettingsStore(std::shared_ptr<Pool> pool);

  Pool& pool() const { return *pool_; }
  std::atomic<std::uint8_t>& ui_v2_cached() const { return *ui_v2_; }
  std::atomic<bool>& mode_chosen_cached() const { return *mode_chosen_; }

  AppSettings load_app_settings() const;
  // The stored value exactly as stored (not trimmed); none when absent.
  std::optional<std::string> get_app_setting(std::string_view key) const;
  std::optional<bool> read_ui_v2_last() const;
  void set_app_setting(std::string_view key, std::string_view value) const;
  // Writes "1" on the calling thread (for threads outside the runtime).
  void store_setting_flag_blocking(std::string_view key) const;
  // Inserts the row unless the key has one (the first writer's value stays).
  void insert_app_setting_if_absent(std::string_view key, std::string_view value) const;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<std::atomic<std::uint8_t>> ui_v2_;
  std::shared_ptr<std::atomic<bool>> mode_chosen_;
};

// The UI-version flag from the row ui_v2_last: none when absent or
// unreadable (logged).
std::optional<bool> read_ui_v2_flag(const AppSettingsStore& store);
// Stores a profile's flag as ui_v2_last ("1" / "0"); a failed write is
// logged and the previous value stays.
void remember_ui_v2_flag(const AppSettingsStore& store, bool ui_v2);

// The screen the page last showed is kept per account: last_screen and its
// owner last_screen_owner. Neither fails to its caller (failures are logged).
void forget_last_screen(const AppSettingsStore& store);
// Forgets the screen unless it was stored under this account, then records
// the account (the empty text without one) as its owner.
void sync_last_screen_owner(const AppSettingsStore& store, std::optional<std::int64_t> user_id);

inline AppSettingsStore open_settings_store(const std::string& db_path) { return AppSettingsStore::open(db_path); }

}  // namespace pmf::state
