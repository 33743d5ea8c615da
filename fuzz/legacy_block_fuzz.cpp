// Startup scripts of DCCs are the user's files: the legacy block finder,
// called again from each block's end as the clean-up calls it, must answer
// ordered ranges inside the text, each opening a line at a begin marker.
#include <cstdint>
#include <string_view>

#include "dcc/install/legacy.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pmf::dcc::install;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  for (int guard = 0; guard <= static_cast<int>(size); ++guard) {
    const auto block = find_legacy_block(text, from);
    if (!block) break;
    const auto [start, end] = *block;
    PMF_FUZZ_CHECK(from <= start && start < end && end <= text.size());
    PMF_FUZZ_CHECK(start == 0 || text[start - 1] == '\n');
    PMF_FUZZ_CHECK(text.substr(start).starts_with(kLegacyBegin));
    PMF_FUZZ_CHECK(text.substr(start, end - start).find(kLegacyEnd) != std::string_view::npos);
    from = end;
  }
  return 0;
}
