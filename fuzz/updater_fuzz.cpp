// The update check's answer and the minisign texts that come with a package:
// both are read before anything about them is trusted.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "util/error.hpp"

namespace {

// A key nobody holds the secret of: nothing the fuzzer makes may verify.
pmf::updater::PublicKey unheld_key() {
  pmf::updater::PublicKey k;
  for (std::size_t i = 0; i < k.key_id.size(); ++i) k.key_id[i] = static_cast<std::uint8_t>(0x10 + i);
  for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 7));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    (void)pmf::updater::parse_public_key(text);
  } catch (const pmf::util::Error&) {
  }
  PMF_FUZZ_CHECK(!pmf::updater::verify_minisign("package bytes", text, unheld_key()));

  try {
    if (auto update = pmf::updater::parse_update_answer(200, text, "0.1.50")) {
      PMF_FUZZ_CHECK(update->url.rfind("https://", 0) == 0);
      PMF_FUZZ_CHECK(!update->signature.empty());
      PMF_FUZZ_CHECK(pmf::updater::is_newer_version(update->version, "0.1.50"));
      PMF_FUZZ_CHECK(!pmf::updater::is_newer_version("0.1.50", update->version));
    }
  } catch (const pmf::util::Error&) {
  }

  // Two versions from one input: never each newer than the other.
  const auto nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view("1.0.0") : text.substr(nl + 1);
  PMF_FUZZ_CHECK(!(pmf::updater::is_newer_version(a, b) && pmf::updater::is_newer_version(b, a)));
  PMF_FUZZ_CHECK(!pmf::updater::is_newer_version(a, a));
  (void)pmf::updater::fill_endpoint(std::string(text), "0.1.50");
  return 0;
}
