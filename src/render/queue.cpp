/*
 * Turns a render request into a stored queue row and hands that row to the driver for its first
 * send. The body is built once, a key is drawn and the row inserted under it, and only then is the
 * key armed, published as the last job id and submitted. That order leaves a row behind when the
 * send fails, so a resume can use it. The scope helpers decide which account a stored row belongs
 * to.
 */
#include "render/queue.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "state/render_registries.hpp"

namespace pmf::render {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::render";
// Draws before an enqueue gives up on a key that is always taken.
constexpr int kKeyTries = 4;

util::Json gamma_value(const std::optional<double>& v) {
  double g = v.value_or(1.0);
  return std::isfinite(g) ? util::Json(g) : util::Json(nullptr);
}

}  // namespace

bool row_belongs_to(const state::RenderJobRow& row, const AccountScope& scope) {
  // An owner id settles the matter alone: a row of owner 7 does not fall back to the prefix, even
  // when the scope has no owner and the prefixes agree.
  if (row.owner_user_id) return scope.owner_user_id && *scope.owner_user_id == *row.owner_user_id;
  // Without the empty check, a row with neither owner nor prefix would belong to any scope that
  // lacks a prefix.
  return !row.space_prefix.empty() && row.space_prefix == scope.space_prefix;
}

std::string scope_text(const AccountScope& scope) {
  // "~" marks "no owner": no decimal id is written with it.
  std::string owner = scope.owner_user_id ? std::to_string(*scope.owner_user_id) : std::string("~");
  // The owner part holds no bar, so the first one ends it whatever the prefix contains: "7|ab"
  // against "~|ab".
  return owner + "|" + scope.space_prefix;
}

// Starts unpinned and without an owner. Copies of the driver share the last_job_id cell through
// its pointer, so a job enqueued on one copy shows on the others.
RenderQueueDriver new_render_driver(api::ApiClient client, state::RenderJobStore store) {
  return RenderQueueDriver{std::nullopt,
                           std::move(client),
                           std::move(store),
                           std::make_shared<util::Locked<std::optional<std::string>>>(),
                           false,
                           {}};
}

std::string build_request_body(const RenderRequest& r) {
  util::Json body = util::Json::object();
  body["scene_path"] = r.scene_path;
  body["priority"] = r.priority;
  body["rendering_processor"] = r.rendering_processor;
  body["software_version"] = r.software_version;
  body["engine_version"] = r.engine_version;
  body["frame_per_task"] = r.frame_per_task;
  body["render_output_file"] = r.render_output_file;
  body["use_cache_assets"] = r.use_cache_assets;
  // Other dcc kinds get none of these members, and the two gamma values go out only while
  // correction is on.
  if (r.dcc == state::DccKind::max3ds) {
    body["type"] = r.type.value_or("animation");
    body["gamma_correction"] = r.gamma_correction;
    if (r.gamma_correction) {
      body["input_gamma"] = gamma_value(r.input_gamma);
      body["output_gamma"] = gamma_value(r.output_gamma);
    }
  }
  // Only names not yet written are taken: an extra "type" is ignored for max3ds but kept for
  // another dcc.
  for (const auto& [name, value] : r.extra)
    if (!body.contains(name)) body[name] = value;
  // Json keeps its members in byte order; the dump is compact. Text that is
  // not UTF-8 (a path from the plug-in) is written with U+FFFD.
  return body.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::string format_render_key(const util::KeyBytes& bytes, std::uint64_t counter) {
  char out[32 + 1 + 16 + 1];
  // Each call writes two digits and a terminator that the next one overwrites, the last by the
  // dash at offset 32. This relies on 16 bytes; counter 10 ends the key in "-000000000000000a".
  for (std::size_t i = 0; i < bytes.size(); ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  std::snprintf(out + 32, sizeof out - 32, "-%016llx", static_cast<unsigned long long>(counter));
  return out;
}

std::string draw_render_key(state::RenderRegistries& registries) {
  if (registries.key_source) return registries.key_source();
  // Restarts at 0 with each process, so keys of different runs differ by their random part; the
  // atomic add gives concurrent draws different numbers.
  static std::atomic<std::uint64_t> counter{0};
  util::KeyBytes bytes = util::fresh_key_bytes();
  return format_render_key(bytes, counter.fetch_add(1));
}

std::int64_t enqueue_render_job(RenderQueueDriver& driver, const RenderRequest& request) {
  // Pinning replaces this local copy only; the driver's own client stays as it was.
  api::ApiClient client = driver.client;
  if (!driver.pinned) {
    auto key = api::current_account_key(driver.client);
    if (!key) throw command::CmdError(command::Code::auth_no_token, "not signed in — nothing was sent");
    client = api::pin_client_to_account(driver.client, *key);
  }
  state::RenderJobRow row;
  row.dcc = std::string(state::farm_token(request.dcc));
  row.space_prefix = request.space_prefix;
  row.package_job_id = request.package_job_id;
  row.state = state::RenderJobState::pending;
  row.owner_user_id = driver.owner;
  state::RenderRegistries& registries = driver.store.registries();
  // A key already in the table belongs to another request: never go on
  // with a row that is not the one stored.
  bool stored = false;
  row.payload_json = build_request_body(request);
  for (int attempt = 0; attempt < kKeyTries && !stored; ++attempt) {
    // Job id and idempotency key are the same text, and a retry changes nothing else in the row.
    row.job_id = row.idempotency_key = draw_render_key(registries);
    stored = driver.store.insert_render_job(row) == 1;
    if (!stored)
      log::warn(kLogTarget, "render submit: the drawn key is already in the queue — drawing another",
                {log::text("job_id", row.job_id)});
  }
  if (!stored) {
    throw command::CmdError(command::Code::internal,
                            "enqueue render job: every drawn idempotency key was already in the queue (" +
                                std::to_string(kKeyTries) + " tries) — nothing was stored or sent");
  }
  // Armed after the insert, so a key that was refused never enters the set.
  registries.with_keys([&](state::SubmitKeyState& k) { k.armed.insert(row.job_id); });
  *driver.last_job_id->lock() = row.job_id;
  // The last job id is already set here, so it can be read even if the hook or the send throws.
  if (driver.hook) driver.hook(DriveStep::stored, row);
  return submit_render_job(driver, client, row, std::nullopt);
}

}  // namespace pmf::render
