#pragma once
// Completing a project with the files this machine finished, leaving out
// what the user accepted to go without.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "state/resume_store.hpp"
#include "transfer_commands/upload/names.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::transfer_commands::upload {

// The entries' keys that completed, in entry order, each once; throws
// "uploads.key-not-scoped" with the key rule's text.
std::vector<std::string> check_keys_scoped(const std::string& project_prefix,
                                           const std::vector<state::UploadEntry>& entries,
                                           const std::vector<std::string>& completed);

util::OrderedJson submit_partial(context::AppContext& ctx, const std::optional<std::string>& job_id,
                                 const util::Json& entries, const util::Json& accepted);

}  // namespace pmf::transfer_commands::upload
