#pragma once
// The Windows tool "reg", run with an argument vector (never through a
// shell) and read for its standard output. The legacy-application scan asks
// it to search the uninstall keys; what it prints is untrusted input.
//
// The Windows backend runs the system's reg.exe by its full path (never a
// PATH search). On this platform a stand-in renders the real tool's output
// layout from the HKCU and HKLM hives of the registry JSON file, so the
// parser under test is the one that reads the real tool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pmf::platform {

class RegTool {
 public:
  virtual ~RegTool() = default;
  // Runs the tool with these arguments and waits for it to end; answers its
  // standard output whatever its exit status, or none when it cannot be run.
  virtual std::optional<std::string> run(const std::vector<std::string>& args) = 0;
};

// The stand-in over a registry JSON file (see make_json_file_registry).
// Understands "query KEY /s /f TEXT /d": every value of KEY and its subkeys
// whose data holds TEXT (letter case ignored), listed per key as reg does:
//   "\r\nHKEY_CURRENT_USER\\...\\Key\r\n    Name    REG_SZ    data\r\n"
// then "\r\nEnd of search: N match(es) found.\r\n". Any other command
// cannot be run (none). A missing key prints the end line with 0 matches.
std::shared_ptr<RegTool> make_json_file_reg_tool(std::filesystem::path file);
// The machine's tool: here the stand-in over PMF_REGISTRY_FILE.
std::shared_ptr<RegTool> machine_reg_tool();

}  // namespace pmf::platform
