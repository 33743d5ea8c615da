#pragma once
// Which farm jobs download by themselves.
#include <optional>
#include <string_view>

namespace pmf::state {

enum class AutoDownloadMode { ticked, all_from_this_machine };

// Exactly "ticked" or "all_from_this_machine"; none for any other text.
inline std::optional<AutoDownloadMode> parse_auto_download_mode(std::string_view s) {
  if (s == "ticked") return AutoDownloadMode::ticked;
  if (s == "all_from_this_machine") return AutoDownloadMode::all_from_this_machine;
  return std::nullopt;
}

inline std::string_view auto_download_mode_text(AutoDownloadMode m) {
  return m == AutoDownloadMode::ticked ? "ticked" : "all_from_this_machine";
}

}  // namespace pmf::state
