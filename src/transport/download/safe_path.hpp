#pragma once
// Object keys are untrusted: each one maps to a path under the destination
// folder or is refused. Windows name rules apply on every platform.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace pmf::transport::download {

enum class UnsafePath { empty, traversal, absolute, nul_byte, colon, reserved_name, escapes_root, too_long };

std::string_view unsafe_path_text(UnsafePath reason);

// Longest file name component the volumes we write to accept, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

std::variant<std::filesystem::path, UnsafePath> safe_download_path(const std::filesystem::path& root,
                                                                   std::string_view relative);

// The temporary file of a download in progress: ".part" after the name.
std::filesystem::path part_path_for(const std::filesystem::path& final_path);

// Compare form of a local path for collisions between keys: Windows file
// systems ignore letter case.
std::string collision_key(const std::filesystem::path& p);

}  // namespace pmf::transport::download
