#pragma once
// The OS notifier: hands a finished notification to the desktop's
// notification service. The notification driver is its one caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::platform {
class Desktop;
}

namespace pmf::notify {

enum class OsNotificationKind { failed, completed_batch };

// "Failed" or "CompletedBatch", as logs write the kind.
std::string_view os_notification_kind_name(OsNotificationKind kind) noexcept;

struct OsNotification {
  std::vector<std::int64_t> job_ids;  // not used by the desktop notifier
  std::string title;
  std::optional<std::string> body;
  OsNotificationKind kind = OsNotificationKind::failed;
};

class OsNotifier {
 public:
  explicit OsNotifier(platform::Desktop& desktop) : desktop_(&desktop) {}

  // Returns once the service has shown or refused the notification. A
  // refusal is logged once and not retried; the caller cannot tell it apart.
  void send_os_notification(const OsNotification& notification) const noexcept;

 private:
  platform::Desktop* desktop_;
};

}  // namespace pmf::notify
