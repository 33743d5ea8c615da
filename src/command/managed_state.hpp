#pragma once
// The application's registry of shared objects, keyed by a type name
// ("AppContext", "LifecycleState", ...). A name is registered once: a second
// registration keeps the first value and drops the new one. Commands declare
// the names they take (command_table.cpp); handlers and tasks look values up
// and cope with their absence.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pmf::command {

class ManagedState {
 public:
  // False when the name was already registered (the new value is dropped).
  template <class T>
  bool manage(std::string_view type_name, std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::string(type_name), std::move(value)).second;
  }

  // The value registered under the name, or null when none is (or it was
  // registered with another type).
  template <class T>
  std::shared_ptr<T> get(std::string_view type_name) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(type_name);
    if (it == values_.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }

  bool has(std::string_view type_name) const {
    std::lock_guard lock(mu_);
    return values_.find(type_name) != values_.end();
  }

  // Untyped value for command-argument decoding.
  std::any get_any(std::string_view type_name) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(type_name);
    return it == values_.end() ? std::any{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace pmf::command
