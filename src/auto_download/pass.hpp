#pragma once
// One auto-download pass for one farm job: decide, claim the re-list slot,
// find the output prefix and the job folder, start the download of what is
// new.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auto_download/trigger.hpp"
#include "state/realtime_store.hpp"

namespace pmf::auto_download {

// Whether the settings let a pass for the job go on (switch, root, mode,
// tick, opt-out, sent from this machine): the configuration when they do.
// Reads the stores only; throws their failure.
std::optional<state::AutoDownloadConfig> autodl_wanted(const AutoDownloadTrigger& trigger, std::int64_t job_id);

// The versions of what autodl_wanted reads, each read without the stores.
ChoicesVersion choices_version(const AutoDownloadTrigger& trigger);

// Throws the failure of the step that failed; any other end is an outcome.
PassOutcome autodl_relist(const AutoDownloadTrigger& trigger, std::int64_t job_id, bool force,
                          const std::optional<std::int64_t>& expected_user,
                          const std::optional<std::string>& expected_owner_key);

// The transfer label: the folder name less a leading "<job>_".
std::string autodl_display_label(std::int64_t job_id, std::string_view folder_name);

// The effective mode: all-from-this-machine only with the second-generation
// interface on and either that mode stored or no mode chosen yet.
state::AutoDownloadMode effective_mode(std::uint8_t ui_v2, bool mode_chosen, state::AutoDownloadMode stored);

// The one-shot re-run the download engine calls once the folder is free.
struct AutodlRerun {
  std::optional<std::int64_t> expected_user;
  std::string account_key;
  std::shared_ptr<const AutoDownloadTrigger> trigger;
  std::int64_t job_id = 0;
};
void rerun_autodl_pass(AutodlRerun rerun);

}  // namespace pmf::auto_download
