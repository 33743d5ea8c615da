/*
 * Turns job events into bell items without holding up the event's sender. A failed job becomes a
 * Record and a job in another unfinished state a Retire; both pass through one queue to a single
 * worker, which writes to the bell store. Each new item then goes through a second queue to the
 * enrichment tasks, which ask the API for reason and scene and update the row. Worker and tasks
 * start with the first message, and the page's change hook is called after an insert and again
 * after a stored enrichment.
 */
#include "bell/hook.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "api/endpoints.hpp"
#include "bell/owner.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/sync/channel.hpp"
#include "util/sync/counter.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::bell {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::bell::hook";
constexpr std::string_view kTextKey = "app_v2.shell.bell.job_failed";

// Job 42 gives "job_failed:42". Recording and retiring must build the same text, or a retire would
// miss the key it is meant for.
std::string dedup_key(std::int64_t job_id) { return "job_failed:" + std::to_string(job_id); }

// Emission failures are dropped, as the page's event is only a hint.
void call_change_hook(const WorkerContext& ctx) noexcept {
  if (!ctx.change_hook) return;
  try {
    ctx.change_hook();
  } catch (...) {
    // Only a hint: see above.
  }
}

void bump(const std::shared_ptr<util::sync::Counter>& c) {
  if (c) c->bump();
}

// A missing client and a failed request both give none, so one failed request leaves the other's
// answer usable.
std::optional<util::Json> fetch(const std::shared_ptr<api::ApiClient>& client, std::int64_t job_id,
                                std::string_view suffix) noexcept {
  if (!client) return std::nullopt;
  try {
    return api::render_api_get(*client, job_id, suffix);
  } catch (...) {
    return std::nullopt;
  }
}

using EnrichQueue = util::sync::Channel<EnrichInput>;

void handle_message(const WorkerContext& ctx, const BellMsg& message, EnrichQueue& enrich) {
  if (ctx.on_message) ctx.on_message(message);
  if (const auto* retire = std::get_if<Retire>(&message)) {
    bell_retire_job_event(ctx, retire->job_id);
    return;
  }
  const auto& rec = std::get<Record>(message);
  auto item = bell_record_job_event(ctx, rec.job_id, rec.account, rec.at);
  // Nothing is announced or enriched when the bell is off, the key is already there or the insert
  // gave no id.
  if (!item) return;
  // Announced before enrichment, so the page need not wait for the network to learn of the item;
  // enrichment calls the hook again once it has stored something.
  call_change_hook(ctx);
  enrich.send(EnrichInput{rec.job_id, item->id, std::move(item->params)});
}

// Every failure of one message is logged and the loop goes on; only a
// failure outside the handling (the receive) ends it.
void bell_worker_loop(std::shared_ptr<const WorkerContext> ctx, std::shared_ptr<util::sync::Channel<BellMsg>> rx,
                      std::shared_ptr<EnrichQueue> enrich) {
  // A destructor covers each way out of the loop, a throwing receive included. Closing the second
  // queue is what lets the enrichment tasks end as well.
  struct Closer {
    util::sync::Channel<BellMsg>& rx;
    EnrichQueue& enrich;
    ~Closer() {
      rx.close();  // later submits are dropped
      enrich.close();
    }
  } closer{*rx, *enrich};
  for (;;) {
    if (ctx->on_receive) ctx->on_receive();
    auto message = rx->recv();
    if (!message) return;
    try {
      handle_message(*ctx, *message, *enrich);
    } catch (...) {
      log::warn(kLogTarget, "bell: job update not recorded",
                {log::num("job_id", job_of(*message)),
                 log::display("error", util::error_chain_text(std::current_exception()))});
    }
    // Counted after a failure too, so the counter follows messages handled, not items stored.
    bump(ctx->steps);
  }
}

// The loop's failure is told on its own thread: an exception handed on
// through a future would be shared by two threads.
void bell_worker_guard(const std::function<void()>& worker) {
  try {
    worker();
    log::warn(kLogTarget, "bell: worker ended — no more bell items this session");
  } catch (...) {
    log::error(kLogTarget, "bell: worker panicked — no more bell items this session",
               {log::display("error", util::error_chain_text(std::current_exception()))});
  }
}

// Several of these can share one queue. Failures are caught inside bell_enrich_failure, so a bad
// item does not end the task.
void enrichment_task(std::shared_ptr<const WorkerContext> ctx, std::shared_ptr<EnrichQueue> queue) {
  while (auto input = queue->recv()) {
    bell_enrich_failure(*ctx, *input);
    bump(ctx->enrichments);
  }
}

}  // namespace

