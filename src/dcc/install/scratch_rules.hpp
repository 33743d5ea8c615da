#pragma once
// Whether a settled submission's scratch folder under the autopack root is
// exactly its own per-submit folder, before the clean-up deletes it whole:
// directly below the root, named like the scene's stem, ending in "__" and
// 8 lower-case hex digits, no link on the way.
#include <filesystem>
#include <optional>
#include <string_view>

namespace pmf::dcc::install {

// "__" (the last pair) followed by exactly 8 of 0-9 a-f, with something before it.
bool has_submit_hash_suffix(std::string_view name);

// The canonical per-submit folder of the scene, or none when any rule fails.
std::optional<std::filesystem::path> per_submit_scratch_folder(const std::filesystem::path& autopack_root,
                                                               const std::filesystem::path& scene);

}  // namespace pmf::dcc::install
