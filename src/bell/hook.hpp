#pragma once
// The bell's side of live job events: the listener on the realtime hub
// (BellHook), the worker that turns its messages into bell items one at a
// time, the guard that logs the worker's end, and the failure enrichment
// that asks the farm for a new item's failure reason and scene.
//
// Threads: on_event runs on the hub's apply task and only queues. The worker
// and its guard are runtime tasks started by the first message; the
// enrichments wait in a first-in first-out queue served by `enrich_tasks`
// runtime tasks started with the worker, so a waiting enrichment holds no
// thread and at most two enrichments (four farm requests) run at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bell/job_event.hpp"
#include "bell/seen_set.hpp"
#include "platform/clock.hpp"
#include "realtime/hub.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::util::sync {
class Counter;
}

namespace pmf::bell {

struct BellLimits {
  std::size_t seen_cap = 4096;    // the hook's seen set
  std::int64_t keep_items = 200;  // rows kept after an insert
  std::size_t enrich_tasks = 2;   // enrichments in flight
};

// What the worker and every enrichment share (handles, nothing deep).
struct WorkerContext {
  state::BellStore bell_store;
  state::AppSettingsStore settings_store;
  std::shared_ptr<api::ApiClient> api;  // none: the enrichment finds nothing
  // "bell-changed" for the page; a failure of it is dropped.
  std::function<void()> change_hook;
  BellLimits limits;
  // Bumped after each message the worker took (handled or failed), and after
  // each enrichment that ended.
  std::shared_ptr<util::sync::Counter> steps;
  std::shared_ptr<util::sync::Counter> enrichments;
  // Test seams: on_message runs inside the handling of each message (a throw
  // fails that message); on_receive runs before each receive, outside it (a
  // throw ends the worker).
  std::function<void(const BellMsg&)> on_message;
  std::function<void()> on_receive;
};

// The handlers' gate: the version-2 interface flag reads true.
bool bell_enabled(const state::AppSettingsStore& settings);

struct NewItem {
  std::int64_t id = 0;
  util::Json params;  // {"job": id}
};
// A failed job's item, unless its key is live already; throws the store's failure.
std::optional<NewItem> bell_record_job_event(const WorkerContext& ctx, std::int64_t job_id, std::int64_t account,
                                             std::int64_t at);
void bell_retire_job_event(const WorkerContext& ctx, std::int64_t job_id);

// Farm answers (untrusted). A member that is a string, trimmed of Unicode
// white space, when anything is left.
std::optional<std::string> trimmed_str_field(const util::Json& value, std::string_view member);
// The reason of a failure-reason answer: its `reason` text (a code or a
// sentence), else its `code` only with is_failed true, and never "not_failed".
std::optional<std::string> read_failure_reason(const util::Json& data);
// The params text of an enriched item: members in name order, compact.
std::string enriched_params(util::Json params, const std::optional<std::string>& reason,
                            const std::optional<std::string>& scene);

struct EnrichInput {
  std::int64_t job_id = 0;
  std::int64_t row_id = 0;
  util::Json params;
};
// One enrichment: both farm requests at once, then the update and a second
// "bell-changed" when anything was found. Never throws.
void bell_enrich_failure(const WorkerContext& ctx, const EnrichInput& input);

class BellHook final : public realtime::JobEventListener {
 public:
  // `clock`: a Record's time when the event has none.
  BellHook(WorkerContext ctx, std::shared_ptr<const platform::Clock> clock);
  // Closes the queue: a running worker handles what is queued, then ends.
  ~BellHook() override;
  BellHook(const BellHook&) = delete;
  BellHook& operator=(const BellHook&) = delete;

  void on_event(const realtime::LiveJobEvent& event, bool replayed) override;
  // Empties the signed-in record (read_bell_owner) on a task the hub waits for.
  std::function<void()> on_force_logout() override;

  // Queues one message; the first starts the worker, its guard and the
  // enrichment tasks. A message after the worker ended is dropped.
  void submit(BellMsg message);
  std::uint32_t workers_started() const;
  const WorkerContext& context() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  SeenSet seen_;
  std::shared_ptr<const platform::Clock> clock_;
};

// Counters a test waits on (none in the application).
struct BellProbes {
  std::shared_ptr<util::sync::Counter> steps;
  std::shared_ptr<util::sync::Counter> enrichments;
};

// Setup's start of the bell: the hook over the context's stores and API
// client, with the change hook (emit "bell-changed"). Nothing starts until
// the first message.
std::shared_ptr<BellHook> start_bell(const std::shared_ptr<context::AppContext>& ctx, std::function<void()> change_hook,
                                     BellProbes probes = {});

}  // namespace pmf::bell
