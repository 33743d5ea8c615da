/*
 * Reports one failure in two independent ways, a stored bell item and a desktop notification.
 * tell_kept_failure gives each its own try block, so a bell store that fails does not cost the
 * user the notification. The bell item keeps the text key and the error code with its values,
 * while the notification carries finished words in the user's locale.
 */
#include "notify/kept_failure.hpp"

#include "bell/hook.hpp"
#include "command/cmd_error.hpp"
#include "i18n/page_texts.hpp"
#include "i18n/ui_locale.hpp"
#include "log/log.hpp"
#include "notify/prefs.hpp"
#include "util/error.hpp"

namespace pmf::notify {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::notify::cmd";
constexpr std::string_view kTextKey = "plugin.bell.failed";

// Both members are optional: without a code and with null params the result is an empty object,
// and params that are not an object are left out.
util::Json item_params(const KeptFailure& f) {
  util::Json p = util::Json::object();
  if (f.code) p["code"] = command::code_string(*f.code);
  if (f.params.is_object()) p["params"] = f.params;
  return p;
}

void record_bell_item(const KeptFailureServices& s, const KeptFailure& f) {
  if (!bell::bell_enabled(s.settings)) return;
  // The item belongs to the account that submitted the job, whoever is signed in now.
  state::NewBellItem item{std::nullopt, "plugin", std::string(kTextKey), f.scene, item_params(f), s.clock->unix_now(),
                          std::nullopt, f.account};
  // The page is told only after an item was really inserted. The callback may be unset, and
  // calling an empty std::function would throw.
  if (!s.bell_store.insert_bell_item(item)) return;
  if (s.bell_changed) s.bell_changed();
}

void notify_desktop(const KeptFailureServices& s, const KeptFailure& f) {
  const auto gate = notify_settings_gate(s.settings);
  // A missing gate and a disabled one both mean silence.
  if (!gate || !gate->enabled || !gate->kinds.failed) return;
  // Only the signed-in account's news reaches the desktop.
  if (s.bell_store.owner() != std::optional<std::int64_t>(f.account)) return;
  s.notifier->send_os_notification(kept_failure_notification(f, i18n::user_locale(s.settings)));
}

}  // namespace

OsNotification kept_failure_notification(const KeptFailure& f, const std::string& locale) {
  OsNotification n;
  n.title = i18n::page_text(kTextKey, locale);
  // Stays empty without a code, and the body then ends in the fallback words, as in "shot.ma — "
  // followed by the "err.fallback" text.
  std::optional<std::string> why;
  if (f.code) why = i18n::error_words(command::code_text(*f.code), f.params, locale);
  n.body = f.scene + " \u2014 " + why.value_or(i18n::page_text("err.fallback", locale));
  n.kind = OsNotificationKind::failed;
  return n;
}

void tell_kept_failure(const KeptFailureServices& s, const KeptFailure& f) noexcept {
  try {
    record_bell_item(s, f);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "notify: the failed kept submission's bell item not written",
              {log::display("error", util::error_chain_text(e))});
  }
  try {
    notify_desktop(s, f);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "notify: the failed kept submission not notified",
              {log::display("error", util::error_chain_text(e))});
  }
}

}  // namespace pmf::notify
