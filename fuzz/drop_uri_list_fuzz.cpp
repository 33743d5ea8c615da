// A text/uri-list dropped on a window by another program: only local
// absolute paths come out, at most one per line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "gtk_desktop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto paths = pmf::shell::gtk::paths_from_uri_list(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  PMF_FUZZ_CHECK(paths.size() <= lines);
  for (const auto& p : paths) {
    PMF_FUZZ_CHECK(!p.empty() && p.front() == '/');
    PMF_FUZZ_CHECK(p.find('\0') == std::string::npos);
  }
  return 0;
}
