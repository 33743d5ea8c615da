#pragma once
// The sweep over unfinished submissions: at start-up and on the Resume
// button every in-flight row not known to be another account's is driven
// again under its sid, through the same entry a live post uses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "platform/clock.hpp"
#include "submission/entry.hpp"
#include "submission/inflight.hpp"

namespace pmf::submission {

class SubmissionRegistry;

// What the sweep asks of the pipeline: the ledger's owner, the signed-in
// profile and key, and the driver on the Resume road. The pipeline is one;
// tests script their own.
class ResumeDriver {
 public:
  virtual ~ResumeDriver() = default;
  // The transfer ledger's owner id of the signed-in account; none without a recorder.
  virtual std::optional<std::string> ledger_owner() = 0;
  virtual api::Profile fetch_profile() = 0;  // throws
  virtual std::optional<std::string> current_account_key() = 0;
  // drive_submission on the Resume road, for the sweep's profile owner.
  virtual SubmitResult drive_resume(const std::string& scene_name, const std::string& sid,
                                    const std::optional<std::string>& client_id,
                                    const std::optional<std::string>& account_key, const InflightOwner& owner,
                                    const DriveMode& mode) = 0;
};

struct SweepDeps {
  const state::RenderJobStore& store;
  SubmissionRegistry& registry;
  SubmitEntries& entries;
  ResumeDriver& driver;
  std::shared_ptr<const platform::Clock> clock;
};

// The rows driven to a success other than "already answered".
std::uint64_t resume_inflight(SweepDeps& deps, ResumeCause cause);

}  // namespace pmf::submission
