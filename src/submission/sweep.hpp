#pragma once
// The sweep over unfinished submissions: at start-up and on the Resume
// button every in-flight row not known to be another account's is driven
// again under its sid, through the same entry a live post uses.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "platform/clock.hpp"
#include "submission/entry.hpp"
#include "submission/inflight.hpp"

namespace pmf::submission {

class SubmissionRegistry;

struct SweepDeps {
  const state::RenderJobStore& store;
  SubmissionRegistry& registry;
  SubmitEntries& entries;
  std::function<std::optional<std::string>()> ledger_owner;  // none without a recorder
  std::function<api::Profile()> fetch_profile;               // throws
  std::function<std::optional<std::string>()> current_account_key;
  // The driver on the Resume road (scene, sid, client id, account key, owner, mode).
  std::function<SubmitResult(const std::string&, const std::string&, const std::optional<std::string>&,
                             const std::optional<std::string>&, const InflightOwner&, const DriveMode&)>
      drive;
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
};

// The rows driven to a success other than "already answered".
std::uint64_t resume_inflight(SweepDeps& deps, bool manual);

}  // namespace pmf::submission
