#include "api/reach.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "util/http/transport_failure.hpp"

namespace pmf::api {

void FarmReach::answered() {
  if (!down_.exchange(false)) return;
  returns_.fetch_add(1);
  std::vector<std::shared_ptr<const Listener>> live;
  {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
    for (const auto& w : listeners_)
      if (auto l = w.lock()) live.push_back(std::move(l));
  }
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

bool farm_gave_no_answer(const std::exception& failure) noexcept {
  using Kind = util::http::TransportError::Kind;
  const auto* t = util::http::find_transport_error(failure);
  return t && t->kind() != Kind::cancelled && t->kind() != Kind::request_not_built &&
         t->kind() != Kind::redirect_refused;
}

}  // namespace pmf::api
