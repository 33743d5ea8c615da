// Request bodies and file documents: the AutopackageReq reader answers a
// request or a 400/422 refusal; the file reader answers one document or
// none, and what it answers writes and reads back as itself.
#include <cstdint>
#include <string_view>
#include <variant>

#include "bridge/body.hpp"
#include "bridge/json_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = pmf::bridge::read_autopackage_req(text);
  if (auto* r = std::get_if<pmf::bridge::BridgeResponse>(&req)) PMF_FUZZ_CHECK(r->status == 400 || r->status == 422);

  auto body = pmf::bridge::parse_json_body(text);
  if (auto* r = std::get_if<pmf::bridge::BridgeResponse>(&body)) PMF_FUZZ_CHECK(r->status == 400);

  if (auto doc = pmf::bridge::parse_json_document(text)) {
    auto again = pmf::bridge::parse_json_document(pmf::bridge::compact_json(*doc));
    PMF_FUZZ_CHECK(again && *again == *doc);
  }
  return 0;
}
