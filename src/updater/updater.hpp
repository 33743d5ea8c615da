#pragma once
// Updates: the check against the configured endpoint, the download verified
// against the configured minisign key, and the installation, which replaces
// the installed files by those of the package and starts the new executable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace pmf::util::http {
class Client;
}
namespace pmf::config {
struct UpdaterSettings;
}

namespace pmf::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

// The endpoint with {{target}}, {{arch}}, {{current_version}} and
// {{bundle_type}} filled in, in their plain and percent-encoded forms.
std::string fill_endpoint(std::string endpoint, std::string_view current_version);

// Semantic versions without build metadata; false when either does not parse.
bool is_newer_version(std::string_view candidate, std::string_view current);

struct UpdateInfo {
  std::string version;
  std::string date;
  std::string body;  // release notes
  std::string url;
  std::string signature;  // base64 of the .sig text
};

// The endpoint's answer (untrusted): none for 204, or when the offered
// version is not newer. Throws pmf::util::Error for any other status or a bad body.
std::optional<UpdateInfo> parse_update_answer(int status, std::string_view body, std::string_view current_version);

std::optional<UpdateInfo> check_update(const util::http::Client& client, const config::UpdaterSettings& settings,
                                       std::string_view current_version);

// The package bytes, only when their signature verifies against the
// configured key. A package whose signature does not verify is refused with
// the CmdError "updates.signature-refused" (fetching it again brings the same
// bytes); one that cannot be fetched throws pmf::util::Error.
std::string download_verified(const util::http::Client& client, const config::UpdaterSettings& settings,
                              const UpdateInfo& update);

// Unpacks the ZIP package into a folder beside `install_dir`, then renames
// each of its files over the installed one (each replacement is atomic).
// Entries that would leave the folder are refused before anything changes.
void install_package(std::string_view zip_bytes, const std::filesystem::path& install_dir);

// Starts `executable` (detached) and ends this process with exit code 0.
[[noreturn]] void restart_into(const std::filesystem::path& executable);

}  // namespace pmf::updater
