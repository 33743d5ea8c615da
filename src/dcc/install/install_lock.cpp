/*
 * Hands out one shared mutex per folder, looked up in a process-wide table under the folder text's
 * path components.
 */
#include "dcc/install/install_lock.hpp"

#include <map>

#include "platform/file_system.hpp"
#include "platform/windows_paths.hpp"

namespace pmf::dcc::install {

std::vector<std::string> install_lock_key(const std::string& target_text) {
  return platform::path_components(target_text);
}

std::shared_ptr<std::mutex> install_lock(const std::string& target_text) {
  static std::mutex guard;
  // Allocated once and never deleted, so static destructors at exit cannot take the table from a
  // flow still running.
  static auto* table = new std::map<std::vector<std::string>, std::shared_ptr<std::mutex>>();
  auto key = install_lock_key(target_text);
  std::lock_guard l(guard);
  auto& slot = (*table)[std::move(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<std::mutex> install_lock(const std::filesystem::path& target) {
  return install_lock(platform::path_text(target));
}

}  // namespace pmf::dcc::install
