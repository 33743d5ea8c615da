#pragma once
// Whether the farm answers, as every API exchange of one client (and its
// copies) sees it: an answer of any status says it does; an exchange that
// got no answer (refused, unresolved, timed out, cut) says it does not. A
// cancel or a request that could not be built says nothing. An answer that
// it cannot serve now (a 5xx, a throttle) says it is busy until an answer
// that serves. Those waiting for the farm are told each time it answers
// again after a failure, and each time it serves again after a busy spell.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "command/codes.hpp"

namespace pmf::api {

class FarmReach {
 public:
  using Listener = std::function<void()>;

  // `serving`: the answer's status is not one the farm cannot serve now
  // (api::cannot_serve_status).
  void answered(bool serving = true);
  void unanswered();
  // False from a failed exchange until the next answer.
  bool reachable() const { return !down_.load(); }
  // False from a failed exchange or an answer it cannot serve until an
  // answer that serves.
  bool serving() const { return !down_.load() && !busy_.load(); }
  // Returns told so far.
  std::uint64_t returns() const { return returns_.load(); }
  // Calls `listener` on the answering exchange's thread at each return, for
  // as long as the caller keeps it; it must return at once.
  void on_return(const std::shared_ptr<const Listener>& listener);

  // The farm asked to be left alone for a while (the Retry-After of a 429 or
  // 503); `seq` moves with each ask, so a reader tells a new one from one it
  // honoured already.
  struct AskedWait {
    std::uint64_t seq = 0;
    std::chrono::seconds wait{0};
  };
  void asked_to_wait(std::chrono::seconds wait);
  AskedWait asked_wait() const;

 private:
  std::atomic<bool> down_{false};
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> returns_{0};
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<const Listener>> listeners_;
  AskedWait asked_;
};

// The farm exchanges of one piece of work that still wait for their answer,
// so that whoever waits for the work tells a farm that does not answer from
// one that works through it slowly. Storage transfers are not exchanges with
// the farm: a slow line counts nothing here.
class ExchangeWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // One exchange, waiting from its construction to its end.
  class Waiting {
   public:
    explicit Waiting(ExchangeWatch& watch);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    ExchangeWatch& watch_;
    std::multiset<Clock::time_point>::iterator since_;
  };

  // Waits until `done` holds, or until one exchange has waited `limit`
  // without an answer; true when done. `done` is read under the watch's
  // lock: change what it reads through update().
  bool wait(Clock::duration limit, const std::function<bool()>& done);
  // Runs `change` under the watch's lock, then wakes every wait.
  void update(const std::function<void()>& change);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<Clock::time_point> waiting_;
};

// The failure is an exchange that got no answer from the farm: a transport
// failure in its chain that is no cancel and no request of ours that could
// not be made.
bool farm_gave_no_answer(const std::exception& failure) noexcept;
// The farm could not serve the exchange now: it gave no answer, or answered
// that it cannot serve (FarmAnswerError::cannot_serve), or what answered is
// not the farm (NotFarmAnswer). What was asked may be asked again later.
bool farm_could_not_serve(const std::exception& failure) noexcept;
// What a failure the farm could not serve says to the artist: "net.slow" for
// an exchange that timed out waiting, "net.unreachable" for no answer at
// all, "api.busy" for an answer that it cannot serve now (or an answer that
// is not the farm's).
command::Code farm_trouble_code(const std::exception& failure) noexcept;

}  // namespace pmf::api
