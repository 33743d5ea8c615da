/*
 * Sorts job states into the classes the listeners act on, the default branch sending unlisted
 * states to other.
 */
#include "bell/job_event.hpp"

namespace pmf::bell {

JobEventClass classify_job_event(state::JobState s) {
  switch (s) {
    case state::JobState::failed:
      return JobEventClass::failed;
    case state::JobState::completed:
      return JobEventClass::completed;
    case state::JobState::deleted:
      return JobEventClass::deleted;
    default:
      return JobEventClass::other;
  }
}

}  // namespace pmf::bell
