/*
 * Turns a prefix in cloud storage into a running download job. download_prefix drives the rest: it
 * checks folder and prefix, walks the listing page by page into a manifest, strikes out what the
 * job's ledger already holds, and hands what remains to DownloadJobStart. The ledger steps run
 * only on request and depend on their order, since each reads rows the one before may have reset.
 * Failures leave as exceptions, so no job starts from a partial listing.
 */
#include "transport/download/prefix_download.hpp"

#include <algorithm>
#include <system_error>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/s3_list.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "transport/failure.hpp"
#include "util/unix_time.hpp"

namespace pmf::transport::download {

namespace fs = std::filesystem;

api::ObjectPage list_objects_retried(const api::ApiClient& client, const api::StsSession& sts,
                                     const std::string& prefix, const std::optional<std::string>& token,
                                     RetryPolicy retry, std::stop_token stop, const ListingWaits& told) {
  bool waited = false;
  for (std::uint32_t attempt = 1;; ++attempt) {
    try {
      // The time is read anew on each try, so a request sent after a long wait does not carry the
      // first try's time.
      api::ObjectPage page =
          api::list_objects_recursive(client.http(), sts, prefix, token, util::unix_now_secs(), stop);
      retry.answered();
      if (waited && told) told(false, false);
      return page;
    } catch (const std::exception& e) {
      const bool away = farm_away(e);
      // The last failure is told too, before it is rethrown: a waiting report may be ended by the
      // exception instead of a not-waiting one.
      if (away && told && !stop.stop_requested()) told(true, storage_away(e));
      waited = waited || away;
      // The tests run left to right: a failure that is not an absence, or a policy without a
      // clock, is rethrown at once and retry_after is not asked. The bare throw keeps the
      // exception's own type for the caller.
      if (!away || !retry.clock || !retry.retry_after(attempt, away, stop, asked_wait(e), storage_away(e))) throw;
      log::warn(kLogTarget, "listing failed while storage cannot serve it — asked again",
                {log::text("prefix", prefix), log::num("attempt", attempt), log::text("error", e.what())});
    }
  }
}

std::vector<DownloadEntry> fetch_download_manifest(const api::ApiClient& client, const api::StsSession& sts,
                                                   const std::string& prefix, RetryPolicy retry, std::stop_token stop,
                                                   const ListingWaits& told) {
  std::vector<DownloadEntry> manifest;
  std::optional<std::string> token;
  for (;;) {
    // Each page starts with a fresh copy of the policy and attempt 1. A failure on a later page
    // drops the entries gathered so far.
    api::ObjectPage page;
    try {
      page = list_objects_retried(client, sts, prefix, token, retry, stop, told);
    } catch (const std::exception& e) {
      // The outermost description only: its causes may quote the answer.
      throw command::CmdError(command::Code::downloads_manifest_failed, e.what());
    }
    for (auto& o : page.objects) {
      // An answer may name keys it was not asked for: they have no place
      // under the destination.
      if (!o.key.starts_with(prefix)) {
        log::warn(kLogTarget, "listing entry outside the asked prefix skipped",
                  {log::text("prefix", prefix), log::text("key", o.key)});
        continue;
      }
      // A missing ETag becomes an empty string, so the entry stays in the manifest.
      manifest.push_back(make_entry(std::move(o.key), o.etag.value_or(""), o.size));
    }
    // Only a missing token ends the walk; a page with no objects but a token is followed by
    // another request.
    if (!page.next_continuation_token) return manifest;
    token = std::move(page.next_continuation_token);
  }
}

RetryPolicy answering_listing_policy(std::shared_ptr<const platform::Clock> clock) {
  RetryPolicy p = user_retry_policy(std::move(clock));
  p.away_patience = kListingPatience;
  return p;
}

bool prefix_in_workspace(const std::string& space_prefix, const std::string& prefix) {
  // The second test admits the workspace root in its slashed form only: for the space "u/7" it
  // takes "u/7/" but not "u/7".
  return api::key_within_prefix(space_prefix, prefix) || prefix == api::ensure_trailing_slash(space_prefix);
}

void check_prefix_download(const std::string& prefix, const fs::path& dest, const api::StsSession& sts) {
  std::error_code ec;
  // A folder that already exists is no error.
  fs::create_directories(dest, ec);
  if (ec) throw command::CmdError(command::Code::downloads_dest_invalid, dest.string() + ": " + ec.message());
  if (!prefix_in_workspace(sts.prefix, prefix))
    throw command::CmdError(command::Code::aws_forbidden_prefix, "download prefix escapes the workspace");
}

DownloadStartResult download_prefix(const std::string& job_id, const std::string& prefix, const fs::path& dest,
                                    const DownloadTuning& tuning, const api::ApiClient& client,
                                    const api::StsSession& sts, const DownloadServices& sv, ProgressSink sink,
                                    PrefixDownloadOptions options) {
  check_prefix_download(prefix, dest, sts);
  RetryPolicy listing = tuning.retry;
  // Without a clock the listing would give up at its first failure. Only this copy is filled in;
  // the job gets the tuning as it came.
  if (!listing.clock) listing.clock = sv.clock;
  auto manifest = fetch_download_manifest(client, sts, prefix, listing, options.stop, options.listing_waits);
  if (options.reverify_ledger) {
    // Rows that point at another prefix or folder must not count as done.
    reset_download_job_ledger(*sv.store, job_id, prefix, dest);
    // A run cut off, taken up here rather than driven by this process.
    bool taken_up = false;
    if (!(sv.cancels && sv.cancels->lock()->count(job_id))) {
      auto rows = sv.store->select_download_files(job_id);
      taken_up = std::ranges::any_of(rows, left_to_fetch);
      // Must come before the ledger load, which would otherwise still count the lost files as
      // done.
      if (taken_up) refetch_lost_done_files(*sv.store, job_id, rows);
    }
    LedgerLoad load = load_download_ledger(*sv.store, job_id, manifest);
    std::set<std::string> recheck;
    // A take-up reads its recent done files back in its own run: a re-verify
    // beside it would hold the folder under the same id and refuse the run.
    if (taken_up)
      for (const auto& e : load.to_reverify) recheck.insert(e.key);
    // Say the listing has a, b and c, the ledger holds a and b as done, and b is due for a
    // re-verify. A take-up keeps b and c for its run; otherwise only c stays and b goes to the
    // re-verify below.
    std::erase_if(manifest, [&](const DownloadEntry& e) {
      return load.done_in_ledger.count(e.key) > 0 && !recheck.count(e.key);
    });
    if (!taken_up && !load.to_reverify.empty())
      reverify_done_downloads(std::move(load.to_reverify), sv, job_id, prefix, dest, true);
  }
  // The stop token and the listing waits served the listing only; the job is handed the cancel
  // flag instead.
  return DownloadJobStart{.job_id = job_id,
                          .prefix = prefix,
                          .dest = dest,
                          .manifest = std::move(manifest),
                          .tuning = tuning,
                          .services = sv,
                          .sink = std::move(sink),
                          .on_release = std::move(options.on_release),
                          .on_end = std::move(options.on_end),
                          .cancel = std::move(options.cancel)}
      .start();
}

}  // namespace pmf::transport::download
