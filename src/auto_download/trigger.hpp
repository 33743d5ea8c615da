#pragma once
// The object through which the realtime side starts automatic downloads:
// shared handles of the context and two operations, each starting one pass
// as a task of its own and returning at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auto_download/tuning.hpp"
#include "auto_download/wanted_memo.hpp"
#include "realtime/hub.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::auto_download {

// How a pass ended when it did not fail.
enum class PassOutcome : std::uint8_t {
  signed_out,   // no account, or another account than the pass was for
  declined,     // switch, tick, mode, opt-out or root said no
  slot_taken,   // listed less than the threshold ago
  started,      // a download run started
  nothing_new,  // nothing new under the prefix
  folder_busy,  // another run writes into the folder; a re-run is kept
  failed,       // only reported to the observer
};

struct AutoDownloadTrigger final : realtime::AutoDownloadHook {
  std::shared_ptr<context::AppContext> ctx;
  // The optional parts: without the settings group the pass works in ticked
  // mode; without the recorder no transfer row; without the owner map no
  // owner record.
  bool settings_group = true;
  bool recorder = true;
  bool owner_map = true;
  std::shared_ptr<const Tuning> tuning;
  // Tests and the benchmark: every spawned pass reports its end here, and
  // every call that the settings declined before spawning one.
  std::function<void(std::int64_t job_id, PassOutcome)> observer;
  // Shared by the copies the passes hold.
  std::shared_ptr<WantedMemo> memo = std::make_shared<WantedMemo>();

  const Tuning& timing() const { return tuning ? *tuning : Tuning::production(); }

  // Job ids below 1 start nothing (they name no farm job), nor does a job
  // that the settings decline (decided once per job and version of the
  // settings, before spawning).
  void spawn_autodl_pass(std::int64_t job_id, bool force) const override;
  void autodl_on_job_status(std::int64_t user_id, std::int64_t job_id, bool terminal) const override;
};

// Shares each part of the context the passes use.
std::shared_ptr<AutoDownloadTrigger> new_auto_download_trigger(const std::shared_ptr<context::AppContext>& ctx);

// Runs one pass on a task of the runtime and logs its failure with
// `failure_prefix` ("auto-download job 42" + " skipped: ..."), as the
// trigger's tasks do.
void spawn_pass_task(std::shared_ptr<const AutoDownloadTrigger> trigger, std::int64_t job_id, bool force,
                     std::optional<std::int64_t> expected_user, std::optional<std::string> expected_owner_key,
                     std::string failure_suffix);

}  // namespace pmf::auto_download
