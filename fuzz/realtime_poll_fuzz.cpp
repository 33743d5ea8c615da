// The farm's reconcile answers and hub-token answers: the poll answer's
// reader and the element parser (the reconcile's fixed name gives a job or
// nothing), and the token decoder (it may refuse, never fail otherwise).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/poll_body.hpp"
#include "fuzz_check.hpp"
#include "realtime/hub_token.hpp"
#include "realtime/realtime_event.hpp"
#include "realtime/reconcile.hpp"
#include "util/error.hpp"
#include "util/json_read.hpp"

namespace {

namespace rt = pmf::realtime;

void poll_answer(const pmf::util::Json& answer) {
  pmf::api::PollBody body = pmf::api::parse_poll_body(answer, 42);
  PMF_FUZZ_CHECK(body.events.is_array());
  for (const auto& element : body.events) {
    rt::FarmEvent e = rt::parse_realtime_event(rt::kRenderJobUpdate, element);
    PMF_FUZZ_CHECK(std::holds_alternative<rt::LiveJobEvent>(e) || std::holds_alternative<rt::farm::Unknown>(e));
    if (const auto* job = std::get_if<rt::LiveJobEvent>(&e))
      (void)rt::serialize_realtime_event(rt::job_realtime_event(*job, true));
  }
}

void token_answer(const pmf::util::Json& answer) {
  try {
    rt::MercureToken t = rt::decode_mercure_token(pmf::api::envelope_payload(answer));
    std::string url = rt::hub_stream_url(t);
    PMF_FUZZ_CHECK(url.size() > t.hub_url.size());
    (void)rt::is_https_url(t.hub_url);
  } catch (const pmf::util::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto etag = rt::usable_etag(text)) PMF_FUZZ_CHECK(*etag == text);
  auto answer = pmf::util::try_parse_json(text);
  if (!answer) return 0;
  poll_answer(*answer);
  token_answer(*answer);
  return 0;
}
