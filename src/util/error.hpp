#pragma once
// General failure inside the core: a text plus a chain of causes, carried as
// nested exceptions. Outcomes that are not failures are values, not throws.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pmf::util {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string text) : std::runtime_error(std::move(text)) {}
};

// Rethrows the exception in flight wrapped under `context` (call inside catch).
[[noreturn]] inline void rethrow_with_context(std::string context) {
  std::throw_with_nested(Error(std::move(context)));
}

// Runs f; any failure leaves it wrapped under `context`.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    rethrow_with_context(std::string(context));
  }
}

// The first failure of type T in the chain, outermost first; null when none.
// Points into `e`'s chain: valid while `e` lives.
template <class T>
const T* find_in_chain(const std::exception& e) noexcept {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return find_in_chain<T>(inner);
  } catch (...) {
    // A cause that is no std::exception ends the chain.
  }
  return nullptr;
}

// "outer: cause: inner cause" for any exception, walking nested causes.
std::string error_chain_text(const std::exception& e);
std::string error_chain_text(std::exception_ptr p);

}  // namespace pmf::util
