#pragma once
// Notification texts: the compiled-in catalogue (i18n/notify.json, keys
// "job_failed" and "completed_batch" in the ten UI locales), the locale of
// a notification, and the fill step with its small plural form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/catalogue.hpp"

namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::notify {

struct NotifyTextParam {
  std::string_view name;  // "job" or "n"
  std::int64_t value = 0;
};

// The key's text in `locale`, else in en-US, else the key itself, filled.
// The first call parses the catalogue (a broken one stops the process).
std::string notify_text(std::string_view locale, std::string_view key, NotifyTextParam param);

// The fill step alone. "{n, plural, one {..} other {..}}" picks the one form
// for a count of exactly 1 (the count is the value only when the parameter
// is named "n", else 0) and puts the count where "#" stands; any other text
// has each "{name}" replaced by the value.
std::string fill_notify_text(std::string_view text, NotifyTextParam param);

// A failed job's title as the bell and every list name the job: "<scene>
// (job N) failed", or "Job N failed" while its scene is not known.
std::string failed_job_title(std::int64_t job, const std::optional<std::string>& scene, std::string_view locale);
// The farm's reason for a failure as the bell words it: a code by its text
// (one without a text as the farm's stop), a sentence as the farm wrote it.
std::string failure_reason_words(std::string_view reason, std::string_view locale);

// "en-US" unless the version-2 interface flag reads true; then the stored
// ui_locale when it is one of the ten, else the machine's language.
std::string notify_text_locale(const state::AppSettingsStore& settings, const i18n::MachineLocaleProvider& os_locale);

}  // namespace pmf::notify