bool bell_enabled(const state::AppSettingsStore& settings) {
  // A flag that is not set compares unequal to true and so counts as off.
  return state::read_ui_v2_flag(settings) == std::optional<bool>(true);
}

// A second failure of the same job finds its key in the store and adds no item;
// bell_retire_job_event works on that same key when the job is seen in another state.
std::optional<NewItem> bell_record_job_event(const WorkerContext& ctx, std::int64_t job_id, std::int64_t account,
                                             std::int64_t at) {
  if (!bell_enabled(ctx.settings_store)) return std::nullopt;
  const std::string key = dedup_key(job_id);
  if (ctx.bell_store.bell_dedup_exists(key)) return std::nullopt;
  util::Json params = util::Json::object();
  params["job"] = job_id;
  state::NewBellItem item{job_id, "job_failed", std::string(kTextKey), std::nullopt, params, at, key, account};
  auto id = ctx.bell_store.insert_bell_item(item, ctx.limits.keep_items);
  if (!id) return std::nullopt;
  // The params go back with the row id, so that enrichment can extend them without reading the row
  // again.
  return NewItem{*id, std::move(params)};
}

void bell_retire_job_event(const WorkerContext& ctx, std::int64_t job_id) {
  if (!bell_enabled(ctx.settings_store)) return;
  ctx.bell_store.retire_bell_dedup_key(dedup_key(job_id));
}

