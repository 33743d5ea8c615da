#pragma once
// The one-time setup of the application on its desktop, run by the shell's
// on_ready on the main thread before any page message is served.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pmf::app {

class App;

// True when any argument equals "--hidden" exactly.
bool hidden_start(const std::vector<std::string>& args);

// The folder of the daily log files (below the known folders' state home),
// or none (logging then picks its own).
std::optional<std::filesystem::path> app_log_folder();

// The database in the product's application-data folder.
inline constexpr const char* kDatabaseFile = "resume.sqlite3";

struct FdLimit {
  std::uint64_t old_nofile = 0;
  std::uint64_t new_nofile = 0;
};
// Raises the soft open-file limit to the hard limit; answers both values as
// the system reports them (the old one twice when raising fails).
FdLimit raise_fd_limit();

// The setup sequence in its fixed order. When the application-data folder
// cannot be resolved or the context cannot be built ("init AppContext: " +
// cause), a dialog says why (a full or unwritable data folder, a database
// held by another process, else the cause) with Try again, which runs the
// start again from the context on, and Quit, which exits with 101; the
// page's commands wait meanwhile. Throws (fatal) only when that dialog
// cannot be shown.
void app_setup(App& app);

}  // namespace pmf::app
