#include "state/bell_store.hpp"

#include <array>
#include <charconv>

#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "util/unicode_trim.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::state {

namespace {
constexpr std::string_view kTarget = "pmf_desktop_lib::bell";
constexpr std::array<std::string_view, 1> kAlters = {"ALTER TABLE bell_items ADD COLUMN owner INTEGER"};
}  // namespace

std::optional<std::int64_t> parse_bell_owner(std::string_view text) {
  std::string t = trim_unicode_ws(text);
  std::string_view s = t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

BellStore::BellStore(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), owner_(std::make_shared<Owner>()) {}

BellStore BellStore::open(const std::string& db_path) {
  auto pool = state::open_store_pool(db_path, state::Synchronous::normal, 2);
  state::run_guarded_alters(*pool, kAlters, state::fatal_alter("bell migration failed"));
  return BellStore(std::move(pool));
}

std::optional<std::int64_t> BellStore::owner() const {
  std::lock_guard lock(owner_->mu);
  return owner_->id;
}

void BellStore::set_owner(std::optional<std::int64_t> owner) const {
  std::lock_guard lock(owner_->mu);
  owner_->id = owner;
}

void BellStore::restore_owner(const AppSettingsStore& settings) const {
  std::optional<std::int64_t> owner;
  try {
    if (auto v = settings.get_app_setting("bell_owner")) owner = parse_bell_owner(*v);
  } catch (const std::exception&) {
    // An unreadable owner shows nobody's items, which is what "none" means.
  }
  set_owner(owner);
}

std::int64_t BellStore::delete_other_owners_items(std::optional<std::int64_t> owner) const {
  return pool_->with([&](Connection& c) {
    return with_context("delete other owners' bell_items", [&] {
      if (owner) return c.execute("DELETE FROM bell_items WHERE owner IS NULL OR owner != ?", *owner);
      return c.execute("DELETE FROM bell_items");
    });
  });
}

void store_bell_owner(const AppSettingsStore& settings, std::optional<std::int64_t> id) {
  warn_on_failure(kTarget, "bell: could not store the owner",
                  [&] { settings.set_app_setting("bell_owner", id ? std::to_string(*id) : std::string()); });
}

void read_bell_owner(const BellStore& bell, const AppSettingsStore& settings) {
  bell.set_owner(std::nullopt);
  if (!read_ui_v2_flag(settings).value_or(false)) return;
  warn_on_failure(kTarget, "bell: owner unreadable (showing nothing)", [&] {
    auto v = settings.get_app_setting("bell_owner");
    if (v && parse_bell_owner(*v)) store_bell_owner(settings, std::nullopt);
  });
}

void forget_other_bell_owners(const BellStore& bell, const AppSettingsStore& settings,
                              std::optional<std::int64_t> account_id) {
  std::optional<std::int64_t> id = (account_id && *account_id > 0) ? account_id : std::nullopt;
  bell.set_owner(id);
  // The flag as stored now: the profile's, or the previous one when storing it failed.
  if (!read_ui_v2_flag(settings).value_or(false)) return;
  warn_on_failure(kTarget, "bell: could not forget other owners", [&] {
    std::int64_t rows = bell.delete_other_owners_items(id);
    if (rows > 0) log::info(kTarget, "bell: another account's items forgotten", {log::num("rows", static_cast<double>(rows))});
  });
  store_bell_owner(settings, id);
}

}  // namespace pmf::state
