#pragma once
// Page commands of the render-jobs screen: the local queue, the credits,
// the resume of pending submissions, and the farm job list with its
// quality-control summaries.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::render {

// The signed-in account's newest queue rows (at most 50, one per farm job).
util::OrderedJson render_jobs(context::AppContext& ctx);
// The user's credits from the farm.
double credits_check(context::AppContext& ctx);

// Sends the pending rows of the signed-in account; answers the number sent.
std::uint64_t render_resume_all(context::AppContext& ctx);

// History page 1 and recent page 1 merged by job id (recent wins), each with
// its QC summary when the farm has one. Throws the history failure when
// both pages fail.
util::OrderedJson render_job_meta(context::AppContext& ctx);

// The summaries of a "/render/qc-reports" answer (untrusted input): members
// of `data` keyed by canonical decimal ids; anything else gives none.
std::vector<std::pair<std::int64_t, util::Json>> read_qc_summaries(const util::Json& answer);

}  // namespace pmf::render
