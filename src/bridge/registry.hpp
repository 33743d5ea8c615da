#pragma once
// The in-memory status of submissions accepted with "respond-async", per
// submission id and posting account. Never pruned; empty at every start.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/submitter.hpp"
#include "bridge/wire_states.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

struct BridgeJobStatus {
  JobState state = JobState::queued;
  std::optional<std::string> error;
  std::optional<std::string> message;
  double progress = 0.0;
  // Why it failed or waits, and the render job it became, beside the words
  // (for the plug-in's logic).
  std::optional<command::Code> code = std::nullopt;
  std::optional<std::int64_t> job_id = std::nullopt;

  static BridgeJobStatus queued() { return {JobState::queued, std::nullopt, std::nullopt, 0.0}; }
  static BridgeJobStatus kept(std::string message, std::optional<command::Code> code) {
    return {JobState::kept, std::nullopt, std::move(message), 0.0, code};
  }
  static BridgeJobStatus submitted(std::string message, std::optional<std::int64_t> job_id = std::nullopt) {
    return {JobState::submitted, std::nullopt, std::move(message), 1.0, std::nullopt, job_id};
  }
  static BridgeJobStatus failed(std::string error, std::optional<command::Code> code = std::nullopt) {
    return {JobState::failed, std::move(error), std::nullopt, 0.0, code};
  }
  static BridgeJobStatus cancelled(std::string message, std::optional<command::Code> code) {
    return {JobState::cancelled, std::nullopt, std::move(message), 0.0, code};
  }
  // {"state","progress","error"?,"message"?,"code"?,"job_id"?} in that order.
  util::OrderedJson to_json() const;
};

struct OwnedJobStatus {
  BridgeJobStatus status;
  std::optional<std::string> owner;  // account key; none: posted signed out
  std::uint64_t seq = 0;
};

// The words a caller outside an entry's account is told: that the outcome
// is not known (kUnconfirmedCode's), or that it is kept for its account's
// next sign-in (kKeptForSignInCode's).
struct OutsideWords {
  std::string unconfirmed;
  std::string kept;
};

// What a caller sees of an entry recorded under another account: a settled
// state becomes "failed" with the unconfirmed words, a kept one says what it
// waits for, any other keeps only its state and progress.
BridgeJobStatus submission_unconfirmed_body(const OwnedJobStatus& entry, const OutsideWords& words);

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
  // Records the status unless that owner's element has settled meanwhile (a
  // kept answer must not overwrite the end it already reached). True when
  // recorded.
  bool record_unless_settled(const std::string& id, const std::optional<std::string>& owner, BridgeJobStatus status);
  // The submission's own news, from the application: each element of the id
  // posted by `user` (none: posted signed out) that is not settled takes the
  // status. A kept status that finds no element records one under the
  // user's account key, so that a plug-in that was told its job is kept can
  // follow it also after a restart. Answers the elements changed.
  std::size_t follow_submission(const std::string& id, std::optional<std::int64_t> user, const BridgeJobStatus& status);
  // What `caller` may see of the id: its own element in full, else the
  // latest element (greatest seq) through submission_unconfirmed_body.
  std::optional<BridgeJobStatus> find_job_status(const std::string& id, const std::optional<std::string>& caller,
                                                 const OutsideWords& words) const;

 private:
  std::uint64_t record_locked(const std::string& id, const std::optional<std::string>& owner, BridgeJobStatus status);
  mutable std::mutex mu_;
  std::map<std::string, std::vector<OwnedJobStatus>> jobs_;
  std::uint64_t seq_ = 0;
};

}  // namespace pmf::bridge
