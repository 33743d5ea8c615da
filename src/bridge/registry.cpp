/*
 * Keeps one status per submission id and posting account, as a list of entries under each id, with
 * one mutex held through each lookup and write. Every write takes the next number of a shared
 * counter, which orders the entries by their last change. Lookups give callers their own entry in
 * full, and others a reduced view of the newest one.
 */
#include "bridge/registry.hpp"

#include <stdexcept>

#include "api/client.hpp"

namespace pmf::bridge {

util::OrderedJson BridgeJobStatus::to_json() const {
  util::OrderedJson j;
  j["state"] = job_state_text(state);
  j["progress"] = progress;
  if (error) j["error"] = *error;
  if (message) j["message"] = *message;
  if (code) j["code"] = command::code_text(*code);
  if (job_id) j["job_id"] = *job_id;
  return j;
}

BridgeJobStatus submission_unconfirmed_body(const OwnedJobStatus& entry, const OutsideWords& words) {
  if (is_settled_state(entry.status.state)) return BridgeJobStatus::failed(words.unconfirmed, kUnconfirmedCode);
  // Whatever it waited for under its account, it now waits for that account.
  if (entry.status.state == JobState::kept) return BridgeJobStatus::kept(words.kept, kKeptForSignInCode);
  return BridgeJobStatus{entry.status.state, std::nullopt, std::nullopt, entry.status.progress};
}

// The caller must hold mu_, which is not recursive. Replacing an element also renews its number:
// with A at 1 and B at 2, recording A again gives A 3 and makes it the latest.
std::uint64_t BridgeJobRegistry::record_locked(const std::string& id, const std::optional<std::string>& owner,
                                               BridgeJobStatus status) {
  std::uint64_t seq = ++seq_;
  auto& list = jobs_[id];
  for (auto& e : list) {
    if (e.owner == owner) {
      e.status = std::move(status);
      e.seq = seq;
      return seq;
    }
  }
  list.push_back(OwnedJobStatus{std::move(status), owner, seq});
  return seq;
}

std::uint64_t BridgeJobRegistry::record_job_status(const std::string& id, const std::optional<std::string>& owner,
                                                   BridgeJobStatus status) {
  if (status.state == JobState::unknown) throw std::invalid_argument("a bridge job status needs a known state");
  std::lock_guard l(mu_);
  return record_locked(id, owner, std::move(status));
}

// Check and write share one lock, so of two simultaneous posts by one owner only one gets true. A
// settled element does not block; it is overwritten with "queued".
bool BridgeJobRegistry::record_queued_unless_in_flight(const std::string& id, const std::optional<std::string>& owner) {
  std::lock_guard l(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    for (const auto& e : it->second)
      if (e.owner == owner && !is_settled_state(e.status.state)) return false;
  }
  record_locked(id, owner, BridgeJobStatus::queued());
  return true;
}

bool BridgeJobRegistry::record_unless_settled(const std::string& id, const std::optional<std::string>& owner,
                                              BridgeJobStatus status) {
  if (status.state == JobState::unknown) throw std::invalid_argument("a bridge job status needs a known state");
  std::lock_guard l(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    for (const auto& e : it->second)
      if (e.owner == owner && is_settled_state(e.status.state)) return false;
  }
  record_locked(id, owner, std::move(status));
  return true;
}

std::size_t BridgeJobRegistry::follow_submission(const std::string& id, std::optional<std::int64_t> user,
                                                 const BridgeJobStatus& status) {
  if (status.state == JobState::unknown) throw std::invalid_argument("a bridge job status needs a known state");
  std::lock_guard l(mu_);
  auto& list = jobs_[id];
  std::size_t changed = 0;
  bool posted = false;
  for (auto& e : list) {
    const auto posted_by = e.owner ? api::parse_sub_user_id(*e.owner) : std::nullopt;
    // An owner key that yields no user id would compare equal to an absent `user`; the second test
    // keeps it from passing for a signed-out post.
    if (posted_by != user || (e.owner && !posted_by)) continue;
    // Set before the settled check, so a job that has already ended still counts as posted and a
    // late kept status adds no second element.
    posted = true;
    if (is_settled_state(e.status.state)) continue;
    e.status = status;
    e.seq = ++seq_;
    ++changed;
  }
  if (!posted && user && status.state == JobState::kept) {
    list.push_back(OwnedJobStatus{status, "sub:" + std::to_string(*user), ++seq_});
    ++changed;
  }
  // Looking up with [] created an empty list for a new id; it goes again if nothing was recorded.
  if (list.empty()) jobs_.erase(id);
  return changed;
}

std::optional<BridgeJobStatus> BridgeJobRegistry::find_job_status(const std::string& id,
                                                                  const std::optional<std::string>& caller,
                                                                  const OutsideWords& words) const {
  std::lock_guard l(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.empty()) return std::nullopt;
  const OwnedJobStatus* latest = nullptr;
  for (const auto& e : it->second) {
    if (e.owner == caller) return e.status;
    if (!latest || e.seq >= latest->seq) latest = &e;
  }
  return submission_unconfirmed_body(*latest, words);
}

}  // namespace pmf::bridge
