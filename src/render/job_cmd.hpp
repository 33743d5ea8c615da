#pragma once
// The job detail family of page commands: one farm request each, the
// farm's `data` passed on unchanged (members in key order), nothing kept.
// Bodies of board posts are page input, read by the decoders below.
#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::render {

// Reads of one job: GET "/render/{id}{suffix}".
util::Json render_job_one(context::AppContext& ctx, std::int64_t id);
util::Json job_failure_reason(context::AppContext& ctx, std::int64_t id);
// "common.requested-resource-not-found" becomes "analysis.none" (no
// Retry-After, no params).
util::Json job_analysis_result(context::AppContext& ctx, std::int64_t id);
util::Json job_plaintext_log(context::AppContext& ctx, std::int64_t id);
util::Json job_qc_report(context::AppContext& ctx, std::int64_t id);
util::Json job_board(context::AppContext& ctx, std::int64_t id);

// Board posts; never retried.
util::Json job_board_say(context::AppContext& ctx, std::int64_t id, const api::BoardSayReq& body);
util::Json job_board_answer(context::AppContext& ctx, std::int64_t id, const api::BoardAnswerReq& body);
util::Json job_board_flag(context::AppContext& ctx, std::int64_t id, const api::BoardFlagReq& body);

// GET "/chat/dialogues" with "state" then "page", each only when given.
util::Json chat_dialogues(context::AppContext& ctx, const std::optional<std::string>& state,
                          std::optional<std::uint32_t> page);

// Readers of the page's `body` argument (untrusted input); a value that
// fits no form throws command::ArgumentRefused with the dispatcher's reason.
api::BoardSayReq decode_board_say_req(const util::Json& value);
api::BoardAnswerReq decode_board_answer_req(const util::Json& value);
api::BoardFlagReq decode_board_flag_req(const util::Json& value);

}  // namespace pmf::render
