// Farm answers: the strict JSON reader and every record reader over what it
// builds, the error-body fields, Retry-After and Date values, and the claims
// of an access token. Readers may refuse (pmf::util::Error) but never fail
// otherwise; records with a writer read back as themselves.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/server_clock.hpp"
#include "auth/claims.hpp"
#include "command/cmd_error.hpp"
#include "fuzz_check.hpp"
#include "transport/progress_event.hpp"
#include "util/error.hpp"
#include "util/json_read.hpp"

namespace {

using pmf::util::Json;
namespace api = pmf::api;
namespace transport = pmf::transport;

// Goes through the dumped text, not the in-memory value, so a round trip also puts what the writer
// produced through the strict reader.
Json reparse(const pmf::util::OrderedJson& written) { return pmf::util::parse_json_strict(written.dump()); }

// Swallows pmf::util::Error alone; any other exception leaves the fuzz target uncaught and ends
// the process. A PMF_FUZZ_CHECK inside the callable still counts, because it aborts instead of
// throwing.
template <class F>
void refused_or_read(F&& read) {
  try {
    read();
  } catch (const pmf::util::Error&) {
  }
}

// Every reader gets the same value, whatever its shape. Each has its own refused_or_read, so one
// refusal does not keep the later readers from running.
void read_records(const Json& v) {
  refused_or_read([&] { (void)api::read_profile(v); });
  refused_or_read([&] { (void)api::read_mpu_create_resp(v); });
  refused_or_read([&] { (void)api::read_list_parts_resp(v); });
  refused_or_read([&] { (void)api::read_sign_batch_resp(v); });
  refused_or_read([&] { (void)api::read_single_put_sign_resp(v); });
  refused_or_read([&] { (void)api::read_download_sign_batch_resp(v); });
  refused_or_read([&] { (void)api::read_url_shape(v); });
  refused_or_read([&] { (void)api::read_sts_session(v); });
  refused_or_read([&] { (void)api::read_delete_objects_resp(v); });
  refused_or_read([&] { (void)api::read_manifest_page_resp(v); });
  refused_or_read([&] { (void)api::read_omitted_list(v); });
  refused_or_read([&] {
    // Only a record the reader accepted reaches the writer; a refusal here skips the comparisons
    // below.
    const auto c = api::read_complete_commit_resp(v);
    const auto back = api::read_complete_commit_resp(reparse(api::write_complete_commit_resp(c)));
    PMF_FUZZ_CHECK(back.synced == c.synced && back.decision == c.decision);
    PMF_FUZZ_CHECK(back.critical_missing == c.critical_missing);
    // Must come before the loop, which indexes back.omitted by the size of c.omitted.
    PMF_FUZZ_CHECK(back.omitted.size() == c.omitted.size());
    for (std::size_t i = 0; i < c.omitted.size(); ++i) {
      PMF_FUZZ_CHECK(back.omitted[i].key == c.omitted[i].key && back.omitted[i].reason == c.omitted[i].reason &&
                     back.omitted[i].tier == c.omitted[i].tier);
    }
  });
  refused_or_read([&] {
    const auto f = api::read_board_flag_req(v);
    const auto back = api::read_board_flag_req(reparse(api::write_board_flag_req(f)));
    PMF_FUZZ_CHECK(back.ref == f.ref && back.kind == f.kind);
  });
  refused_or_read([&] {
    const auto a = api::read_board_answer_req(v);
    const auto back = api::read_board_answer_req(reparse(api::write_board_answer_req(a)));
    PMF_FUZZ_CHECK(back.thread_id == a.thread_id && back.answer_key == a.answer_key);
  });
  refused_or_read([&] {
    const auto s = api::read_board_say_req(v);
    // On two bools != is an exclusive or: a record with both text and chip_value aborts, and so
    // does one with neither.
    PMF_FUZZ_CHECK(s.text.has_value() != s.chip_value.has_value());
    const auto back = api::read_board_say_req(reparse(api::write_board_say_req(s)));
    PMF_FUZZ_CHECK(back.text == s.text && back.chip_value == s.chip_value);
  });
  // From here on the calls stand outside refused_or_read, so even a pmf::util::Error would end the
  // run.
  const Json clean = pmf::util::without_duplicate_marks(v);
  PMF_FUZZ_CHECK(clean.type() == v.type());
  (void)api::json_message_field(v);
  // A missing code has to come back as no value, never as an empty string.
  if (auto code = api::json_error_code(v)) PMF_FUZZ_CHECK(!code->empty());
  (void)api::parse_api_error_body(400, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The record readers need parsed JSON; the calls below take the raw bytes, so they run on input
  // that is not JSON too.
  if (auto v = pmf::util::try_parse_json(text)) read_records(*v);
  refused_or_read([&] { (void)api::read_plugin_latest_body(text); });
  // The registry's release: a version that reaches a file name and loader
  // lines is a plain word, the URL https, the checksum lower case.
  try {
    // Has its own try because a CmdError is a permitted refusal here as well, though with one code
    // only.
    if (auto rel = api::read_plugin_release(text, "blender")) {
      PMF_FUZZ_CHECK(api::is_plugin_version_text(rel->version));
      PMF_FUZZ_CHECK(rel->version.find_first_of("/\\\n\r ") == std::string::npos);
      // Neither name contains a character from the set above, so both need their own check.
      PMF_FUZZ_CHECK(rel->version != "." && rel->version != "..");
      // Rules out upper case only; an empty checksum passes.
      for (char c : rel->sha256) PMF_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      PMF_FUZZ_CHECK(!rel->url.empty());
    }
  } catch (const pmf::util::Error&) {
  } catch (const pmf::command::CmdError& e) {
    PMF_FUZZ_CHECK(e.code == pmf::command::Code::dcc_download_failed);
  }
  refused_or_read([&] {
    for (const auto& e : transport::read_omitted_keys(text)) (void)e;
  });

  (void)api::map_http_error(503, text);
  const std::string capped = api::cap_body_text(text, 64);
  // Text of up to 64 bytes must come back unchanged. Longer text may exceed the cap a little: 65
  // bytes in may give at most 95 out.
  PMF_FUZZ_CHECK(text.size() <= 64 ? capped == text : capped.size() < 64 + 32);
  if (auto secs = api::parse_retry_after_value(text, 0)) (void)*secs;
  (void)api::parse_rfc2822(text);

  refused_or_read([&] { (void)pmf::auth::decode_jwt_claims(text); });
  const std::string key = pmf::auth::token_account_key(text);
  // Holds for any bytes, token or not; rfind from position 0 matches at the start only.
  PMF_FUZZ_CHECK(key.rfind("sub:", 0) == 0 || key.rfind("tok:", 0) == 0);
  return 0;
}
