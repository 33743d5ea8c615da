#pragma once
// The in-memory status of submissions accepted with "respond-async", per
// submission id and posting account. Never pruned; empty at every start.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/wire_states.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

inline constexpr std::string_view kUnconfirmedSubmissionText =
    "the app could not confirm the outcome of this submission yet \xE2\x80\x94 check RENDER JOBS or the website "
    "before submitting it again";
// The answer when the account changed during a submission that sent
// nothing: no outcome of the other account is told, only that nothing went.
inline constexpr std::string_view kNotSentAccountChangedText =
    "nothing was sent to the render farm: the signed-in account changed before this submission was sent — sign in "
    "and submit it again";

struct BridgeJobStatus {
  JobState state = JobState::queued;
  std::optional<std::string> error;
  std::optional<std::string> message;
  double progress = 0.0;

  static BridgeJobStatus queued() { return {JobState::queued, std::nullopt, std::nullopt, 0.0}; }
  static BridgeJobStatus submitted(std::string message) {
    return {JobState::submitted, std::nullopt, std::move(message), 1.0};
  }
  static BridgeJobStatus failed(std::string error) { return {JobState::failed, std::move(error), std::nullopt, 0.0}; }
  // {"state","progress","error"?,"message"?} in that order.
  util::OrderedJson to_json() const;
};

struct OwnedJobStatus {
  BridgeJobStatus status;
  std::optional<std::string> owner;  // account key; none: posted signed out
  std::uint64_t seq = 0;
};

// What a caller sees of an entry recorded under another account: a settled
// state becomes "failed" with kUnconfirmedSubmissionText, any other keeps
// only its state and progress.
BridgeJobStatus submission_unconfirmed_body(const OwnedJobStatus& entry);

class BridgeJobRegistry {
 public:
  // Records the status for (id, owner): replaces that owner's element or
  // appends one; answers the record's sequence number. An `unknown` state
  // is refused (std::invalid_argument): the plug-in could not read it.
  std::uint64_t record_job_status(const std::string& id, const std::optional<std::string>& owner,
                                  BridgeJobStatus status);
  // The accepted mode's first step: "queued", unless that owner's element
  // is still in flight (then nothing changes). True when recorded.
  bool record_queued_unless_in_flight(const std::string& id, const std::optional<std::string>& owner);
  // What `caller` may see of the id: its own element in full, else the
  // latest element (greatest seq) through submission_unconfirmed_body.
  std::optional<BridgeJobStatus> find_job_status(const std::string& id, const std::optional<std::string>& caller) const;

 private:
  std::uint64_t record_locked(const std::string& id, const std::optional<std::string>& owner, BridgeJobStatus status);
  mutable std::mutex mu_;
  std::map<std::string, std::vector<OwnedJobStatus>> jobs_;
  std::uint64_t seq_ = 0;
};

}  // namespace pmf::bridge
