/*
 * Posts the two completion requests of an upload and turns the farm's statuses into typed answers.
 * Refusals that the caller is expected to handle come back as values: a conditional rejection for
 * a multipart upload, the missing keys for a plain one. Other failures are thrown as command
 * errors, with the message taken from the JSON body when there is one.
 */
#include "api/upload_calls.hpp"

#include "api/errors.hpp"
#include "util/http/status.hpp"
#include "util/json_read.hpp"

namespace pmf::api {
namespace {

// The `message` of a JSON object answer; empty for anything else.
std::string message_of(const util::http::Response& r) {
  auto body = util::try_parse_json(r.body);
  return body ? json_message_field(*body) : std::string();
}

}  // namespace

MpuCompleteAnswer mpu_complete(const ApiClient& client, const std::string& upload_id, const std::string& key,
                               const std::vector<CompletePartRef>& parts, const std::string& crc32_text,
                               std::uint64_t object_size) {
  util::Json list = util::Json::array();
  for (const auto& p : parts) list.push_back(util::Json{{"PartNumber", p.part_number}, {"ETag", p.etag}});
  util::Json body = {{"uploadId", upload_id},         {"key", key},
                     {"parts", std::move(list)},      {"crc32", crc32_text},
                     {"checksumType", "FULL_OBJECT"}, {"objectSize", object_size}};
  util::http::Response r = api_post_json(client, "/uploads/mpu/complete", std::move(body), true);
  if (util::http::is_2xx(r.status)) return MpuCompleteAnswer::completed;
  // Tested before the general mapping, so a 400 becomes a bad digest whatever its body says.
  if (r.status == 400)
    throw command::CmdError(command::Code::aws_bad_digest,
                            "mpu complete 400 (BadDigest — parts did not fold to the declared checksum)");
  FarmAnswerError mapped = farm_answer_error(r, message_of(r));
  // The decision rests on the mapped code, not on the status, because a 409 can carry other
  // reasons, and those are thrown below.
  if (mapped.code == command::Code::uploads_conditional_conflict ||
      mapped.code == command::Code::uploads_precondition_failed)
    return MpuCompleteAnswer::conditional_rejection;
  throw mapped;
}

PlainCompleteResp complete_upload_plain(const ApiClient& client, const std::string& prefix_with_slash,
                                        const std::vector<std::string>& expected_keys,
                                        const std::optional<std::string>& lease_token) {
  util::Json body = {{"projectPrefix", prefix_with_slash}, {"expectedKeys", expected_keys}};
  if (lease_token) body["leaseToken"] = *lease_token;
  util::http::Response r = api_post_json(client, "/uploads/complete", std::move(body), true);
  if (util::http::is_2xx(r.status)) return {true, {}};
  // An unreadable body becomes null, so both the error path and the 409 path can go on without a
  // parse failure.
  util::Json answer = util::try_parse_json(r.body).value_or(util::Json(nullptr));
  if (r.status != 409) throw farm_answer_error(r, json_message_field(answer));
  PlainCompleteResp out;
  // The list may stand at the top level or under "data": {"missing":["a"]} and
  // {"data":{"missing":["a"]}} both give "a". When "data" is present, only it is searched.
  const util::Json* holder = &answer;
  if (answer.is_object()) {
    auto d = answer.find("data");
    if (d != answer.end()) holder = &*d;
  }
  if (holder->is_object()) {
    auto it = holder->find("missing");
    if (it != holder->end() && it->is_array())
      for (const util::Json& k : *it)
        if (k.is_string()) out.missing.push_back(k.get<std::string>());
  }
  // synced stays false here even when no key could be read, so an empty missing list does not mean
  // success.
  return out;
}

}  // namespace pmf::api
