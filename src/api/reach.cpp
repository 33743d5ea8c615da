/*
 * Keeps track of whether the farm answers and sorts failures by what they say about it. Exchanges
 * report to FarmReach, which turns the change from down or busy back to working into one call of
 * each live listener. ExchangeWatch lets a thread wait for work while timing the oldest exchange
 * still out. The functions at the end search a failure's chain for transport and farm errors.
 */
#include "api/reach.hpp"

#include <algorithm>

#include "api/errors.hpp"
#include "log/log.hpp"
#include "util/http/transport_failure.hpp"

namespace pmf::api {

void FarmReach::answered(bool serving) {
  const bool was_down = down_.exchange(false);
  // The exchange runs on every answer and stores the new state; the `&& serving` only decides
  // whether this is a return. A 503 after a 503 tells nobody, a 200 after a 503 does.
  const bool was_busy = busy_.exchange(!serving) && serving;
  if (!was_down && !was_busy) return;
  returns_.fetch_add(1);
  std::vector<std::shared_ptr<const Listener>> live;
  {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
    for (const auto& w : listeners_)
      if (auto l = w.lock()) live.push_back(std::move(l));
  }
  // Listeners run after mu_ is released, so one may call back into on_return or asked_to_wait
  // without deadlock. The shared pointers in `live` keep them alive meanwhile.
  for (const auto& l : live) {
    try {
      (*l)();
    } catch (const std::exception& e) {
      // The exchange that answered must not fail for a listener's fault.
      log::warn("pmf_desktop_lib::api::reach", "api: a listener of the farm's return failed: " + std::string(e.what()));
    }
  }
}

void FarmReach::unanswered() { down_.store(true); }

void FarmReach::on_return(const std::shared_ptr<const Listener>& listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(listener);
}

void FarmReach::asked_to_wait(std::chrono::seconds wait) {
  std::lock_guard lk(mu_);
  asked_ = {asked_.seq + 1, wait};
}

FarmReach::AskedWait FarmReach::asked_wait() const {
  std::lock_guard lk(mu_);
  return asked_;
}

ExchangeWatch::Waiting::Waiting(ExchangeWatch& watch) : watch_(watch) {
  {
    std::lock_guard lk(watch_.mu_);
    since_ = watch_.waiting_.insert(Clock::now());
  }
  // A wait with nothing out so far starts timing this one.
  watch_.cv_.notify_all();
}

ExchangeWatch::Waiting::~Waiting() {
  std::lock_guard lk(watch_.mu_);
  // Erasing by iterator removes just this exchange, even if another began at the same instant.
  watch_.waiting_.erase(since_);
}

bool ExchangeWatch::wait(Clock::duration limit, const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (done()) return true;
    if (waiting_.empty()) {
      cv_.wait(lk);
      continue;
    }
    // The set is sorted, so its first entry is the oldest exchange. The loop works this out anew
    // after each wake: with a limit of 30 s and exchanges begun at 0 and 10, the due time moves
    // from 30 to 40 once the first ends.
    const auto due = *waiting_.begin() + limit;
    if (Clock::now() >= due) return false;
    cv_.wait_until(lk, due);
  }
}

void ExchangeWatch::update(const std::function<void()>& change) {
  {
    std::lock_guard lk(mu_);
    change();
  }
  cv_.notify_all();
}

bool farm_could_not_serve(const std::exception& failure) noexcept {
  if (farm_gave_no_answer(failure) || util::find_in_chain<NotFarmAnswer>(failure)) return true;
  const auto* answer = util::find_in_chain<FarmAnswerError>(failure);
  return answer && answer->cannot_serve();
}

bool farm_gave_no_answer(const std::exception& failure) noexcept {
  using Kind = util::http::TransportError::Kind;
  const auto* t = util::http::find_transport_error(failure);
  // These three kinds say nothing about whether the farm is there, so they do not count as
  // silence.
  return t && t->kind() != Kind::cancelled && t->kind() != Kind::request_not_built &&
         t->kind() != Kind::redirect_refused;
}

command::Code farm_trouble_code(const std::exception& failure) noexcept {
  if (farm_gave_no_answer(failure)) {
    const auto* t = util::http::find_transport_error(failure);
    return t && t->kind() == util::http::TransportError::Kind::timeout ? command::Code::net_slow
                                                                       : command::Code::net_unreachable;
  }
  // Any failure that is not a missing answer lands here, so callers should ask
  // farm_could_not_serve first.
  return command::Code::api_busy;
}

}  // namespace pmf::api
