// Farm answers of the render queue and the page's board bodies: the create
// and resolve classifiers over any status and body, the QC summary reader,
// and the three board body decoders. Input: a decimal status on the first
// line, then the body. Nothing may fail but a refused board body.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "command/command_args.hpp"
#include "fuzz_check.hpp"
#include "render/cmd.hpp"
#include "render/copies.hpp"
#include "render/driver.hpp"
#include "render/job_cmd.hpp"
#include "util/json_read.hpp"

namespace {

using pmf::util::Json;
namespace api = pmf::api;
namespace render = pmf::render;

int status_of(std::string_view line) {
  int s = 0;
  for (char c : line.substr(0, 3))
    if (c >= '0' && c <= '9') s = s * 10 + (c - '0');
  return s;
}

template <class Decode, class Write>
void board_body(const Json& v, Decode decode, Write write) {
  try {
    auto body = decode(v);
    auto again = decode(pmf::util::parse_json_strict(write(body).dump()));
    PMF_FUZZ_CHECK(write(again) == write(body));
  } catch (const pmf::command::ArgumentRefused&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  int status = status_of(nl == std::string_view::npos ? text : text.substr(0, nl));
  std::string_view raw = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  Json body = pmf::util::try_parse_json(raw).value_or(Json(nullptr));

  auto sent = render::classify_create_answer(status, body);
  using Send = render::SendOutcome::Kind;
  if (sent.kind == Send::created) PMF_FUZZ_CHECK(sent.job_id >= 1 && status >= 200 && status <= 299);
  if (status >= 200 && status <= 299) PMF_FUZZ_CHECK(sent.kind == Send::created || sent.kind == Send::no_job_id);
  if (sent.kind == Send::rejected || sent.kind == Send::transient) {
    PMF_FUZZ_CHECK(sent.text.rfind("HTTP ", 0) == 0);
    // What the page words: a code, never a text the farm sent.
    PMF_FUZZ_CHECK(sent.code.has_value());
  }

  auto asked = render::classify_resolve_answer(status, body);
  using Resolve = render::ResolveAnswer::Kind;
  if (asked.kind == Resolve::created) PMF_FUZZ_CHECK(asked.job_id >= 1);
  PMF_FUZZ_CHECK((asked.kind == Resolve::failure) == asked.failure.has_value());

  for (const auto& [id, summary] : render::read_qc_summaries(body)) {
    (void)summary;
    PMF_FUZZ_CHECK(body["data"].contains(std::to_string(id)));
  }

  board_body(body, render::decode_board_say_req, api::write_board_say_req);
  board_body(body, render::decode_board_answer_req, api::write_board_answer_req);
  board_body(body, render::decode_board_flag_req, api::write_board_flag_req);
  return 0;
}
