/*
 * Hands project leases back to the farm, either for one run that ends or for every run at
 * application exit. A single run asks the farm first and forgets the token in the ledger only once
 * an answer came. The exit path turns this round: tokens leave the ledger first, and the list this
 * yields is then released in parallel. Failures on both paths are logged and swallowed, so ending
 * a run or the application goes on.
 */
#include "transfer_commands/upload/heartbeat.hpp"

#include <future>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "state/resume_store.hpp"
#include "transport/upload/shared_lease.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transfer_commands::upload {
namespace {
constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";
}  // namespace

void give_back_lease(const api::ApiClient& client, const transport::upload::SharedLeaseHolder& holder,
                     const state::ResumeStore& store, const std::string& project_prefix, bool finalized) {
  // While another holder shares the lease, releasing it would take it from a run that still sends.
  if (!holder.is_sole_lease_holder()) return;
  auto token = holder.cell()->get();
  if (!token) return;
  const std::string prefix = api::ensure_trailing_slash(project_prefix);
  try {
    bool released = api::release_upload_lease(client, prefix, *token);
    log::info(kLogTarget,
              finalized ? "project complete: project lease given back"
                        : "terminal without finalize: project lease given back early (B2806)",
              {log::text("space_prefix", project_prefix), log::flag("released", released)});
  } catch (const std::exception& e) {
    // Kept in the ledger: the next run rejoins the lease instead of waiting.
    log::warn(kLogTarget,
              finalized ? "project complete: lease release failed — the 300 s TTL still frees it"
                        : "terminal without finalize: lease release failed — the 300 s TTL still frees it",
              {log::text("space_prefix", project_prefix), log::display("error", util::error_chain_text(e))});
    return;
  }
  // Reached on either answer, true or false, since in both cases the token is of no more use; only
  // a thrown release keeps it in the ledger.
  try {
    store.forget_lease_token(prefix, *token);
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "released lease token stays in the ledger",
               {log::display("error", util::error_chain_text(e))});
  }
}

std::vector<HeldLease> take_held_leases(transport::upload::SharedLeaseRegistry& leases,
                                        const state::ResumeStore& store) {
  std::vector<HeldLease> held;
  leases.with([&](auto& map) {
    for (const auto& [prefix, entry] : map)
      if (entry->holders > 0)
        if (auto token = entry->cell->get()) held.push_back({api::ensure_trailing_slash(prefix), *token});
  });
  // The ledger is written after the registry callback has returned, working on copied prefixes and
  // tokens. An entry whose forget fails still stays in the returned list, so its lease is released
  // all the same.
  for (const auto& l : held) {
    try {
      store.forget_lease_token(l.prefix, l.token);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "exit: a held lease stays in the ledger — the next start rejoins it",
                {log::text("space_prefix", l.prefix), log::display("error", util::error_chain_text(e))});
    }
  }
  return held;
}

void release_held_leases(const api::ApiClient& client, const std::vector<HeldLease>& leases,
                         std::chrono::milliseconds limit) {
  std::vector<std::future<void>> releases;
  // Client and lease are captured by value, because a task may still run after the wait below has
  // given up and the caller's objects are gone.
  for (const auto& l : leases)
    releases.push_back(util::Runtime::shared().spawn_with_result([client, l] {
      try {
        const bool released = api::release_upload_lease(client, l.prefix, l.token);
        log::info(kLogTarget, "exit: project lease given back",
                  {log::text("space_prefix", l.prefix), log::flag("released", released)});
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "exit: lease release failed — the 300 s TTL still frees it",
                  {log::text("space_prefix", l.prefix), log::display("error", util::error_chain_text(e))});
      }
    }));
  // One deadline serves all the waits together: with a limit of 2000 ms, a first answer after 1500
  // ms leaves 500 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& r : releases)
    if (r.wait_until(deadline) != std::future_status::ready) {
      log::warn(kLogTarget, "exit: a lease release did not answer in time — the 300 s TTL frees it");
      break;
    }
}

}  // namespace pmf::transfer_commands::upload
