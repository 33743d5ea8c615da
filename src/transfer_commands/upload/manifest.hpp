#pragma once
// The manifest rows (upload_roots) of one run, found by their object keys.
#include <string>
#include <vector>

#include "state/resume_store.hpp"

namespace pmf::transfer_commands::upload {

// One transaction: deletes the prefix's rows whose key (the object-key rule
// over the row) is one of `keys`; rows of other runs stay.
void delete_manifest_rows_for_keys(const state::ResumeStore& store, const std::string& project_prefix,
                                   const std::vector<std::string>& keys);

}  // namespace pmf::transfer_commands::upload
