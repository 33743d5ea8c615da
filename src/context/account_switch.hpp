#pragma once
// The account switch: what every area forgets of the other accounts when a
// profile answer names the signed-in account. Each area registers its step
// at setup; the steps run in the order of SwitchStage, whoever registered
// first.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pmf::context {

class AppContext;

// The account of the profile answer, as every step sees it.
struct SwitchedAccount {
  std::optional<std::int64_t> id;
  // The id in decimal; empty without an id.
  std::string owner;
  std::string space_prefix;
  // The profile's version-2 interface flag.
  bool ui_v2 = false;
};

// Where a step runs. An area that lands later adds its place here, at the
// position its forgetting must take among the others.
enum class SwitchStage : std::uint8_t {
  ui_flag,           // ui_v2_last
  last_screen,       // last_screen and its owner
  bell,              // the bell owner and other owners' bell items
  session_slot,      // the signed-in account in memory
  session_owner,     // the transfer history's owner (its writer forgets the rest)
  live_jobs,         // other users' live jobs and the reconcile cursor
  kept_submissions,  // the plug-in submissions the account kept go on (forgets nothing)
};

class AccountSwitch {
 public:
  using Step = std::function<void(AppContext&, const SwitchedAccount&)>;

  // Steps of one stage run in the order they were added. `name` is for the
  // log only.
  void add(SwitchStage stage, std::string name, Step step);
  // Every step, in stage order. A step handles its own failures; one that
  // still throws is logged and the next step runs all the same.
  void run(AppContext& ctx, const SwitchedAccount& account) const;

 private:
  struct Entry {
    SwitchStage stage;
    std::string name;
    Step step;
  };
  mutable std::mutex mu_;
  std::vector<Entry> steps_;  // kept sorted by stage, stable
};

// The steps of what the context itself holds: the settings, bell and
// realtime stores, the session slot and the transfer recorder.
void add_held_switch_steps(AppContext& ctx);

}  // namespace pmf::context
