#pragma once
// The tray: its set-up with the rest of the lifecycle (start-at-log-on seed,
// hidden start, periodic tasks), the texts of its menu, what each item does
// and the refresh that keeps texts, check marks and the window badge current.
#include <cstdint>
#include <optional>
#include <string>

namespace pmf::platform {
struct TrayEvent;
}
namespace pmf::command {
class Host;
}
namespace pmf::dcc {
struct AutoManageRequester;
}

namespace pmf::lifecycle {

inline constexpr std::string_view kTrayId = "pmf-main-tray";

struct TrayLabels {
  std::string open, jobs, plugins, pause_or_resume, updates, autostart, exit;
  bool operator==(const TrayLabels&) const = default;
};

TrayLabels tray_labels(const std::optional<std::string>& locale, std::uint64_t rendering, std::uint64_t attention,
                       bool paused);

// Main thread, once; always succeeds (failures are logged). The six-hourly
// task asks `auto_manage` for an interval run.
void lifecycle_setup(command::Host& app, const dcc::AutoManageRequester& auto_manage);

// Off the main thread (it waits for the menu changes the main thread makes);
// one refresh at a time.
void refresh_tray_menu(command::Host& app);
// Hands a refresh to the runtime and returns at once.
void spawn_tray_refresh(command::Host& app);

// Main thread.
void on_tray_menu_event(command::Host& app, const std::string& item_id);
void on_tray_icon_click(command::Host& app, const platform::TrayEvent& event);

}  // namespace pmf::lifecycle
