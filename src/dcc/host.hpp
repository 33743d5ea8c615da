#pragma once
// The outside facilities that DCC detection and plug-in installation use,
// in one bundle that a test replaces: the file system, the registry, the
// process list, the known folders, the environment and the clock, and for
// installation the "reg" tool, the program starter and the data home.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_list.hpp"
#include "platform/process_spawner.hpp"
#include "platform/reg_tool.hpp"
#include "platform/registry.hpp"

namespace pmf::dcc {

struct DccHost {
  std::shared_ptr<platform::FileSystem> fs;
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::ProcessList> processes;
  std::shared_ptr<platform::KnownFolderLookup> folders;
  platform::Environment env;
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<platform::RegTool> reg_tool;
  std::shared_ptr<platform::ProcessSpawner> spawner;
  // The application's data home (where its database lives): downloaded
  // plug-in archives go to a private folder of the application below it.
  std::filesystem::path data_home;

  platform::FileSystem& files() const { return *fs; }
  // Whole Unix seconds, 0 before 1970.
  std::int64_t now() const { return clock->unix_now(); }
};

// The machine this process runs on, its environment read at the call.
DccHost machine_dcc_host(std::shared_ptr<const platform::Clock> clock);

}  // namespace pmf::dcc
