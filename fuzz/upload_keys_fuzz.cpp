// The one rule that names cloud objects: a space prefix from the farm and a
// relative path from the user's disk (the first line of the input, then the
// rest). A key it makes never leaves the prefix.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "transfer_commands/upload/keys.hpp"

namespace uc = pmf::transfer_commands::upload;

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view prefix = nl == std::string_view::npos ? std::string_view("/users/42/") : text.substr(0, nl);
  const std::string_view rel = nl == std::string_view::npos ? text : text.substr(nl + 1);

  const bool valid_prefix = uc::valid_space_prefix(prefix);
  auto made = uc::scoped_key(prefix, rel);
  if (auto* key = std::get_if<std::string>(&made)) {
    const std::string folder = std::string(trim_slashes(prefix)) + "/";
    PMF_FUZZ_CHECK(key->size() <= uc::MAX_KEY_BYTES);
    PMF_FUZZ_CHECK(key->find('\0') == std::string::npos);
    if (valid_prefix) PMF_FUZZ_CHECK(key->find('\\') == std::string::npos);
    PMF_FUZZ_CHECK(uc::key_within_folder(*key, folder));
    // Below the prefix: names only, none empty, "." or "..".
    std::string_view rest = std::string_view(*key).substr(folder.size());
    PMF_FUZZ_CHECK(!rest.empty());
    for (;;) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      PMF_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    PMF_FUZZ_CHECK(uc::manifest_row_key(prefix, rel) == *key);
    // The same file named again gives the same key.
    PMF_FUZZ_CHECK(uc::scoped_key(prefix, std::string_view(*key).substr(folder.size())) == made);
  } else {
    PMF_FUZZ_CHECK(!uc::key_error_text(std::get<uc::KeyError>(made)).empty());
    PMF_FUZZ_CHECK(!uc::manifest_row_key(prefix, rel));
  }
  return 0;
}
