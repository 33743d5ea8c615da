#pragma once
// A submission whose plug-in was told it is kept, and that then failed: the
// artist hears of it away from the plug-in too (the plug-in may be closed by
// then): a bell item for its account and, while desktop notifications are
// on, a notification, in the user's language, naming the scene.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/codes.hpp"
#include "notify/os_notifier.hpp"
#include "platform/clock.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "util/json.hpp"

namespace pmf::notify {

struct KeptFailure {
  std::string scene;                  // the scene's file name
  std::optional<command::Code> code;  // why
  util::Json params;                  // the code's values (null: none)
  std::int64_t account = 0;           // the account that submitted it
};

struct KeptFailureServices {
  state::BellStore bell_store;
  state::AppSettingsStore settings;
  std::shared_ptr<const OsNotifier> notifier;
  std::shared_ptr<const platform::Clock> clock;
  std::function<void()> bell_changed;  // "bell-changed" for the page
};

// The bell item (while the bell is on) and the notification (while they
// are on and the account is the one signed in). Runs on the calling
// thread; never throws, a failed step is logged.
void tell_kept_failure(const KeptFailureServices& services, const KeptFailure& failure) noexcept;

// The notification's words in `locale`: the bell item's text as its title,
// the scene and why as its body.
OsNotification kept_failure_notification(const KeptFailure& failure, const std::string& locale);

}  // namespace pmf::notify
