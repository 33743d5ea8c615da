#pragma once
// What the settings answered for each job, kept until any of them changes:
// the reconcile calls the hook for every event of every job, and a job's
// answer seldom changes between two of its events. Jobs not answered yet
// wait for one decider, which runs off the caller's thread.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace pmf::auto_download {

// Everything an answer reads, by version: the stores' counts of changes to
// the choices and to the jobs sent from here, and the cached interface and
// mode-chosen flags.
struct ChoicesVersion {
  std::uint64_t choices = 0, submitted = 0;
  std::uint8_t ui_v2 = 0;
  bool mode_chosen = false;
  bool operator==(const ChoicesVersion&) const = default;
};

// One call of the hook, kept while its job waits for an answer.
struct HookCall {
  bool force = false;
  std::optional<std::int64_t> expected_user;
};

class WantedMemo {
 public:
  // `start_decider`: the call waits, and no decider runs; the caller starts one.
  enum class Verdict : std::uint8_t { wanted, declined, waits, start_decider };
  Verdict admit(std::int64_t job, const ChoicesVersion& now, const HookCall& call);
  // The decider's next job; none (and the decider counts as ended) when no
  // job waits.
  std::optional<std::int64_t> next_to_decide();
  // The answer read between `before` and `after` (none: the read failed, and
  // a pass reports it). Answers the calls that waited, or none when the
  // versions differ, or differ from the last call's: the job waits for the
  // decider again.
  std::optional<std::vector<HookCall>> settle(std::int64_t job, const ChoicesVersion& before,
                                              const ChoicesVersion& after, std::optional<bool> wanted);

 private:
  struct Entry {
    ChoicesVersion version;  // of the answer, or of the last call while deciding
    bool deciding = true;
    bool wanted = false;
    std::vector<HookCall> waiting;
  };
  // Under mu_: queues the job for the decider; true when none runs.
  bool queue_locked(std::int64_t job);

  std::mutex mu_;
  std::map<std::int64_t, Entry> jobs_;
  std::deque<std::int64_t> to_decide_;
  bool deciding_ = false;
};

}  // namespace pmf::auto_download
