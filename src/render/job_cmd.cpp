#include "render/job_cmd.hpp"

#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "command/command_args.hpp"
#include "context/app_context.hpp"
#include "state/live_job.hpp"
#include "state/render_registries.hpp"
#include "util/error.hpp"

namespace pmf::render {

namespace {

api::ApiClient& client_of(context::AppContext& ctx) {
  if (!ctx.api) throw command::CmdError("internal", "the farm API client is not available");
  return *ctx.api;
}

std::chrono::milliseconds call_limit(context::AppContext& ctx) {
  return ctx.render_store.registries().limits.farm_call;
}

util::Json read_job(context::AppContext& ctx, std::int64_t id, std::string_view suffix) {
  return api::render_api_get(client_of(ctx), id, suffix, call_limit(ctx));
}

util::Json post_board(context::AppContext& ctx, std::int64_t id, std::string_view suffix, util::OrderedJson body) {
  return api::render_api_post(client_of(ctx), id, suffix, std::move(body), call_limit(ctx));
}

template <class F>
auto decode(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const util::Error& e) {
    throw command::ArgumentRefused(util::error_chain_text(e));
  }
}

}  // namespace

// The farm's job with its status's state beside the text: the page words
// the state, never the text.
util::Json render_job_one(context::AppContext& ctx, std::int64_t id) {
  util::Json job = read_job(ctx, id, "");
  if (!job.is_object()) return job;
  auto status = job.find("job_status");
  if (status != job.end() && status->is_string())
    job["job_state"] =
        std::string(state::job_state_text(state::parse_job_state(status->get_ref<const std::string&>())));
  return job;
}
util::Json job_failure_reason(context::AppContext& ctx, std::int64_t id) {
  return read_job(ctx, id, "/failure-reason");
}
util::Json job_plaintext_log(context::AppContext& ctx, std::int64_t id) { return read_job(ctx, id, "/plaintext-log"); }
util::Json job_qc_report(context::AppContext& ctx, std::int64_t id) { return read_job(ctx, id, "/qc-report"); }
util::Json job_board(context::AppContext& ctx, std::int64_t id) { return read_job(ctx, id, "/board"); }

util::Json job_analysis_result(context::AppContext& ctx, std::int64_t id) {
  try {
    return read_job(ctx, id, "/analysis-result");
  } catch (const command::CmdError& e) {
    if (e.code == "common.requested-resource-not-found") throw command::CmdError("analysis.none", e.message);
    throw;
  }
}

util::Json job_board_say(context::AppContext& ctx, std::int64_t id, const api::BoardSayReq& body) {
  return post_board(ctx, id, "/board/say", api::write_board_say_req(body));
}

util::Json job_board_answer(context::AppContext& ctx, std::int64_t id, const api::BoardAnswerReq& body) {
  return post_board(ctx, id, "/board/answer", api::write_board_answer_req(body));
}

util::Json job_board_flag(context::AppContext& ctx, std::int64_t id, const api::BoardFlagReq& body) {
  return post_board(ctx, id, "/board/flag", api::write_board_flag_req(body));
}

util::Json chat_dialogues(context::AppContext& ctx, const std::optional<std::string>& state,
                          std::optional<std::uint32_t> page) {
  std::vector<std::pair<std::string, std::string>> query;
  if (state) query.emplace_back("state", *state);
  if (page) query.emplace_back("page", std::to_string(*page));
  return api::render_api_call(client_of(ctx), api::Method::get, "/chat/dialogues", std::move(query), std::nullopt,
                              call_limit(ctx));
}

api::BoardSayReq decode_board_say_req(const util::Json& value) {
  return decode([&] { return api::read_board_say_req(value); });
}

api::BoardAnswerReq decode_board_answer_req(const util::Json& value) {
  return decode([&] { return api::read_board_answer_req(value); });
}

api::BoardFlagReq decode_board_flag_req(const util::Json& value) {
  return decode([&] { return api::read_board_flag_req(value); });
}

}  // namespace pmf::render
