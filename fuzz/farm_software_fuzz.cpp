// The farm's two software answers (split at the first NUL byte: "max",
// then "maya") through parse_farm_software: the document names only
// "3dsmax" and "maya", four-digit years, and renderers with exactly
// addon_name, status and version (text or null).
#include <cstdint>
#include <string_view>

#include "bridge/farm_versions.hpp"
#include "fuzz_check.hpp"
#include "util/json_read.hpp"

namespace {

void check_program(const pmf::util::Json& years) {
  PMF_FUZZ_CHECK(years.is_object() && !years.empty());
  for (auto y = years.begin(); y != years.end(); ++y) {
    PMF_FUZZ_CHECK(y.key().size() == 4);
    for (char c : y.key()) PMF_FUZZ_CHECK(c >= '0' && c <= '9');
    PMF_FUZZ_CHECK(y->is_object() && !y->empty());
    for (auto r = y->begin(); r != y->end(); ++r) {
      PMF_FUZZ_CHECK(!r.key().empty() && r->size() == 3);
      PMF_FUZZ_CHECK(r->at("addon_name").is_string() && r->at("status").is_string());
      PMF_FUZZ_CHECK(r->at("version").is_string() || r->at("version").is_null());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nul = text.find('\0');
  auto max = pmf::util::try_parse_json(text.substr(0, nul));
  auto maya = pmf::util::try_parse_json(nul == std::string_view::npos ? "null" : text.substr(nul + 1));
  if (!max || !maya) return 0;
  auto doc = pmf::bridge::parse_farm_software(pmf::util::without_duplicate_marks(*max),
                                              pmf::util::without_duplicate_marks(*maya));
  if (!doc) return 0;
  PMF_FUZZ_CHECK(doc->is_object());
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    PMF_FUZZ_CHECK(it.key() == "3dsmax" || it.key() == "maya");
    check_program(*it);
  }
  return 0;
}
