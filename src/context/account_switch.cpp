/*
 * Keeps a list of named steps sorted by stage and runs them one after another when an account is
 * named, so the parts of the context can drop what belonged to other accounts. The mutex guards
 * the list while it is changed or copied, not while the steps run. The held steps reach the
 * stores, the session slot and the recorder through the context passed to them.
 */
#include "context/account_switch.hpp"

#include <algorithm>

#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "state/realtime_store.hpp"
#include "transfers/recorder.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::context {

void AccountSwitch::add(SwitchStage stage, std::string name, Step step) {
  std::lock_guard lock(mu_);
  // upper_bound finds the first entry of a later stage, so equal stages keep their order: with
  // ui_flag, bell, bell in the list, a new bell step goes to index 3.
  auto after =
      std::upper_bound(steps_.begin(), steps_.end(), stage, [](SwitchStage s, const Entry& e) { return s < e.stage; });
  steps_.insert(after, Entry{stage, std::move(name), std::move(step)});
}

void AccountSwitch::run(AppContext& ctx, const SwitchedAccount& account) const {
  std::vector<Entry> steps;
  {
    // Running from a copy lets a step call add without deadlocking on mu_; what it adds runs from
    // the next switch on.
    std::lock_guard lock(mu_);
    steps = steps_;
  }
  for (const auto& e : steps) {
    util::warn_on_failure("pmf_desktop_lib::context", "account switch: the step \"" + e.name + "\" failed",
                          [&] { e.step(ctx, account); });
  }
}

void add_held_switch_steps(AppContext& ctx) {
  auto& steps = ctx.account_switch;
  steps.add(SwitchStage::ui_flag, "interface flag",
            [](AppContext& c, const SwitchedAccount& a) { state::remember_ui_v2_flag(c.settings_store, a.ui_v2); });
  steps.add(SwitchStage::last_screen, "last screen",
            [](AppContext& c, const SwitchedAccount& a) { state::sync_last_screen_owner(c.settings_store, a.id); });
  steps.add(SwitchStage::bell, "bell", [](AppContext& c, const SwitchedAccount& a) {
    state::forget_other_bell_owners(c.bell_store, c.settings_store, a.id);
  });
  steps.add(SwitchStage::session_slot, "session slot", [](AppContext& c, const SwitchedAccount& a) {
    *c.session_user.lock() = SessionUser{a.id, a.space_prefix};
  });
  steps.add(SwitchStage::session_owner, "transfer history owner", [](AppContext& c, const SwitchedAccount& a) {
    // Without an id the recorder gets no owner at all, not an empty string as one.
    transfers::set_session_owner(c.transfers_recorder, a.id ? std::optional<std::string>(a.owner) : std::nullopt,
                                 /*purge=*/true);
  });
  steps.add(SwitchStage::live_jobs, "live jobs", [](AppContext& c, const SwitchedAccount& a) {
    if (a.id) state::forget_other_users_live_jobs(c.realtime_store, c.settings_store, *a.id);
  });
}

}  // namespace pmf::context
