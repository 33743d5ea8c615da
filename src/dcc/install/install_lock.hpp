#pragma once
// One lock per plug-in folder for the whole process: every flow that
// changes a folder (install, recovery, deferred swap, uninstall) holds it
// from its first file step to its last ledger update. Two spellings of one
// folder (either slash, a trailing separator, a "." component) share a
// lock; letter case makes another folder.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pmf::dcc::install {

// The same mutex for every caller naming the same folder; entries are kept
// for the life of the process. Hold it with std::unique_lock.
std::shared_ptr<std::mutex> install_lock(const std::filesystem::path& target);
std::shared_ptr<std::mutex> install_lock(const std::string& target_text);

// The table's key of a folder text.
std::vector<std::string> install_lock_key(const std::string& target_text);

}  // namespace pmf::dcc::install
