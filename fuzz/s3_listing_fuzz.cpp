// The object-storage answers read straight from the network: the listing
// readers (objects and open uploads), the clock-skew time and the error
// body reduced for texts and logs.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/s3_list.hpp"
#include "fuzz_check.hpp"
#include "util/error.hpp"

namespace {

// Credentials the reduced error body must never show, whatever it quotes.
pmf::api::StsSession session() {
  pmf::api::StsSession s;
  s.access_key_id = "ASIAFUZZACCESSKEY01";
  s.secret_access_key = "fuzzSecretAccessKey/0123456789+abcdefghij";
  s.session_token = "FwoGZXIvYXdzFuzzSessionToken0123456789==";
  s.region = "eu-west-1";
  s.bucket = "pmf-spaces";
  return s;
}

// A signing parameter followed by a value: what follows its "=" up to a
// "&" or a character that ends a URL in prose. The blanking mark begins with
// "<", and a cap may cut the text right after the "=".
bool has_signing_value(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view name : {"x-amz-signature=", "x-amz-credential=", "x-amz-security-token="}) {
    for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
      std::string_view rest = std::string_view(s).substr(at + name.size());
      if (rest.rfind("\xE2\x80\xA6 (", 0) == 0) continue;
      const auto u = rest.empty() ? 0u : static_cast<unsigned char>(rest.front());
      const bool stop = u <= 0x20 || u == 0x7f || u == '"' || u == '\'' || u == '<' || u == '>' || u == '`' || u == '&';
      if (!stop) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The prefix the level listing was asked for (the seeds' keys share it).
  const std::string prefix = "users/42/scenes/";

  try {
    const auto page = pmf::api::parse_recursive_listing(body);
    for (const auto& o : page.objects) PMF_FUZZ_CHECK(!o.key.empty() && o.key.back() != '/');
  } catch (const pmf::util::Error&) {
  }
  try {
    const auto page = pmf::api::parse_level_listing(body, prefix);
    for (const auto& e : page.entries) {
      PMF_FUZZ_CHECK(!e.key.empty());
      if (e.is_folder) PMF_FUZZ_CHECK(!e.name.empty());
      PMF_FUZZ_CHECK(e.name.empty() || e.name.back() != '/');
    }
  } catch (const pmf::util::Error&) {
  }

  try {
    for (const auto& u : pmf::api::parse_open_uploads(body)) PMF_FUZZ_CHECK(!u.key.empty() && !u.upload_id.empty());
  } catch (const pmf::util::Error&) {
  }

  (void)pmf::api::parse_skew_server_time(body);

  const auto sts = session();
  constexpr std::size_t kCap = 2048;
  const std::string shown = pmf::api::redact_s3_error_body(body, sts, kCap);
  PMF_FUZZ_CHECK(shown.find(sts.access_key_id) == std::string::npos);
  PMF_FUZZ_CHECK(shown.find(sts.secret_access_key) == std::string::npos);
  PMF_FUZZ_CHECK(shown.find(sts.session_token) == std::string::npos);
  PMF_FUZZ_CHECK(!has_signing_value(shown));
  PMF_FUZZ_CHECK(shown.size() <= kCap + 64);
  return 0;
}
