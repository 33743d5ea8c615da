// Version texts come from registry values, folder names and the farm:
// every reader must answer for any text, and the version order must be a
// real order.
#include <cstdint>
#include <string>
#include <string_view>

#include "dcc/kind.hpp"
#include "dcc/marker.hpp"
#include "dcc/versions.hpp"
#include "fuzz_check.hpp"
#include "platform/registry.hpp"
#include "util/utf8.hpp"

namespace {

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

bool version_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pmf::dcc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = extract_version(text)) {
    PMF_FUZZ_CHECK(!v->empty() && v->front() >= '0' && v->front() <= '9');
    PMF_FUZZ_CHECK(v->back() != '.' && v->back() != '-');
    for (char c : *v) PMF_FUZZ_CHECK(version_char(c));
    PMF_FUZZ_CHECK(text.find(*v) != std::string_view::npos);
  }
  for (DccKind k : kAllDccKinds) {
    (void)parse_dcc_version(k, text);
    const std::string key = normalize_dcc_version(k, text);
    PMF_FUZZ_CHECK(key.size() <= text.size());
  }
  (void)version_key(text);

  // Three versions from one input: the order is antisymmetric and transitive.
  const auto a_end = text.find('\n');
  const auto b_end = a_end == std::string_view::npos ? a_end : text.find('\n', a_end + 1);
  const std::string_view a = text.substr(0, a_end);
  const std::string_view b = a_end == std::string_view::npos ? "" : text.substr(a_end + 1, b_end - a_end - 1);
  const std::string_view c = b_end == std::string_view::npos ? "" : text.substr(b_end + 1);
  using pmf::dcc::compare_versions;
  PMF_FUZZ_CHECK(sign(compare_versions(a, b)) == -sign(compare_versions(b, a)));
  PMF_FUZZ_CHECK(sign(compare_versions(a, a)) == 0);
  if (compare_versions(a, b) <= 0 && compare_versions(b, c) <= 0) PMF_FUZZ_CHECK(compare_versions(a, c) <= 0);
  if (compare_versions(a, b) == 0 && compare_versions(b, c) == 0) PMF_FUZZ_CHECK(compare_versions(a, c) == 0);

  // The registry value rule over raw bytes: the first byte picks the type.
  if (size > 0) {
    const std::uint32_t type = data[0] % 12;
    const auto v = pmf::platform::registry_value_text(type, text.substr(1));
    PMF_FUZZ_CHECK(v.has_value() == (type == 1 || type == 2 || type == 7));
    if (v) {
      PMF_FUZZ_CHECK(pmf::util::is_valid_utf8(*v));
      PMF_FUZZ_CHECK(v->empty() || v->back() != '\0');
    }
  }
  return 0;
}
