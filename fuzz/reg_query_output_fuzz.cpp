// What "reg query" prints is read as text from another program: the
// uninstall-string parser must answer a trimmed path whose file name is the
// legacy uninstaller's, or nothing, for any bytes.
#include <cstdint>
#include <string_view>

#include "dcc/install/legacy_app.hpp"
#include "fuzz_check.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = pmf::dcc::install::uninstaller_from_reg_output(text);
  if (!path) return 0;
  PMF_FUZZ_CHECK(pmf::util::is_valid_utf8(*path));
  const auto slash = path->find_last_of("\\/");
  const std::string file = slash == std::string::npos ? *path : path->substr(slash + 1);
  PMF_FUZZ_CHECK(pmf::util::unicode_lower(file) == "uninstall plovermantic app.exe");
  PMF_FUZZ_CHECK(path->find('\n') == std::string::npos);
  return 0;
}
