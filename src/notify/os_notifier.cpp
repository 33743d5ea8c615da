/*
 * Passes a notification's title and body to the desktop and turns a thrown refusal into a warning
 * in the log.
 */
#include "notify/os_notifier.hpp"

#include <exception>

#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "util/error.hpp"

namespace pmf::notify {

namespace {
constexpr std::string_view kLogTarget = "pmf_desktop_lib::notify::cmd";
}

std::string_view os_notification_kind_name(OsNotificationKind kind) noexcept {
  // Everything but failed reads as "CompletedBatch", so a new kind needs its own case here.
  return kind == OsNotificationKind::failed ? "Failed" : "CompletedBatch";
}

void OsNotifier::send_os_notification(const OsNotification& n) const noexcept {
  try {
    desktop_->show_notification(platform::Notification{n.title, n.body});
  } catch (const std::exception& e) {
    log::warn(
        kLogTarget, "notify: the OS refused the notification",
        {log::display("error", util::error_chain_text(e)), log::display("kind", os_notification_kind_name(n.kind))});
  } catch (...) {
    // Needed because the function is noexcept: an exception not derived from std::exception would
    // otherwise end the process.
    log::warn(kLogTarget, "notify: the OS refused the notification",
              {log::display("error", "unknown failure"), log::display("kind", os_notification_kind_name(n.kind))});
  }
}

}  // namespace pmf::notify
