#pragma once
// A cloud prefix to a started download job: workspace guard, listing, the
// optional ledger load with its re-verify of recently written files, and
// the history report of the start.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transport/download/job_start.hpp"

namespace pmf::api {
class ApiClient;
struct StsSession;
}  // namespace pmf::api

namespace pmf::transport::download {

// Every object under the prefix, in listing order; "downloads.manifest-failed".
std::vector<DownloadEntry> fetch_download_manifest(const api::ApiClient& client, const api::StsSession& sts,
                                                   const std::string& prefix);

// Inside the user's cloud space, or the space itself (with its slash).
bool prefix_in_workspace(const std::string& space_prefix, const std::string& prefix);

struct LedgerLoad {
  std::vector<DownloadEntry> to_reverify;
  // Done rows whose object is still the listed one (same ETag and size):
  // a changed object stays in the manifest and is fetched again.
  std::set<std::string> done_in_ledger;
};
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
};
DownloadStartResult download_prefix(const std::string& job_id, const std::string& prefix,
                                    const std::filesystem::path& dest, const DownloadTuning& tuning,
                                    const api::ApiClient& client, const api::StsSession& sts,
                                    const DownloadServices& services, ProgressSink sink,
                                    PrefixDownloadOptions options = {});

}  // namespace pmf::transport::download
