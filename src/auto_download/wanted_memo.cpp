#include "auto_download/wanted_memo.hpp"

#include <utility>

namespace pmf::auto_download {

namespace {
// Answers kept at most; past it the answered ones go (a long session sees
// many jobs, and any of them is read again at its next event).
constexpr std::size_t kKeptAnswers = 4096;
}  // namespace

bool WantedMemo::queue_locked(std::int64_t job) {
  to_decide_.push_back(job);
  if (deciding_) return false;
  deciding_ = true;
  return true;
}

WantedMemo::Verdict WantedMemo::admit(std::int64_t job, const ChoicesVersion& now, const HookCall& call) {
  std::lock_guard lk(mu_);
  if (jobs_.size() >= kKeptAnswers) std::erase_if(jobs_, [](const auto& kv) { return !kv.second.deciding; });
  auto [it, fresh] = jobs_.try_emplace(job);
  Entry& e = it->second;
  if (!fresh && !e.deciding && e.version == now) return e.wanted ? Verdict::wanted : Verdict::declined;
  const bool queue = fresh || !e.deciding;
  e.deciding = true;
  e.version = now;
  e.waiting.push_back(call);
  if (!queue) return Verdict::waits;
  return queue_locked(job) ? Verdict::start_decider : Verdict::waits;
}

std::optional<std::int64_t> WantedMemo::next_to_decide() {
  std::lock_guard lk(mu_);
  if (to_decide_.empty()) {
    deciding_ = false;
    return std::nullopt;
  }
  std::int64_t job = to_decide_.front();
  to_decide_.pop_front();
  return job;
}

std::optional<std::vector<HookCall>> WantedMemo::settle(std::int64_t job, const ChoicesVersion& before,
                                                        const ChoicesVersion& after, std::optional<bool> wanted) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job);
  if (it == jobs_.end()) return std::vector<HookCall>{};
  Entry& e = it->second;
  if (!(before == after) || !(e.version == after)) {
    // Read again; a version that moved on only before the read settles then.
    e.version = after;
    to_decide_.push_back(job);
    return std::nullopt;
  }
  std::vector<HookCall> calls = std::exchange(e.waiting, {});
  if (wanted) {
    e.deciding = false;
    e.wanted = *wanted;
  } else {
    jobs_.erase(it);  // not kept: the next call reads again
  }
  return calls;
}

}  // namespace pmf::auto_download
