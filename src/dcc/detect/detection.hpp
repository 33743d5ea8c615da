#pragma once
// The machine scan for installed DCCs: registry keys under
// HKEY_LOCAL_MACHINE, the uninstall entries, one level of the vendor folders
// under Program Files, and the folders of PATH; then each installation's
// renderers. Only reads; never fails; logs nothing.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/detect/detected.hpp"
#include "dcc/host.hpp"

namespace pmf::dcc::detect {

// Unsorted; one installation may appear once per source that found it.
std::vector<DetectedInstallation> detect_installations(const DccHost& host);

// A key under HKEY_LOCAL_MACHINE, or none on any failure.
std::unique_ptr<platform::RegistryKey> open_hklm_key(const DccHost& host, std::string_view path);

// Appends a filesystem record for each entry of `folder` whose lower-cased
// name starts with `prefix` and holds a version.
void scan_vendor_folder(const DccHost& host, std::vector<DetectedInstallation>& out,
                        const std::filesystem::path& folder, std::string_view prefix, DccKind kind,
                        std::initializer_list<std::string_view> executable);

}  // namespace pmf::dcc::detect
