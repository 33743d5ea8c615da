#pragma once
// The one rule that names objects of the cloud space, and the small key and
// path helpers the upload and cloud-space commands share. Pure functions.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pmf::transfer_commands::upload {

inline constexpr std::size_t MAX_KEY_BYTES = 1024;

enum class KeyError { empty_rel, parent_traversal, absolute, nul_byte, too_long, empty_prefix, outside_workspace };

std::string key_error_text(KeyError e);

// prefix "/users/42/" + rel "scene\a.png" -> "users/42/scene/a.png"
std::variant<std::string, KeyError> scoped_key(std::string_view prefix, std::string_view rel);
// The name a file named `rel` has in the cloud space: the "/"-separated path
// below the project that its key names (a backslash makes folders there;
// empty and "." parts go); none when the key rule refuses it.
std::optional<std::string> cloud_name(std::string_view rel);
// The key of one manifest row; none when the rule refuses it.
std::optional<std::string> manifest_row_key(std::string_view project_prefix, std::string_view rel);
// The folder key itself, or a key under a folder key ending in "/".
bool key_within_folder(std::string_view key, std::string_view folder);
// The folder at the top of the space that holds `key` ("u42/C/jobs/a.mb" ->
// "u42/C/"); none for a file at the top or a key outside the space.
std::optional<std::string> top_folder_key(std::string_view space_prefix, std::string_view key);
std::vector<std::string> path_components(const std::filesystem::path& p);
// "a//b/" -> {"a", "", "b", ""}: every "/"-separated part, empty ones kept.
std::vector<std::string_view> split_segments(std::string_view s);
std::string_view trim_slashes(std::string_view s);
// The text after the last "/" (all of it when there is none).
std::string_view last_segment(std::string_view s);
// The leading folder segments all paths share; a path's last segment is its
// name, never a folder.
std::vector<std::string_view> common_folder_segments(const std::vector<std::string_view>& paths);
// A space prefix from the farm: after trimming "/", every segment must be a
// name (not empty, ".", ".." and without "\" or NUL), so no key can leave it.
bool valid_space_prefix(std::string_view prefix);

struct ChosenItem {
  std::string key;
  std::filesystem::path rel_path;  // where it is written under the destination
};
std::vector<std::string> chosen_item_keys(const std::vector<ChosenItem>& items);
std::vector<std::string> collect_paths_excluding(const std::vector<ChosenItem>& items,
                                                 const std::vector<std::string>& first,
                                                 const std::vector<std::string>& second);

}  // namespace pmf::transfer_commands::upload
