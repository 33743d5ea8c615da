#pragma once
// "Download" in the cloud-space browser: the chosen files and folders of one
// cloud folder become one restart-safe job of the download engine. The call
// answers as soon as the job runs; progress goes to the page's channel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "platform/clock.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "transport/progress.hpp"
#include "util/json.hpp"

namespace pmf::api {
struct KeyDownload;
struct StsSession;
}  // namespace pmf::api
namespace pmf::context {
class AppContext;
}
namespace pmf::transfers {
class TransfersRecorder;
}

namespace pmf::transfer_commands::spaces {

struct DownloadKeysSummary {
  std::optional<std::string> job_id;  // none: nothing had to be fetched
  std::uint32_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t already_here = 0;
  std::vector<std::string> paths;    // local paths of the chosen items found
  std::vector<std::string> missing;  // chosen keys with nothing under them
  // Listed keys that cannot be files under their names in the destination
  // (skipped; a started run counts them failed).
  std::vector<std::string> unsafe_names;
  bool truncated = false;
};
// The page's form of the answer.
void to_json(util::OrderedJson& j, const DownloadKeysSummary& s);

// Who asks for keys to be downloaded: the count is within the farm's cap and
// a user is signed in, whose account the requests are pinned to. Throws
// command::CmdError.
struct KeysRequester {
  std::optional<std::string> owner;  // of the history row
  std::string account;
  api::ApiClient pinned;
};
KeysRequester keys_requester(const transfers::TransfersRecorder& recorder, const api::ApiClient* api,
                             std::size_t key_count);

// The listed keys set aside for their names are logged and named in the
// summary; they belong to a run that starts: its sink counts them in the
// totals and fails them at the end with their reason.
void report_unsafe_names(DownloadKeysSummary& summary, const std::vector<std::string>& unsafe);
transport::ProgressSink counting_unsafe_names(transport::ProgressSink sink, std::vector<std::string> unsafe);

// What is stored under the chosen keys, listed with the storage session
// (each page asked again on `clock` while storage cannot serve it, as a
// folder's download lists). A key the listing's cap kept from being listed
// is not missing. Throws command::CmdError.
struct FoundKeys {
  Listing listing;
  KeyMatch match;
};
FoundKeys find_under_keys(const api::ApiClient& pinned, const api::StsSession& sts,
                          const std::vector<std::string>& chosen, std::shared_ptr<const platform::Clock> clock,
                          std::size_t cap = kMaxListedObjects);
// The summary's local paths of the chosen items found, the chosen keys with
// nothing stored (taken from `found`), and whether the listing was cut.
void summarise_found(DownloadKeysSummary& summary, const std::vector<api::KeyDownload>& chosen, FoundKeys& found);

// Throws command::CmdError.
DownloadKeysSummary spaces_download_keys(const std::shared_ptr<context::AppContext>& ctx, const std::string& base,
                                         const std::vector<std::string>& keys,
                                         const std::optional<std::string>& dest_folder,
                                         transport::ProgressSink on_progress);

}  // namespace pmf::transfer_commands::spaces
