#pragma once
// Picking interrupted uploads up again: the ledger's pending rows and the
// manifest's never-started files of the signed-in account, each history row's
// files as that row's own run again (resume_runs.hpp), driven by one task of
// the context.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer_commands/upload/names.hpp"
#include "transfers/store.hpp"
#include "transport/upload/engine.hpp"
#include "util/json.hpp"
#include "util/sync/watch.hpp"

namespace pmf::command::ipc {
class PageChannel;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::transfer_commands::upload {

using ResumeSet = std::map<std::string, std::vector<transport::upload::UploadFileSpec>>;

bool is_plugin_pinned_key(std::string_view key);
std::vector<std::string> spec_group_keys(const ResumeSet& set);
// The row whose prefix is the longest leading part of the key (earliest of
// equals); rows without a prefix never match.
std::optional<std::size_t> longest_prefix_row(const std::vector<transfers::TransferRow>& rows, std::string_view key);
// Shared leading folders of the keys, with a trailing "/"; "" when none.
std::string common_key_folder(const std::vector<std::string>& keys);

// {"resumed": keys, "runs": [{jobId, label, files, paused}]}: each run
// reports under its own id (upload_attach), and `on_progress` hears every
// run's messages too, each carrying its run's "jobId". Only one
// resume task runs at a time: a call while it runs answers what it drives.
// Files that a live run of this process drives are left to it; rows are
// deleted only after the account checks and only for the account's own
// prefixes. An interrupted history row with nothing left to send settles.
// While a kept plug-in submission waits, files that no upload row owns are
// left to it.
// While another process on the same data folder holds the take-up
// (context::claim_take_up), nothing is taken up here.
util::OrderedJson boot_resume_uploads(const std::shared_ptr<context::AppContext>& ctx,
                                      std::shared_ptr<command::ipc::PageChannel> on_progress);
// Waits while a take-up chooses and registers its runs (its farm's answers
// among them), kUploadTakeUpWait at most: a call meanwhile, such as the
// page's first ones after a start, finds the runs instead of none.
inline constexpr std::chrono::seconds kUploadTakeUpWait{30};
void await_upload_take_up(const util::sync::Watch<bool>& registering);

}  // namespace pmf::transfer_commands::upload
