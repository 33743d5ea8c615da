/*
 * Answers from a stored entry while it is fresh, and otherwise asks the farm for both products at
 * once and waits for the pair. The two background tasks report into a shared block, and the first
 * error, both answers or the deadline ends the wait. Either outcome is then stored, so a failure
 * is remembered too and callers see null until it expires.
 */
#include "submission/farm_versions_cmd.hpp"

#include <condition_variable>

#include "api/endpoints.hpp"
#include "bridge/farm_versions.hpp"
#include "log/log.hpp"
#include "submission/types.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::submission {

FarmVersionsCommand::FarmVersionsCommand(Fetch fetch, Options options)
    : fetch_(std::move(fetch)), options_(std::move(options)) {}

util::Json FarmVersionsCommand::call() {
  {
    // mu_ guards just the entry and is released before the requests, so callers who find it stale
    // at the same moment each fetch.
    std::lock_guard l(mu_);
    if (entry_ && options_.clock->now() - entry_->at < entry_->lifetime)
      return entry_->value.value_or(util::Json(nullptr));
  }
  struct Pair {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<util::Json> max, maya;
    std::optional<std::string> error;
  };
  // Shared ownership, because a task may still be running after call() has given up and returned.
  auto pair = std::make_shared<Pair>();
  auto stop = std::make_shared<std::stop_source>();
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + options_.deadline;
  for (const char* dcc : {"max", "maya"}) {
    // Everything is captured by value, including the fetch function, so the task never touches
    // this object.
    util::Runtime::shared().spawn([pair, stop, fetch = fetch_, dcc = std::string(dcc), deadline] {
      std::optional<util::Json> got;
      std::optional<std::string> error;
      try {
        got = fetch(dcc, deadline, stop->get_token());
      } catch (const std::exception& e) {
        error = util::error_chain_text(e);
      }
      std::lock_guard l(pair->mu);
      // A second error doesn't replace the first.
      if (got)
        (dcc == "max" ? pair->max : pair->maya) = std::move(got);
      else if (!pair->error)
        pair->error = std::move(error);
      pair->cv.notify_all();
    });
  }
  std::optional<std::string> failure;
  std::optional<util::Json> value;
  {
    std::unique_lock l(pair->mu);
    const bool done = pair->cv.wait_until(l, deadline, [&] { return pair->error || (pair->max && pair->maya); });
    if (!done)
      failure = "timed out after " + bridge::duration_text(options_.deadline);
    else if (pair->error)
      failure = pair->error;
    else
      value = bridge::parse_farm_software(*pair->max, *pair->maya);
  }
  std::chrono::seconds lifetime{3600};
  if (failure) {
    stop->request_stop();  // the first failure ends the other request
    log::debug(kLogTarget, "dcc_farm_versions: no answer — the page keeps the App's note",
               {log::display("error", *failure)});
    lifetime = std::chrono::seconds(60);
    value.reset();
  }
  {
    std::lock_guard l(mu_);
    // The age counts from the end of the fetch, not its start.
    entry_ = Entry{options_.clock->now(), lifetime, value};
  }
  return value.value_or(util::Json(nullptr));
}

std::shared_ptr<FarmVersionsCommand> make_farm_versions_command(std::shared_ptr<api::ApiClient> api,
                                                                std::shared_ptr<const platform::Clock> clock) {
  return std::make_shared<FarmVersionsCommand>(
      [api](const std::string& dcc, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
        return api::fetch_common_software(*api, dcc, deadline, stop);
      },
      FarmVersionsCommand::Options{std::move(clock)});
}

util::Json dcc_farm_versions(FarmVersionsCommand& command) { return command.call(); }

}  // namespace pmf::submission
