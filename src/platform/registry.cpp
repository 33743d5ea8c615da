/*
 * Turns raw registry bytes into text and wraps a registry so that chosen calls fail. Faults are
 * kept as lists of folded paths and names, guarded by one mutex. Opening through the wrapper logs
 * the path, applies the open faults, then returns a key that asks the wrapper before each
 * enumeration or read.
 */
#include "platform/registry.hpp"

#include <stdexcept>

#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace pmf::platform {

std::optional<std::string> registry_value_text(std::uint32_t type, std::string_view data) {
  if (type != reg_type::sz && type != reg_type::expand_sz && type != reg_type::multi_sz) return std::nullopt;
  std::u16string units = util::utf16le_units(data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // The trailing NULs are gone by now, so only separators turn into line feeds: a, NUL, b, NUL,
  // NUL gives "a", a line feed and "b".
  if (type == reg_type::multi_sz)
    for (auto& u : units)
      if (u == u'\0') u = u'\n';
  return util::utf16_to_utf8_lossy(units);
}

// --- the fault wrapper ---

namespace {
// The hive is not part of the id, so a fault set for a path applies in both hives.
std::string key_id(std::string_view path) { return util::unicode_lower(path); }
}  // namespace

// Holds a plain reference to its registry, so the FaultyRegistry must outlive the keys opened
// through it. path_ is already folded.
class FaultyKey final : public RegistryKey {
 public:
  FaultyKey(const FaultyRegistry& owner, std::string path, std::unique_ptr<RegistryKey> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
  RegSubkey subkey_at(std::uint32_t index) override {
    if (owner_.subkey_fails(path_, index)) return RegSubkey{RegSubkey::Kind::error, {}};
    return inner_->subkey_at(index);
  }
  std::optional<RegValue> value(std::string_view name) override {
    if (owner_.value_fails(path_, name)) return std::nullopt;
    return inner_->value(name);
  }

 private:
  const FaultyRegistry& owner_;
  std::string path_;
  std::unique_ptr<RegistryKey> inner_;
};

void FaultyRegistry::fail_open(std::string_view path) {
  std::lock_guard l(mu_);
  fail_open_.push_back(key_id(path));
}

void FaultyRegistry::fail_subkey(std::string_view key_path, std::uint32_t index) {
  std::lock_guard l(mu_);
  fail_subkey_.emplace_back(key_id(key_path), index);
}

void FaultyRegistry::fail_value(std::string_view key_path, std::string_view value_name) {
  std::lock_guard l(mu_);
  fail_value_.emplace_back(key_id(key_path), key_id(value_name));
}

void FaultyRegistry::throw_on_open(bool on) {
  std::lock_guard l(mu_);
  throw_ = on;
}

std::vector<std::string> FaultyRegistry::opened() const {
  std::lock_guard l(mu_);
  return opened_;
}

bool FaultyRegistry::subkey_fails(const std::string& key, std::uint32_t index) const {
  std::lock_guard l(mu_);
  for (auto& [k, i] : fail_subkey_)
    if (k == key && i == index) return true;
  return false;
}

bool FaultyRegistry::value_fails(const std::string& key, std::string_view name) const {
  std::lock_guard l(mu_);
  // Only the name needs folding here, as key comes from a FaultyKey.
  const std::string n = key_id(name);
  for (auto& [k, v] : fail_value_)
    if (k == key && v == n) return true;
  return false;
}

std::unique_ptr<RegistryKey> FaultyRegistry::open(RegHive hive, std::string_view path) {
  const std::string id = key_id(path);
  {
    std::lock_guard l(mu_);
    // Logged first and as given, so opens that then throw or fail are listed too.
    opened_.emplace_back(path);
    if (throw_) throw std::logic_error("injected registry fault");
    for (auto& f : fail_open_)
      if (f == id) return nullptr;
  }
  auto inner = target_->open(hive, path);
  if (!inner) return nullptr;
  // The target is asked and the key built outside the lock, which subkey_fails and value_fails
  // take again on later calls.
  return std::make_unique<FaultyKey>(*this, id, std::move(inner));
}

}  // namespace pmf::platform
