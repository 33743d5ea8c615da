/*
 * Commits a project from the files the resume store has as completed, together with the omissions
 * the user accepted. submit_partial parses both lists, then confirms that the job belongs to the
 * signed-in account and is not running, and only after that fetches the profile and its space
 * prefix. check_keys_scoped cuts the page's entries down to keys the store reports as completed,
 * so an entry alone never puts a key into the commit. Each of these refusals throws before the
 * commit request goes out.
 */
#include "transfer_commands/upload/submit_partial.hpp"

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/upload_start.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"

namespace pmf::transfer_commands::upload {
namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";

command::CmdError other_account() {
  return command::CmdError(command::Code::auth_account_changed,
                           "this upload belongs to another account than the one signed in now — nothing was submitted");
}

// A commit while the run still uploads would complete the project without
// the files still on their way.
bool run_in_flight(transport::RunningUploads& uploads, const std::string& job_id) {
  auto runs = uploads.lock();
  if (runs->count(job_id)) return true;
  // Prefixes are resumed one after another, so a resumed run may still be waiting without an entry
  // of its own. While the "resume:all" entry stands, any id starting with "resume:" therefore
  // counts as running.
  return job_id.rfind("resume:", 0) == 0 && runs->count("resume:all");
}

}  // namespace

std::vector<std::string> check_keys_scoped(const std::string& project_prefix,
                                           const std::vector<state::UploadEntry>& entries,
                                           const std::vector<std::string>& completed) {
  std::unordered_set<std::string> done(completed.begin(), completed.end());
  std::unordered_set<std::string> taken;
  std::vector<std::string> present;
  for (const auto& e : entries) {
    auto key = scoped_key(project_prefix, e.rel);
    if (auto* err = std::get_if<KeyError>(&key))
      throw command::CmdError(command::Code::uploads_key_not_scoped, key_error_text(*err));
    auto& k = std::get<std::string>(key);
    // With entries a, b, a and completed keys a, c the result is just a: b never completed and the
    // second a is already in `taken`. A badly scoped entry has thrown by now, completed or not.
    if (!done.count(k) || !taken.insert(k).second) continue;
    present.push_back(std::move(k));
  }
  return present;
}

util::OrderedJson submit_partial(context::AppContext& ctx, const std::optional<std::string>& job_id,
                                 const util::Json& entries_arg, const util::Json& accepted_arg) {
  std::vector<state::UploadEntry> entries = state::deserialize_upload_entries(entries_arg);
  std::vector<api::OmittedEntry> accepted = api::read_omitted_list(accepted_arg);

  // A missing id, an id without a remembered owner and a signed-out client all get the same answer
  // as a foreign account.
  if (!job_id) throw other_account();
  auto owner = transfers::engine_owner(ctx.engine_owners, *job_id);
  if (!owner) throw other_account();
  auto account = ctx.api ? api::current_account_key(*ctx.api) : std::nullopt;
  if (!account || *account != *owner) throw other_account();
  if (run_in_flight(ctx.running_uploads, *job_id))
    throw command::CmdError(command::Code::uploads_still_running,
                            "the upload is still running — nothing was submitted; try again when it has ended");

  // Both clients are bound to the owner checked above, not to whoever is signed in by the time the
  // requests go out.
  api::ApiClient main = api::pin_client_to_account(*ctx.api, *owner);
  api::ApiClient uploads = api::pin_client_to_account(*ctx.upload_api, *owner);
  std::string space_prefix = api::fetch_profile(main).space_prefix;
  check_project_prefix(space_prefix);

  std::vector<std::string> completed = ctx.resume_store.select_completed_keys(space_prefix);
  std::vector<std::string> present = check_keys_scoped(space_prefix, entries, completed);

  log::info(kLogTarget, "submit_partial: paged commit (user accepted partial)",
            {log::text("space_prefix", space_prefix), log::num("present", static_cast<double>(present.size())),
             log::num("accepted", static_cast<double>(accepted.size()))});
  api::CompleteCommitResp r =
      api::complete_upload_paged(std::nullopt, uploads, api::ensure_trailing_slash(space_prefix),
                                 transport::upload::next_upload_session_id(), present, accepted);
  return api::write_complete_commit_resp(r);
}

}  // namespace pmf::transfer_commands::upload