// A missing member, one that is not a string and one of blanks alone all give none, so callers
// have a single case to test: "  sh010 " gives "sh010".
std::optional<std::string> trimmed_str_field(const util::Json& value, std::string_view member) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(member);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string t = util::trim_unicode_ws(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> read_failure_reason(const util::Json& data) {
  if (!data.is_object()) return std::nullopt;
  // The farm's reason as the job's own page reads it: a code or its sentence.
  if (auto reason = trimmed_str_field(data, "reason")) return reason;
  // Without a reason text, the code counts only when is_failed is truly true: {"is_failed": true,
  // "code": "x"} gives "x", and with false or no flag it gives none.
  auto failed = data.find("is_failed");
  if (failed == data.end() || !failed->is_boolean() || !failed->get<bool>()) return std::nullopt;
  auto code = trimmed_str_field(data, "code");
  // This code says that there was no failure, so it is no reason to show.
  if (code && *code == "not_failed") return std::nullopt;
  return code;
}

// {"job": 42} with the reason "x" and the scene "s" becomes
// {"job":42,"reason_code":"x","scene":"s"}; an absent value adds no member, and params that are
// not an object are replaced by an empty one.
std::string enriched_params(util::Json params, const std::optional<std::string>& reason,
                            const std::optional<std::string>& scene) {
  if (!params.is_object()) params = util::Json::object();
  if (scene) params["scene"] = *scene;
  if (reason) params["reason_code"] = *reason;
  return params.dump();  // an object keeps its members in name order
}

void bell_enrich_failure(const WorkerContext& ctx, const EnrichInput& input) {
  try {
    // Both requests at once: the reason on a task of its own, the job here.
    auto reason_answer = util::Runtime::shared().spawn_with_result(
        [api = ctx.api, id = input.job_id] { return fetch(api, id, "/failure-reason"); });
    std::optional<util::Json> job_answer = fetch(ctx.api, input.job_id, "");
    // Waits for the other task, so both answers go into a single update of the row.
    std::optional<util::Json> reason_data = reason_answer.get();
    std::optional<std::string> reason = reason_data ? read_failure_reason(*reason_data) : std::nullopt;
    std::optional<std::string> scene = job_answer ? trimmed_str_field(*job_answer, "scene_name") : std::nullopt;
    // With nothing learned the row keeps its first params, and the page is not told of a change.
    if (!reason && !scene) return;
    ctx.bell_store.enrich_bell_item(input.row_id, scene, enriched_params(input.params, reason, scene));
  } catch (...) {
    log::warn(kLogTarget, "bell: reason/scene not stored",
              {log::display("error", util::error_chain_text(std::current_exception()))});
    // Leaves before the change hook, as no update is known to have been stored.
    return;
  }
  call_change_hook(ctx);
}

// The tasks hold the context and the queues by shared pointer, not this struct, so they can finish
// after the hook is gone.
struct BellHook::Shared {
  std::shared_ptr<const WorkerContext> ctx;
  std::shared_ptr<util::sync::Channel<BellMsg>> queue = std::make_shared<util::sync::Channel<BellMsg>>();
  std::mutex slot_mu;
  // Must stay declared after queue, which it copies on construction. An empty slot means that the
  // tasks have been started.
  std::shared_ptr<util::sync::Channel<BellMsg>> receiver_slot = queue;  // until the first message
  std::atomic<std::uint32_t> started{0};
};

BellHook::BellHook(WorkerContext ctx, std::shared_ptr<const platform::Clock> clock)
    : shared_(std::make_shared<Shared>()), seen_(ctx.limits.seen_cap), clock_(std::move(clock)) {
  // The move comes after the member initializers, where seen_ still reads its cap from ctx.
  shared_->ctx = std::make_shared<const WorkerContext>(std::move(ctx));
}

// The closed queue ends the worker's receive loop, which in turn closes the enrichment queue.
BellHook::~BellHook() { shared_->queue->close(); }

const WorkerContext& BellHook::context() const { return *shared_->ctx; }

std::uint32_t BellHook::workers_started() const { return shared_->started.load(); }

void BellHook::submit(BellMsg message) {
  {
    // Under the lock, the first of several simultaneous submits takes the slot and the others find
    // it empty, so the tasks start once.
    std::lock_guard lock(shared_->slot_mu);
    if (auto rx = std::move(shared_->receiver_slot)) {
      shared_->receiver_slot.reset();
      auto ctx = shared_->ctx;
      auto enrich = std::make_shared<EnrichQueue>();
      // At least one task runs even with a limit of 0; otherwise the inputs would pile up with no
      // one to take them.
      for (std::size_t i = 0; i < std::max<std::size_t>(1, ctx->limits.enrich_tasks); ++i)
        util::Runtime::shared().spawn([ctx, enrich] { enrichment_task(ctx, enrich); });
      util::Runtime::shared().spawn(
          [ctx, rx, enrich] { bell_worker_guard([&] { bell_worker_loop(ctx, rx, enrich); }); });
      shared_->started.fetch_add(1);
    }
  }
  shared_->queue->send(std::move(message));  // refused once the worker ended: dropped
}

void BellHook::on_event(const realtime::LiveJobEvent& event, bool) {
  if (event.job_id < 1) return;
  switch (classify_job_event(event.status.state)) {
    // Neither state touches the key or seen_, so a failure recorded earlier stays as it is.
    case JobEventClass::completed:
    case JobEventClass::deleted:
      return;
    case JobEventClass::failed: {
      // Forgetting the job lets its next unfinished state send a Retire again: failed, running,
      // failed gives Record, Retire, Record.
      seen_.erase(event.job_id);
      // An event without a valid user falls back to the signed-in account; with neither, the
      // failure is dropped, since an item needs an owner.
      std::optional<std::int64_t> account =
          event.user_id >= 1 ? std::optional<std::int64_t>(event.user_id) : signed_in_account_id(context().bell_store);
      if (!account) return;
      // An event without a positive time is dated by the clock.
      std::int64_t at = event.ts > 0 ? event.ts : clock_->unix_now();
      submit(Record{event.job_id, *account, at});
      return;
    }
    case JobEventClass::other:
      // A job that reports the same kind of state many times sends a Retire only when seen_ takes
      // it as new, which spares the worker the repeats.
      if (seen_.insert(event.job_id)) submit(Retire{event.job_id});
      return;
  }
}

std::function<void()> BellHook::on_force_logout() {
  // The returned function holds the context itself, so it can be called after the hook is gone.
  auto ctx = shared_->ctx;
  return [ctx] { state::read_bell_owner(ctx->bell_store, ctx->settings_store); };
}

std::shared_ptr<BellHook> start_bell(const std::shared_ptr<context::AppContext>& ctx, std::function<void()> change_hook,
                                     BellProbes probes) {
  // Filled by position: the values must follow the order of WorkerContext's fields.
  WorkerContext w{ctx->bell_store,
                  ctx->settings_store,
                  ctx->api,
                  std::move(change_hook),
                  {},
                  std::move(probes.steps),
                  std::move(probes.enrichments),
                  {},
                  {}};
  return std::make_shared<BellHook>(std::move(w), ctx->clock);
}

}  // namespace pmf::bell
