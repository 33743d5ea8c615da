/*
 * Sends the waiting queue rows of the signed-in account again and marks those of others. The
 * account is established first: its key is read, a client pinned to it, the profile fetched, and
 * the key read once more. Any doubt on the way ends the run with 0 and leaves the rows untouched.
 * After that each row stands alone, so a failed send or note does not stop the next.
 */
#include "render/resume.hpp"

#include "api/endpoints.hpp"
#include "auth/claims.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "util/error.hpp"

namespace pmf::render {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::render";

}  // namespace

// The driver has no owner and is not pinned; the resume pins a client of its own.
RenderQueueDriver context_render_driver(context::AppContext& ctx) {
  return new_render_driver(context::farm_client(ctx.api), ctx.render_store);
}

std::uint64_t pending_render_resume(const RenderQueueDriver& driver) {
  std::vector<state::RenderJobRow> rows;
  try {
    // This is a snapshot: rows queued later wait for another resume. An empty one returns before
    // the account or the farm is asked.
    rows = driver.store.select_pending_render_jobs();
  } catch (const std::exception&) {
    return 0;  // unreadable queue: nothing is resumed this time
  }
  if (rows.empty()) return 0;
  const auto n_rows = static_cast<std::uint64_t>(rows.size());
  auto key1 = api::current_account_key(driver.client);
  if (!key1) {
    log::info(kLogTarget, "resume: signed out — pending render submissions wait", {log::num("rows", n_rows)});
    return 0;
  }
  api::ApiClient pinned = api::pin_client_to_account(driver.client, *key1);
  api::Profile profile;
  try {
    profile = api::fetch_profile(pinned);
  } catch (const std::exception& e) {
    log::info(kLogTarget, "resume: no profile — pending render submissions wait",
              {log::display("error", util::error_chain_text(e)), log::num("rows", n_rows)});
    return 0;
  }
  RowOwner owner{profile.user.id, profile.space_prefix};
  auto key2 = api::current_account_key(pinned);
  // The profile read takes time, so a switch from account A to B meanwhile must show here;
  // otherwise rows could be matched against the wrong profile. The first key is also tested
  // against the profile's user id.
  if (!key2 || *key2 != *key1 || !auth::account_key_matches(*key1, profile.user.id, *key1)) {
    log::warn(kLogTarget, "resume: the signed-in account changed during the profile read — nothing sent",
              {log::num("rows", n_rows)});
    return 0;
  }
  std::uint64_t count = 0;
  for (const auto& row : rows) {
    if (row_belongs_to(row, owner)) {
      try {
        submit_render_job(driver, pinned, row, owner);
        // Reached only when the send returned: of three own rows with the second throwing, the
        // count is 2.
        ++count;
      } catch (const std::exception&) {
        // The send recorded what it had to on the row.
      }
      // Keeps the account's own rows, sent or failed, away from the note for other accounts.
      continue;
    }
    log::warn(kLogTarget, "resume: render submission belongs to another account — kept, not sent",
              {log::text("job_id", row.job_id)});
    try {
      driver.store.note_pending_render_job(row.job_id, OWNER_WAIT_NOTE);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "resume: owner note not written",
                {log::text("job_id", row.job_id), log::display("error", util::error_chain_text(e))});
    }
  }
  return count;
}

}  // namespace pmf::render
