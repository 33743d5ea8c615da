#pragma once
// The folders at the top of an account's cloud space that hold the files of
// its plug-in submissions: a scene goes there under its local path (its
// drive or root folder) or under the plug-in's own keys. The cloud space
// lists them apart from the user's own folders.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace pmf::state {

class Pool;

// Folder keys end in "/"; one already recorded stays, once.
void record_scene_folders(Pool& pool, std::int64_t owner_user_id, const std::set<std::string>& folder_keys);
std::set<std::string> select_scene_folders(Pool& pool, std::int64_t owner_user_id);
// A folder deleted from the space: a folder of that name made later is the user's.
void forget_scene_folder(Pool& pool, std::int64_t owner_user_id, std::string_view folder_key);

}  // namespace pmf::state
