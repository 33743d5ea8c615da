#pragma once
// Windows path and environment rules that detection and installation
// compare on, as pure functions tested with Windows texts on every
// platform, and the stand-ins for the fixed Windows folders on this one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.hpp"

namespace pmf::platform {

// A variable of the environment view: none when unset or not valid Unicode.
std::optional<std::string> env_unicode(const Environment& env, std::string_view name);
// A variable as its bytes: none when unset.
std::optional<std::string> env_raw(const Environment& env, std::string_view name);

// A fixed Windows path such as "C:\Program Files". Here it lies below the
// folder named by PMF_WINDOWS_ROOT ("<root>/C/Program Files"); without that
// variable such paths do not exist (none).
std::optional<std::filesystem::path> windows_fixed_path(std::string_view windows_path, const Environment& env);

// Every trailing "\" removed.
std::string trim_trailing_backslashes(std::string_view text);

// PATH into folders. Windows: ";" separates and double quotes group (and are
// removed). POSIX: ":" separates. Empty entries are left out.
std::vector<std::string> split_path_list_windows(std::string_view text);
std::vector<std::string> split_path_list_posix(std::string_view text);
std::vector<std::string> split_path_list(std::string_view text);  // this platform's rule

// The component "bin", ASCII case-insensitive.
bool is_bin_component(std::string_view name);

// The last component of a path typed or chosen by a user: trailing
// separators and "." components do not count; "..", a root or a drive
// prefix alone give "".
std::string folder_name_windows(std::string_view path);
std::string folder_name_posix(std::string_view path);
std::string folder_name(std::string_view path);  // this platform's rule

// Windows: a drive or UNC prefix and a root. POSIX: begins with "/".
bool is_absolute_windows(std::string_view path);
bool is_absolute_posix(std::string_view path);
bool is_absolute_native(std::string_view path);

// Components for comparing paths: "/" and "\" both separate, empty and "."
// components are dropped (a trailing separator does not count), a leading
// root is the component "/", letter case is kept.
std::vector<std::string> path_components(std::string_view path);
// True when both name the same folder by path_components.
bool same_path_text(std::string_view a, std::string_view b);

}  // namespace pmf::platform
