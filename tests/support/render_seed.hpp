#pragma once
// Seeds rows of the render-submission queue through its store, as an
// earlier run of the application would have left them.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "state/render_store.hpp"

namespace pmf::test {

// A pending Maya request of the account (owner id and/or space prefix).
inline state::RenderJobRow pending_render_row(const std::string& key, std::optional<std::int64_t> owner,
                                              const std::string& space_prefix = "") {
  state::RenderJobRow r;
  r.job_id = r.idempotency_key = key;
  r.dcc = "maya";
  r.space_prefix = space_prefix;
  r.payload_json =
      R"({"engine_version":"7.3","frame_per_task":1,"priority":10,"render_output_file":"out.exr",)"
      R"("rendering_processor":"gpu","scene_path":"projects/robot/robot_walk.mb","software_version":"2025",)"
      R"("use_cache_assets":false})";
  r.state = state::RenderJobState::pending;
  r.owner_user_id = owner;
  return r;
}

inline void seed_render_row(const state::RenderJobStore& store, const state::RenderJobRow& row) {
  if (store.insert_render_job(row) != 1) throw std::runtime_error("render queue key already taken: " + row.job_id);
}

}  // namespace pmf::test
