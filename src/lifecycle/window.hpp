#pragma once
// The main window's close (hide to the tray, or ask while work is in
// flight), its recreation from the configuration after a real close, and the
// hand-over of a second launch.
#include <optional>
#include <string>
#include <vector>

namespace pmf::platform {
struct WindowEvent;
struct WindowConfig;
}  // namespace pmf::platform
namespace pmf::command {
class Host;
}

namespace pmf::lifecycle {

inline constexpr std::string_view kMainWindow = "main";

// The main window's configuration as the application configuration gives it.
platform::WindowConfig main_window_config();

// The label "main" when that window exists, else none.
std::optional<std::string> get_main_webview_window(command::Host& app);

// Shows, unminimizes and focuses the main window, rebuilding it first when
// it is gone. Main thread.
void recreate_main_window(command::Host& app);
// Hides the main window; a missing window or a failure is ignored.
void hide_main_window(command::Host& app);

std::string first_close_notice_text(const std::optional<std::string>& locale);

void on_window_event(command::Host& app, platform::WindowEvent& event);
void on_second_instance(command::Host& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pmf::lifecycle
