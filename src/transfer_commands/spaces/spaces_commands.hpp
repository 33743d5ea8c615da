#pragma once
// The cloud-space screen: one folder level of the listing, folder creation
// and deletion. The temporary storage session's prefix alone sets the
// boundary of the user's space; keys and paths from the page are untrusted.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::transfer_commands::spaces {

util::OrderedJson spaces_list(context::AppContext& ctx, const std::optional<std::string>& prefix,
                              const std::optional<std::string>& cursor);
util::OrderedJson spaces_create_folder(context::AppContext& ctx, const std::string& rel_path);
util::OrderedJson spaces_delete(context::AppContext& ctx, const std::string& key);

// The body of POST "/aws/folders" for a folder key built by the key rule:
// name and parent come from the parts the rule accepted, so the farm makes
// exactly the folder whose key is answered. Throws "aws.forbidden-prefix".
struct FolderRequest {
  std::string key;  // ends in "/"
  std::string folder_name;
  std::optional<std::string> parent_path;
};
FolderRequest folder_request(std::string_view space_prefix, std::string_view rel_path);

// The checks of a key to delete, in order; throws "aws.forbidden-prefix".
void check_delete_key(std::string_view space_prefix, std::string_view key);

}  // namespace pmf::transfer_commands::spaces
