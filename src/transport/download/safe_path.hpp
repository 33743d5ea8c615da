#pragma once
// Object keys are untrusted: each one maps to a path under the destination
// folder or is refused. Every folder refuses what would leave it (a parent
// part, an absolute path) and NUL; beyond that a name is written as the
// folder's file system allows it. The Windows rules are a pure function
// for Windows paths, the same on every platform.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace pmf::transport::download {

enum class UnsafePath { empty, traversal, absolute, nul_byte, colon, reserved_name, escapes_root, too_long };

std::string_view unsafe_path_text(UnsafePath reason);

// Longest file name component the volumes we write to accept, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The "/"-joined path below the folder that a download writes for a key's
// relative path, or the refusal: by the rules of a Windows folder (device
// names and ":" refused, trailing dots and blanks dropped, the characters
// Windows refuses written as %XX), or of a POSIX one (every byte but "/"
// and NUL kept). Both take "\" for a folder separator, as the key rule does.
std::variant<std::string, UnsafePath> windows_relative_path(std::string_view relative);
std::variant<std::string, UnsafePath> posix_relative_path(std::string_view relative);

// The key's path under `root` by the rules of this platform's folders.
std::variant<std::filesystem::path, UnsafePath> safe_download_path(const std::filesystem::path& root,
                                                                   std::string_view relative);

// The temporary file of a download in progress: ".part" after the name.
std::filesystem::path part_path_for(const std::filesystem::path& final_path);

// Compare form of a local path for collisions between keys: Windows file
// systems ignore letter case.
std::string collision_key(const std::filesystem::path& p);

}  // namespace pmf::transport::download
