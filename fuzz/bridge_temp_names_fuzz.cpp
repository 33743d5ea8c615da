// File names in the folders the bridge shares with the plug-ins: any name
// reads as no temporary file, or as the NAME it begins with and a pid that
// its ".tmp-<pid>-<n>" part spells.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/temp_leftovers.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  const auto t = pmf::bridge::temp_file_writer(file);
  if (!t) return 0;
  const auto [name, pid] = *t;
  PMF_FUZZ_CHECK(!name.empty() && file.compare(0, name.size(), name) == 0);
  const std::string_view rest = std::string_view(file).substr(name.size());
  PMF_FUZZ_CHECK(rest.starts_with(".tmp-"));
  const std::string_view digits = rest.substr(5, rest.find('-', 5) - 5);
  std::uint64_t n = 0;
  for (char c : digits) {
    PMF_FUZZ_CHECK(c >= '0' && c <= '9');
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  PMF_FUZZ_CHECK(!digits.empty() && n == pid);
  return 0;
}
