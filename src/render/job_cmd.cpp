/*
 * Carries page commands about a farm job to the farm client and hands the JSON answer back. Job
 * commands build a FarmCall from the context and pass it to one of two helpers, one for reads and
 * one for board posts; the dialogue list makes its call directly. Two commands do more than pass
 * the answer on: the single job read adds a member, and the analysis read rewords one error. The
 * decoders stand apart, as they need no context and turn page JSON into the request types the
 * posts take.
 */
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

// The farm client and the limit a job's reads and the board's posts go by.
struct FarmCall {
  // Borrowed, not owned: a FarmCall must not outlive the client it was built from, so the commands
  // make one per request and drop it.
  api::ApiClient& client;
  std::chrono::milliseconds limit;
};

// The limit is copied from the registries at each call, so a changed limit counts from the next
// request on.
FarmCall farm_call(const std::shared_ptr<api::ApiClient>& api, const state::RenderJobStore& jobs) {
  return {context::farm_client(api), jobs.registries().limits.farm_call};
}

util::Json read_job(const FarmCall& call, std::int64_t id, std::string_view suffix) {
  return api::render_api_get(call.client, id, suffix, call.limit);
}

util::Json post_board(const FarmCall& call, std::int64_t id, std::string_view suffix, util::OrderedJson body) {
  return api::render_api_post(call.client, id, suffix, std::move(body), call.limit);
}

// Only util::Error becomes ArgumentRefused, with the text of its whole chain; other exceptions
// pass through unchanged.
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
  util::Json job = read_job(farm_call(ctx.api, ctx.render_store), id, "");
  // Only an object can take the extra member, so any other answer goes back as it came.
  if (!job.is_object()) return job;
  auto status = job.find("job_status");
  // A missing or non-text job_status leaves the job without an added job_state, and get_ref is
  // reached only for a string.
  if (status != job.end() && status->is_string())
    job["job_state"] =
        std::string(state::job_state_text(state::parse_job_state(status->get_ref<const std::string&>())));
  return job;
}
util::Json job_failure_reason(context::AppContext& ctx, std::int64_t id) {
  return read_job(farm_call(ctx.api, ctx.render_store), id, "/failure-reason");
}
util::Json job_plaintext_log(context::AppContext& ctx, std::int64_t id) {
  return read_job(farm_call(ctx.api, ctx.render_store), id, "/plaintext-log");
}
util::Json job_qc_report(context::AppContext& ctx, std::int64_t id) {
  return read_job(farm_call(ctx.api, ctx.render_store), id, "/qc-report");
}
util::Json job_board(context::AppContext& ctx, std::int64_t id) {
  return read_job(farm_call(ctx.api, ctx.render_store), id, "/board");
}

util::Json job_analysis_result(context::AppContext& ctx, std::int64_t id) {
  try {
    return read_job(farm_call(ctx.api, ctx.render_store), id, "/analysis-result");
  } catch (const command::CmdError& e) {
    // Only this code is reworded, built anew from the message alone; the bare rethrow below keeps
    // every other CmdError whole.
    if (e.code == command::Code::common_requested_resource_not_found)
      throw command::CmdError(command::Code::analysis_none, e.message);
    throw;
  }
}

util::Json job_board_say(context::AppContext& ctx, std::int64_t id, const api::BoardSayReq& body) {
  return post_board(farm_call(ctx.api, ctx.render_store), id, "/board/say", api::write_board_say_req(body));
}

util::Json job_board_answer(context::AppContext& ctx, std::int64_t id, const api::BoardAnswerReq& body) {
  return post_board(farm_call(ctx.api, ctx.render_store), id, "/board/answer", api::write_board_answer_req(body));
}

util::Json job_board_flag(context::AppContext& ctx, std::int64_t id, const api::BoardFlagReq& body) {
  return post_board(farm_call(ctx.api, ctx.render_store), id, "/board/flag", api::write_board_flag_req(body));
}

util::Json chat_dialogues(context::AppContext& ctx, const std::optional<std::string>& state,
                          std::optional<std::uint32_t> page) {
  // Presence decides, not the value: page 0 is sent as "0", while an absent page adds nothing.
  // State "open" with page 2 gives state=open, then page=2.
  std::vector<std::pair<std::string, std::string>> query;
  if (state) query.emplace_back("state", *state);
  if (page) query.emplace_back("page", std::to_string(*page));
  const FarmCall call = farm_call(ctx.api, ctx.render_store);
  return api::render_api_call(call.client, api::Method::get, "/chat/dialogues", std::move(query), std::nullopt,
                              call.limit);
}

// The lambda runs before decode returns, so capturing the argument by reference is enough.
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
