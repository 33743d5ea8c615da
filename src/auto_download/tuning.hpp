#pragma once
// The clocks, waits and limits of automatic download, in one record so that
// tests shorten them; production() holds the real values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.hpp"

namespace pmf::auto_download {

inline constexpr const char* kAutodlLogTarget = "pmf_desktop_lib::realtime::autodl";
inline constexpr const char* kOutputDirLogTarget = "pmf_desktop_lib::realtime::output_dir";
inline constexpr const char* kLogTarget = "pmf_desktop_lib::realtime::cmd";

struct Tuning {
  // The claim's, the nudge's and the re-verify's times and the re-verify's
  // waits between attempts.
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
  std::int64_t relist_threshold_secs = 20;
  std::chrono::milliseconds lookup_limit{20'000};
  std::chrono::milliseconds listing_limit{20'000};
  std::chrono::seconds reverify_base_delay{30};
  std::chrono::seconds reverify_max_delay{600};
  int reverify_attempts = 8;
  std::int64_t reverify_look_back_secs = 86'400;
  // Scans of the local output folders.
  std::chrono::milliseconds dirs_scan_deadline{3'000};
  std::chrono::milliseconds counts_deadline{2'000};
  std::size_t root_entries_cap = 200'000;
  std::size_t kept_folders_cap = 5'000;
  std::size_t answered_entries_cap = 500;
  std::size_t scan_budget_entries = 200'000;
  std::uint64_t files_per_folder_cap = 100'000;
  int folder_depth = 4;
  // download_keys.
  std::size_t listed_objects_cap = 200'000;

  static const Tuning& production();
};

}  // namespace pmf::auto_download
