#pragma once
// Start at log-on on this platform: an XDG autostart entry
// (<config home>/autostart/<identifier>.desktop) whose Exec line starts the
// executable with the launch arguments. The file is the only record: an
// entry that exists is on unless the desktop marked it off with Hidden=true
// or X-GNOME-Autostart-enabled=false (what session settings write when the
// user switches it off there).
#include <string>
#include <vector>

namespace pmf::platform {

class XdgAutostart {
 public:
  XdgAutostart(std::string entry_path, std::string name, std::string executable, std::vector<std::string> args);

  // Writes the entry atomically (switched on); throws pmf::util::Error with the
  // system's text.
  void enable();
  // Removes the entry; no entry is no error.
  void disable();
  // Throws when the entry exists but cannot be read.
  bool is_enabled() const;

  const std::string& entry_path() const { return entry_path_; }

 private:
  std::string entry_path_;
  std::string name_;
  std::string executable_;
  std::vector<std::string> args_;
};

// <config_home>/autostart/<identifier>.desktop
std::string autostart_entry_path(const std::string& config_home, const std::string& identifier);

// The Exec value as it is written in the file: the executable always in
// double quotes, arguments quoted where they hold reserved characters, "%"
// doubled, then the string escapes of a desktop entry value applied.
std::string desktop_exec_value(const std::string& executable, const std::vector<std::string>& args);

// The whole entry text.
std::string autostart_entry_text(const std::string& name, const std::string& executable,
                                 const std::vector<std::string>& args);

// Whether an entry text means on (untrusted: the user or desktop may have
// edited it). Only keys of the [Desktop Entry] group count.
bool autostart_entry_enabled(const std::string& text);

// The running executable's absolute path (/proc/self/exe).
std::string current_executable_path();

}  // namespace pmf::platform
