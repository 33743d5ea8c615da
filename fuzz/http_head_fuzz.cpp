// Request heads as the loopback servers read them off the wire: the bytes
// go through the head's end search (whole, and byte by byte with the
// scanned hint), the early refusal of an incomplete head and the strict
// parser. A parsed head has a known version, token-like names and no CR,
// LF or NUL in any value, Host at most once, and a chunked body never
// beside a length. The same bytes as a chunked body end at one place
// however they arrive, never past what arrived.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "util/http/raw_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pmf::util::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<std::size_t> body_end = ChunkedBodyEnd().feed(bytes);
  PMF_FUZZ_CHECK(!body_end || *body_end <= bytes.size());
  ChunkedBodyEnd piecewise;
  std::optional<std::size_t> body_stepwise;
  for (std::size_t n = 1; n <= bytes.size() && !body_stepwise; n += 1 + n / 64)
    body_stepwise = piecewise.feed(bytes.substr(0, n));
  if (!body_stepwise) body_stepwise = piecewise.feed(bytes);
  PMF_FUZZ_CHECK(body_stepwise == body_end);

  auto end = find_head_end(bytes);
  // Arriving a byte at a time finds the same end.
  std::optional<std::size_t> stepwise;
  for (std::size_t n = 1; n <= bytes.size() && !stepwise; ++n) stepwise = find_head_end(bytes.substr(0, n), n - 1);
  PMF_FUZZ_CHECK(stepwise == end);
  (void)incomplete_head_refusal(bytes, HeadLimits{});
  if (!end) return 0;
  PMF_FUZZ_CHECK(*end <= bytes.size());
  auto parsed = parse_raw_head(bytes.substr(0, *end));
  if (auto* r = std::get_if<HeadRefusal>(&parsed)) {
    PMF_FUZZ_CHECK(r->status >= 400 && r->status <= 505 && !r->reason.empty());
    return 0;
  }
  const RawHead& h = std::get<RawHead>(parsed);
  PMF_FUZZ_CHECK(h.version == "HTTP/1.1" || h.version == "HTTP/1.0");
  PMF_FUZZ_CHECK(!h.method.empty() && !h.target.empty());
  PMF_FUZZ_CHECK(h.count("host") <= 1);
  PMF_FUZZ_CHECK(!(h.chunked && h.content_length));
  for (const auto& [name, value] : h.fields) {
    PMF_FUZZ_CHECK(!name.empty() && name.find_first_of(" \t\r\n:") == std::string::npos);
    PMF_FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  return 0;
}
