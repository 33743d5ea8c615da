/*
 * Keeps the bell's account in the store's shared record and in the settings key bell_owner, and
 * clears the record, then the stored copy, at sign-out. Exceptions from reading or writing that
 * key end in a log line.
 */
#include "bell/owner.hpp"

#include <exception>
#include <string>

#include "state/bell_store.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace pmf::bell {

namespace {
constexpr std::string_view kTarget = "pmf_desktop_lib::bell";
}

std::optional<std::int64_t> signed_in_account_id(const BellStore& store) { return store.owner(); }

void read_bell_owner(const BellStore& store, const state::AppSettingsStore& settings) {
  // Cleared before any settings access, so neither a disabled flag nor a failed read below can
  // leave the account signed in.
  store.set_owner(std::nullopt);
  if (state::read_ui_v2_flag(settings) != std::optional<bool>(true)) return;
  std::optional<std::string> stored;
  try {
    stored = settings.get_app_setting("bell_owner");
  } catch (const std::exception& e) {
    log::warn(kTarget, "bell: owner unreadable (showing nothing)", {log::display("error", error_chain_text(e))});
    return;
  }
  // A copy that does not parse as an owner stays as it is, which spares a write.
  if (!stored || !state::parse_bell_owner(*stored)) return;
  store_bell_owner(std::nullopt, settings);
}

void store_bell_owner(std::optional<std::int64_t> owner, const state::AppSettingsStore& settings) {
  try {
    settings.set_app_setting("bell_owner", owner ? std::to_string(*owner) : std::string());
  } catch (const std::exception& e) {
    log::warn(kTarget, "bell: could not store the owner", {log::display("error", error_chain_text(e))});
  }
}

}  // namespace pmf::bell
