#pragma once
// The local render queue: every render request is stored under a frozen
// idempotency key before a byte goes to the farm, then sent by the driver
// (render/driver.hpp). Rows are only ever sent under the account that made
// them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "state/dcc_kind.hpp"
#include "state/render_store.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/random_bytes.hpp"

namespace pmf::render {

struct RenderRequest {
  std::string scene_path, rendering_processor, software_version, engine_version, render_output_file;
  std::int64_t priority = 0;
  std::int64_t frame_per_task = 0;
  bool use_cache_assets = false;
  bool gamma_correction = false;
  std::optional<std::string> type;
  std::optional<double> input_gamma, output_gamma;
  state::DccKind dcc = state::DccKind::max3ds;  // stored and routed by its farm_token
  std::map<std::string, util::Json> extra;      // further body members; never replace the fixed ones
  std::string space_prefix;
  std::optional<std::string> package_job_id;
};

// The account a queue row belongs to (the resume calls it the row owner).
struct AccountScope {
  std::optional<std::int64_t> owner_user_id;
  std::string space_prefix;
};
using RowOwner = AccountScope;

// A row with an owner id belongs to a scope with the same id; a row without
// one, to a scope with its (non-empty) space prefix.
bool row_belongs_to(const state::RenderJobRow& row, const AccountScope& scope);
// One text per scope: equal exactly when owner and prefix are equal.
std::string scope_text(const AccountScope& scope);

// Test hook points of one drive (crash and account-switch tests).
enum class DriveStep {
  stored,    // the row is in the table and armed; nothing sent yet
  answered,  // the create request has its answer; the row is not marked yet
};

// The handle through which rows are enqueued and sent; cheap, one per piece
// of work. The store's registries are shared by every driver of the process.
struct RenderQueueDriver {
  std::optional<std::int64_t> owner;  // written into owner_user_id of enqueued rows
  api::ApiClient client;
  state::RenderJobStore store;
  std::shared_ptr<util::Locked<std::optional<std::string>>> last_job_id;
  bool pinned = false;  // client is already pinned to the requesting account
  std::function<void(DriveStep, const state::RenderJobRow&)> hook;
};

RenderQueueDriver new_render_driver(api::ApiClient client, state::RenderJobStore store);

// The frozen body: compact JSON, members in byte order of their names.
std::string build_request_body(const RenderRequest& request);
// 32 lower-case hex digits of the bytes, "-", the counter in 16 hex digits.
std::string format_render_key(const util::KeyBytes& bytes, std::uint64_t counter);
// A fresh key: random bytes and the queue's process-wide counter (or the
// registries' key source when a test set one).
std::string draw_render_key(state::RenderRegistries& registries);

// Stores the request as a pending row and sends it once (submit_render_job).
// Answers the farm job id, or throws the CmdError of the first send.
std::int64_t enqueue_render_job(RenderQueueDriver& driver, const RenderRequest& request);

}  // namespace pmf::render
