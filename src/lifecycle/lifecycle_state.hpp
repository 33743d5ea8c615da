#pragma once
// The one lifecycle record of the process, registered as managed state
// "LifecycleState" by the lifecycle set-up. Tray handles and the tray's
// locale each sit behind their own short lock; counters and flags are
// atomics, so the exit and close paths never wait for a tray refresh.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/locked.hpp"

namespace pmf::lifecycle {

inline constexpr std::string_view kLifecycleStateName = "LifecycleState";

// The tray menu's item ids; present only when the tray was built.
struct TrayItems {
  static constexpr std::string_view open = "lifecycle.open";
  static constexpr std::string_view jobs = "lifecycle.jobs";
  static constexpr std::string_view plugins = "lifecycle.plugins";
  static constexpr std::string_view pause = "lifecycle.pause";
  static constexpr std::string_view updates = "lifecycle.updates";
  static constexpr std::string_view autostart = "lifecycle.autostart";
  static constexpr std::string_view exit = "lifecycle.exit";
};

struct LifecycleState {
  util::Locked<std::optional<TrayItems>> tray_items;
  util::Locked<std::optional<std::string>> tray_locale;
  std::atomic<std::uint64_t> ask_seq{0};
  std::atomic<std::uint64_t> acked_seq{0};
  std::atomic<bool> close_hides_flag{true};
  std::atomic<bool> first_close_shown{false};
  std::atomic<bool> quitting{false};
  // A native quit dialog is on screen; a second one is not opened.
  std::atomic<bool> quit_dialog_open{false};
  // Run on the main thread, in the order added, once an exit goes ahead
  // (the calls still waiting on the process are answered before it ends).
  util::Locked<std::vector<std::function<void()>>> before_exit;

  bool has_tray() { return tray_items.lock()->has_value(); }
  std::optional<std::string> locale() { return *tray_locale.lock(); }
};

}  // namespace pmf::lifecycle
