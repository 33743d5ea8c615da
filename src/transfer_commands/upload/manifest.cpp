/*
 * Deletes one run's resume rows by rebuilding each row's object key from the prefix and its `rel`
 * and looking it up in a set of the wanted keys.
 */
#include "transfer_commands/upload/manifest.hpp"

#include <unordered_set>

#include "transfer_commands/upload/keys.hpp"

namespace pmf::transfer_commands::upload {

void delete_manifest_rows_for_keys(const state::ResumeStore& store, const std::string& project_prefix,
                                   const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  store.delete_upload_roots_where(project_prefix, [&](std::string_view rel) {
    // A row that yields no key is kept.
    auto key = manifest_row_key(project_prefix, rel);
    return key && wanted.count(*key) > 0;
  });
}

}  // namespace pmf::transfer_commands::upload
