/*
 * Turns start at log-on on and off through one desktop entry file, with no cached state. Enabling
 * builds the text and replaces the file, disabling unlinks it, and the query reads it afresh, so
 * the calls may come in any order and edits by other programs show at the next query. Writing and
 * reading are separate paths: quoting and escaping build the Exec line, while the parser looks
 * just at the keys that switch an entry off.
 */
#include "platform/linux/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/file_system.hpp"
#include "util/error.hpp"

namespace pmf::platform {
namespace {

// Reads errno when called, so no other system call may come between the failure and this.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Characters that force quoting of an Exec argument.
bool needs_quoting(const std::string& arg) {
  // Unquoted, an empty argument would vanish between the spaces of the Exec line.
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
}

std::string quote_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // These four stay special inside double quotes, so a$b becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The escapes of a desktop entry string value.
std::string escape_value(const std::string& v) {
  // A raw line feed in a name would end the line and let the rest be read as another key. Other
  // bytes, UTF-8 included, pass through.
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For a blank string the first erase removes everything and the second starts at npos + 1, which
// is 0, so the result is empty. Stripping \r lets CRLF text parse.
std::string trim(std::string s) {
  const char* ws = " \t\r";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The machine's atomic replace: a reader sees the old entry or the new one,
// and an entry replaced keeps its mode (a new one is the usual 0644).
void write_atomically(const std::string& path, const std::string& text) {
  try {
    machine_file_system().write_file_atomic(path, text);
  } catch (const std::system_error& e) {
    throw util::Error("cannot write " + path + ": " + e.code().message());
  }
}

}  // namespace

XdgAutostart::XdgAutostart(std::string entry_path, std::string name, std::string executable,
                           std::vector<std::string> args)
    : entry_path_(std::move(entry_path)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

// Rewrites the entry even if one exists, which refreshes the executable and arguments and drops an
// off mark. The folder comes first because the atomic write puts its temporary file there.
void XdgAutostart::enable() {
  const std::filesystem::path dir = std::filesystem::path(entry_path_).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw util::Error("cannot create " + dir.string() + ": " + ec.message());
  write_atomically(entry_path_, autostart_entry_text(name_, executable_, args_));
}

void XdgAutostart::disable() {
  // ENOENT counts as done, so disabling twice succeeds.
  if (::unlink(entry_path_.c_str()) != 0 && errno != ENOENT) {
    throw util::Error(errno_text("cannot remove " + entry_path_));
  }
}

bool XdgAutostart::is_enabled() const {
  int fd = ::open(entry_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that part of the folder path is a file, so no entry can exist there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw util::Error(errno_text("cannot read " + entry_path_));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may overwrite errno.
      const std::string msg = errno_text("cannot read " + entry_path_);
      ::close(fd);
      throw util::Error(msg);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1 << 20)) break;  // an entry is a few lines; the head decides
  }
  ::close(fd);
  return autostart_entry_enabled(text);
}

std::string autostart_entry_path(const std::string& config_home, const std::string& identifier) {
  return config_home + "/autostart/" + identifier + ".desktop";
}

// The steps are the reverse of how a reader undoes them, so their order matters. The argument a$b
// is quoted to "a\$b", and value escaping then doubles the backslash: "a\\$b".
std::string desktop_exec_value(const std::string& executable, const std::vector<std::string>& args) {
  std::string exec = quote_arg(executable);
  for (const auto& a : args) {
    exec += ' ';
    exec += needs_quoting(a) ? quote_arg(a) : a;
  }
  // A single % would start a field code; 50% is written as 50%%.
  std::string doubled;
  for (char c : exec) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return escape_value(doubled);
}

std::string autostart_entry_text(const std::string& name, const std::string& executable,
                                 const std::vector<std::string>& args) {
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=" + escape_value(name) + "\n";
  t += "Exec=" + desktop_exec_value(executable, args) + "\n";
  t += "Terminal=false\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

// Off marks stick: after Hidden=true, a later Hidden=false does not switch the entry back on.
// Values are compared exactly, so "True" is no off mark, and text without either key means on.
bool autostart_entry_enabled(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_main = false;
  bool on = true;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Another group header suspends the reading until the main group appears again.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "Hidden") on = on && value != "true";
    if (key == "X-GNOME-Autostart-enabled") on = on && value != "false";
  }
  return on;
}

// Comes from the kernel's link, so it depends on neither argv[0] nor the working directory.
std::string current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw util::Error("cannot find the running executable: " + ec.message());
  return p.string();
}

}  // namespace pmf::platform
