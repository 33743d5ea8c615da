#pragma once
// Whether the farm answers, as every API exchange of one client (and its
// copies) sees it: an answer of any status says it does; an exchange that
// got no answer (refused, unresolved, timed out, cut) says it does not. A
// cancel or a request that could not be built says nothing. Those waiting
// for the farm are told each time it answers again after a failure.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pmf::api {

class FarmReach {
 public:
  using Listener = std::function<void()>;

  void answered();
  void unanswered();
  // False from a failed exchange until the next answer.
  bool reachable() const { return !down_.load(); }
  // Returns to reachable so far.
  std::uint64_t returns() const { return returns_.load(); }
  // Calls `listener` on the answering exchange's thread at each return, for
  // as long as the caller keeps it; it must return at once.
  void on_return(const std::shared_ptr<const Listener>& listener);

 private:
  std::atomic<bool> down_{false};
  std::atomic<std::uint64_t> returns_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<const Listener>> listeners_;
};

// The failure is an exchange that got no answer from the farm: a transport
// failure in its chain that is no cancel and no request of ours that could
// not be made.
bool farm_gave_no_answer(const std::exception& failure) noexcept;

}  // namespace pmf::api
