#include "state/bell_store.hpp"

#include <array>
#include <charconv>

#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::state {

namespace {
constexpr std::array<std::string_view, 1> kAlters = {"ALTER TABLE bell_items ADD COLUMN owner INTEGER"};
}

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

void BellStore::restore_owner() const {
  std::optional<std::int64_t> owner;
  try {
    owner = pool_->with([](state::Connection& c) -> std::optional<std::int64_t> {
      auto q = c.query("SELECT value FROM app_settings WHERE key = ?", "bell_owner");
      if (auto r = q.next()) return parse_bell_owner(r->text("value"));
      return std::nullopt;
    });
  } catch (const std::exception&) {
  }
  set_owner(owner);
}

}  // namespace pmf::state
