#pragma once
// A cloud prefix to a started download job: workspace guard, listing, the
// optional ledger load with its re-verify of recently written files, and
// the history report of the start.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "transport/download/job_start.hpp"

namespace pmf::api {
class ApiClient;
struct StsSession;
struct ObjectPage;
}  // namespace pmf::api

namespace pmf::transport::download {

// A listing's waits as they come and go: `waiting` once a try failed
// because the farm or its storage cannot serve now (`storage`: its storage),
// not waiting once it answers again.
using ListingWaits = std::function<void(bool waiting, bool storage)>;

// One page of the recursive listing of a prefix. A page that storage cannot
// serve now (no answer, a hang, a 5xx, a 429 or 503) is asked again under
// `retry` (on its clock, never sooner than a Retry-After asks), as a file's
// fetch would be, for as long as its patience lasts. `stop` ends the request
// and the waits; the last failure passes through.
api::ObjectPage list_objects_retried(const api::ApiClient& client, const api::StsSession& sts,
                                     const std::string& prefix, const std::optional<std::string>& token,
                                     RetryPolicy retry, std::stop_token stop = {}, const ListingWaits& told = {});

// Every object under the prefix, in listing order, each page listed by
// list_objects_retried; "downloads.manifest-failed".
std::vector<DownloadEntry> fetch_download_manifest(const api::ApiClient& client, const api::StsSession& sts,
                                                   const std::string& prefix, RetryPolicy retry,
                                                   std::stop_token stop = {}, const ListingWaits& told = {});

// The policy of a listing a command waits for before it answers: the user's,
// with the farm's absence waited out for kListingPatience at most.
inline constexpr std::chrono::milliseconds kListingPatience = std::chrono::seconds(30);
RetryPolicy answering_listing_policy(std::shared_ptr<const platform::Clock> clock);

// Inside the user's cloud space, or the space itself (with its slash).
bool prefix_in_workspace(const std::string& space_prefix, const std::string& prefix);

struct LedgerLoad {
  std::vector<DownloadEntry> to_reverify;
  // Done rows whose object is still the listed one (same ETag and size):
  // a changed object stays in the manifest and is fetched again.
  std::set<std::string> done_in_ledger;
};
// A take-up counts a done file only while it is in place at its size: the
// rows of those gone or cut short start over. `rows` are the job's, each
// reset one marked pending; answers how many were reset (logged).
std::uint64_t refetch_lost_done_files(const state::DownloadStore& store, const std::string& job_id,
                                      std::vector<state::DownloadFileRow>& rows);
// A file a run has still to fetch: pending, under way or being verified.
bool left_to_fetch(const state::DownloadFileRow& r);
LedgerLoad load_download_ledger(const state::DownloadStore& store, const std::string& job_id,
                                const std::vector<DownloadEntry>& manifest);

// Starts the re-verify run in the background; false when nothing started
// (the folder or the job id is busy).
bool reverify_done_downloads(std::vector<DownloadEntry> files, const DownloadServices& services,
                             const std::string& job_id, const std::string& prefix, const std::filesystem::path& dest,
                             bool stable_id, std::function<void(const RunSummary&)> on_end = {});

struct PrefixDownloadOptions {
  OnRelease on_release;
  bool reverify_ledger = false;
  std::function<void(const RunSummary&)> on_end;  // tests
  std::stop_token stop;                           // ends the listing
  // The flag its start reserved before the listing: the run's too.
  std::optional<CancelFlag> cancel;
  ListingWaits listing_waits;
};
// What a download of a prefix checks before it lists: the folder made, the
// prefix within the workspace.
void check_prefix_download(const std::string& prefix, const std::filesystem::path& dest, const api::StsSession& sts);
// The checks, the listing under the tuning's retry (the farm's absence waited
// out as long as the user's transfers wait for it), then the job.
DownloadStartResult download_prefix(const std::string& job_id, const std::string& prefix,
                                    const std::filesystem::path& dest, const DownloadTuning& tuning,
                                    const api::ApiClient& client, const api::StsSession& sts,
                                    const DownloadServices& services, ProgressSink sink,
                                    PrefixDownloadOptions options = {});

}  // namespace pmf::transport::download
