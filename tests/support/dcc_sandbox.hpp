#pragma once
// A private machine for DCC detection and plug-in installation tests: a
// temporary folder tree, a registry file, known folders and an environment
// of its own, wrappers that can make file-system, registry and process-list
// calls fail, and a clock the test sets.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dcc/host.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_list.hpp"
#include "platform/process_spawner.hpp"
#include "platform/reg_tool.hpp"
#include "platform/registry.hpp"
#include "support/manual_clock.hpp"

namespace pmf::test {

// A process list the test fills (empty: nothing runs).
class StaticProcessList : public platform::ProcessList {
 public:
  std::vector<std::string> executable_names() override {
    std::lock_guard l(mu_);
    return names_;
  }
  void set(std::vector<std::string> names) {
    std::lock_guard l(mu_);
    names_ = std::move(names);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

class DccSandbox {
 public:
  DccSandbox() : DccSandbox(fresh_root(), true) {}
  // Over a folder that another process made (and removes).
  explicit DccSandbox(std::filesystem::path at, bool own = false) : root(std::move(at)), own_(own) {
    using platform::KnownFolderId;
    folders[KnownFolderId::profile] = root / "home";
    folders[KnownFolderId::documents] = root / "home" / "Documents";
    folders[KnownFolderId::roaming_app_data] = root / "home" / "AppData" / "Roaming";
    folders[KnownFolderId::local_app_data] = root / "home" / "AppData" / "Local";
    fs = std::make_shared<platform::FaultyFileSystem>();
    running = std::make_shared<StaticProcessList>();
    processes = std::make_shared<platform::FaultyProcessList>(running);
    spawner = std::make_shared<platform::RecordingSpawner>();
    data_home = root / "data";
    std::filesystem::create_directories(data_home);
    set_registry(nlohmann::json::object());
  }
  ~DccSandbox() {
    std::error_code ec;
    if (own_) std::filesystem::remove_all(root, ec);
  }
  static std::filesystem::path fresh_root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pmf-dcc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  DccSandbox(const DccSandbox&) = delete;
  DccSandbox& operator=(const DccSandbox&) = delete;

  // A fresh registry over this document (see make_json_file_registry).
  void set_registry(const nlohmann::json& doc) {
    const auto file = root / ("registry-" + std::to_string(++registry_files_) + ".json");
    std::ofstream(file) << doc.dump(2);
    registry = std::make_shared<platform::FaultyRegistry>(platform::make_json_file_registry(file));
    reg_tool = platform::make_json_file_reg_tool(file);
  }

  dcc::DccHost host() const {
    dcc::DccHost h;
    h.fs = fs;
    h.registry = registry;
    h.processes = processes;
    h.folders = platform::fixed_known_folder_lookup(folders);
    h.env = env;
    h.clock = clock;
    h.reg_tool = reg_tool;
    h.spawner = spawner;
    h.data_home = data_home;
    return h;
  }

  std::filesystem::path path(const std::string& rel) const { return root / rel; }
  std::filesystem::path folder(platform::KnownFolderId id) const { return folders.at(id); }
  // Creates the file (and its folders) with the bytes.
  std::filesystem::path file(const std::filesystem::path& p, const std::string& bytes = "") const {
    const auto full = p.is_absolute() ? p : root / p;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }
  std::filesystem::path dir(const std::filesystem::path& p) const {
    const auto full = p.is_absolute() ? p : root / p;
    std::filesystem::create_directories(full);
    return full;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root;
  std::map<platform::KnownFolderId, std::filesystem::path> folders;
  platform::Environment env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::shared_ptr<platform::FaultyFileSystem> fs;
  std::shared_ptr<platform::FaultyRegistry> registry;
  std::shared_ptr<StaticProcessList> running;  // what `processes` lists unless replaced
  std::shared_ptr<platform::FaultyProcessList> processes;
  std::shared_ptr<platform::RegTool> reg_tool;  // the "reg" stand-in over the registry file
  std::shared_ptr<platform::RecordingSpawner> spawner;
  std::filesystem::path data_home;  // the host's data home

 private:
  bool own_ = true;
  int registry_files_ = 0;
};

// {"name": ..., "type": "REG_SZ", "data": ...}
inline nlohmann::json reg_sz(const std::string& name, const std::string& data) {
  return {{"name", name}, {"type", "REG_SZ"}, {"data", data}};
}

}  // namespace pmf::test
