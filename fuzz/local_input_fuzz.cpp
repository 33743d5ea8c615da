// Bytes other processes hand this one: a second launch's hand-over message,
// the autostart entry (the user or the desktop may edit it), the user-dirs
// file and the log filter of the environment.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "log/filter.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  pmf::platform::LaunchRequest launch;
  if (pmf::platform::decode_launch(bytes, launch)) {
    // What decodes is exactly what encoding it gives.
    PMF_FUZZ_CHECK(pmf::platform::encode_launch(launch) == bytes);
    pmf::platform::LaunchRequest again;
    PMF_FUZZ_CHECK(pmf::platform::decode_launch(pmf::platform::encode_launch(launch), again));
    PMF_FUZZ_CHECK(again.args == launch.args && again.cwd == launch.cwd);
  }

  (void)pmf::platform::autostart_entry_enabled(bytes);

  for (const char* key : {"XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR"}) {
    const std::string dir = pmf::platform::user_dir_from_text(bytes, key, "/home/fuzz");
    PMF_FUZZ_CHECK(dir.find('\n') == std::string::npos);
  }

  if (auto filter = pmf::log::Filter::parse(bytes)) {
    PMF_FUZZ_CHECK(filter->min_level() >= 0 && filter->min_level() <= 5);
    (void)filter->enabled(pmf::log::Level::info, "pmf_desktop_lib::api");
  }
  const auto fallback = pmf::log::Filter::from_env_value(bytes.c_str());
  (void)fallback.min_level();
  return 0;
}
