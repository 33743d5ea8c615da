#pragma once
// Stable transfer ids of folder downloads ("fold-…") and render outputs
// ("out-…"), and what the transfer history is told about a download.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::transport::download {

std::string transfer_id_hash(std::string_view prefix, std::string_view dest);

struct TransferId {
  enum class Kind { folder, output } kind = Kind::folder;
  std::int64_t number = 0;  // output ids
};
std::optional<TransferId> parse_transfer_id(std::string_view text);

struct DownloadTarget {
  std::string kind = "folder";  // "folder" or "output"
  std::optional<std::string> label;
  std::optional<std::int64_t> backend_job;
};
DownloadTarget describe_download_target(std::string_view prefix, const std::filesystem::path& dest);
bool check_transfer_id(const TransferId& id, std::string_view id_text, const DownloadTarget& target,
                       std::string_view prefix, std::string_view dest);

}  // namespace pmf::transport::download
