#pragma once
// Structured logging: every event has a level, a target (the module path of
// the code that writes it, e.g. "pmf_desktop_lib::dcc::cmd"), a message and
// named fields. Cheap to include: no logging library behind it.
//
//   log::info("pmf_desktop_lib", "bridge listening",
//             {log::text("host", host), log::num("port", port)});
//
// Fields are written after the message as " name=value": text fields quoted
// and escaped, display fields as they are, numbers plainly. Field values are
// views unless built from a temporary std::string: build fields inside the
// call. Any thread may log; an event below the filter costs one atomic load
// and a target comparison, so guard expensive arguments with enabled().
//
// Secrets (tokens, signed URLs, authorization headers) are never logged: pass
// URLs through redact_url (log/redact.hpp).
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pmf::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

class Field {
 public:
  enum class Kind : std::uint8_t { text, display, int_, uint_, float_, boolean };

  Field(std::string_view name, Kind kind, std::string_view value) noexcept : name_(name), kind_(kind), view_(value) {}
  Field(std::string_view name, Kind kind, std::string&& value)
      : name_(name), kind_(kind), owned_(std::move(value)), owns_(true) {}
  Field(std::string_view name, std::int64_t v) noexcept : name_(name), kind_(Kind::int_), i_(v) {}
  Field(std::string_view name, std::uint64_t v) noexcept : name_(name), kind_(Kind::uint_), u_(v) {}
  Field(std::string_view name, double v) noexcept : name_(name), kind_(Kind::float_), f_(v) {}
  Field(std::string_view name, bool v) noexcept : name_(name), kind_(Kind::boolean), b_(v) {}

  std::string_view name() const noexcept { return name_; }
  Kind kind() const noexcept { return kind_; }
  std::string_view str() const noexcept { return owns_ ? std::string_view(owned_) : view_; }
  std::int64_t int_value() const noexcept { return i_; }
  std::uint64_t uint_value() const noexcept { return u_; }
  double float_value() const noexcept { return f_; }
  bool bool_value() const noexcept { return b_; }

 private:
  std::string_view name_;
  Kind kind_;
  std::string_view view_;
  std::string owned_;
  bool owns_ = false;
  union {
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    bool b_ = false;
  };
};

// Written quoted, with quotes, backslashes and control characters escaped.
inline Field text(std::string_view name, std::string_view v) noexcept { return {name, Field::Kind::text, v}; }
inline Field text(std::string_view name, const char* v) noexcept {
  return {name, Field::Kind::text, std::string_view(v)};
}
inline Field text(std::string_view name, std::string&& v) { return {name, Field::Kind::text, std::move(v)}; }

// Written as is (paths, addresses, error texts). Control characters are still
// escaped so that a value can never split or forge a line.
inline Field display(std::string_view name, std::string_view v) noexcept { return {name, Field::Kind::display, v}; }
inline Field display(std::string_view name, const char* v) noexcept {
  return {name, Field::Kind::display, std::string_view(v)};
}
inline Field display(std::string_view name, std::string&& v) { return {name, Field::Kind::display, std::move(v)}; }

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
Field num(std::string_view name, T v) noexcept {
  if constexpr (std::is_signed_v<T>) {
    return {name, static_cast<std::int64_t>(v)};
  } else {
    return {name, static_cast<std::uint64_t>(v)};
  }
}
inline Field num(std::string_view name, double v) noexcept { return {name, v}; }
inline Field flag(std::string_view name, bool v) noexcept { return {name, v}; }

namespace detail {
// The most verbose level any installed directive lets through (5 = nothing,
// which is also the state before the pipeline is installed).
extern std::atomic<int> g_min_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<int>(level) >= detail::g_min_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  if (enabled(level, target)) detail::write(level, target, message, fields);
}

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::error, target, message, fields);
}

}  // namespace pmf::log
