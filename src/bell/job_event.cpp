#include "bell/job_event.hpp"

#include <array>
#include <string>
#include <utility>

#include "util/unicode_trim.hpp"

namespace pmf::bell {

JobEventClass classify_job_event(std::string_view status) {
  static constexpr std::array<std::pair<std::string_view, JobEventClass>, 6> kTable = {{
      {"JobFailed", JobEventClass::failed},
      {"JobCompletedNoOutput", JobEventClass::failed},
      {"JobCompleted", JobEventClass::completed},
      {"Completed", JobEventClass::completed},
      {"JobRenderFinished", JobEventClass::completed},
      {"UserDeleted", JobEventClass::deleted},
  }};
  const std::string trimmed = util::trim_unicode_ws(status);
  for (const auto& [text, cls] : kTable)
    if (trimmed == text) return cls;
  return JobEventClass::other;
}

}  // namespace pmf::bell
