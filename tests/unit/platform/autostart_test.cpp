/*
 * Checks login autostart through an XDG desktop entry, from the text helpers up to the file on
 * disk. The helpers quote the Exec value, decide whether an entry's text means on, and build the
 * entry's path. XdgAutostart is then driven through enable, disable and is_enabled, whose shared
 * state is the entry file itself, so an edit from outside changes the answer. Each test that
 * touches the disk works in its own temporary folder.
 */
#include "platform/linux/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/error.hpp"

namespace fs = std::filesystem;
using pmf::platform::XdgAutostart;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pmf-autostart-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, which is why the template is a
    // mutable string and not a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // The error_code overloads keep the destructor from throwing while a failed test unwinds.
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The executable is quoted even when it has no blank, while an argument is quoted only when it
// needs it: --hidden stays bare and "50% off" gets quotes. The two escapes multiply: one backslash
// in the path becomes two inside the quotes and then four in the entry.
TEST(Autostart, ExecLineQuotesTheExecutableAndEscapesForTheEntryFormat) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin/pmf-desktop", {"--hidden"}, R"("/usr/bin/pmf-desktop" --hidden)"},
      {"/opt/Plover Mantic/pmf-desktop", {"--hidden"}, R"("/opt/Plover Mantic/pmf-desktop" --hidden)"},
      // Inside quotes " ` $ \ take a backslash; the value escape then doubles every backslash.
      {"/home/a\"b/$x`y`/c\\d/pmf", {"--hidden"}, R"("/home/a\\"b/\\$x\\`y\\`/c\\\\d/pmf" --hidden)"},
      // A percent would be a field code.
      {"/srv/100%/pmf", {"--hidden", "50% off"}, R"("/srv/100%%/pmf" --hidden "50%% off")"},
      {"/x/pmf", {}, R"("/x/pmf")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pmf::platform::desktop_exec_value(c.exe, c.args), c.want) << c.exe;
  }
}

// On is the default: only Hidden=true or X-GNOME-Autostart-enabled=false in the main group turns
// an entry off. Blanks around the equals sign and CRLF line ends do not matter.
TEST(Autostart, EntryMeansOffOnlyWhenTheDesktopMarkedItOff) {
  struct Case {
    const char* text;
    bool on;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/x\" --hidden\n", true},
      {"[Desktop Entry]\nExec=\"/x\"\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=\"/x\"\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=\"/x\"\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      // Keys of another group do not count.
      {"[Desktop Entry]\nExec=\"/x\"\n[Desktop Action off]\nHidden=true\n", true},
      {"# comment\n[Desktop Entry]\r\nHidden=true\r\n", false},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pmf::platform::autostart_entry_enabled(c.text), c.on) << c.text;
  }
}

TEST(Autostart, EnableDisableAndReadBackThroughTheFile) {
  TempDir tmp;
  const std::string path =
      pmf::platform::autostart_entry_path(tmp.path.string() + "/config", "com.plovermanticfarm.desktop");
  // The suffix is added to the id as it stands, so an id that already ends in .desktop has it
  // twice.
  EXPECT_EQ(path, tmp.path.string() + "/config/autostart/com.plovermanticfarm.desktop.desktop");
  XdgAutostart a(path, "Plover Mantic", "/opt/Plover Mantic/pmf-desktop", {"--hidden"});

  // A missing file means off, although empty entry text counts as on; the file's existence is
  // therefore a separate condition.
  EXPECT_FALSE(a.is_enabled());
  a.disable();  // nothing registered: no error
  a.enable();
  EXPECT_TRUE(a.is_enabled());
  EXPECT_EQ(read(path),
            "[Desktop Entry]\nType=Application\nName=Plover Mantic\n"
            "Exec=\"/opt/Plover Mantic/pmf-desktop\" --hidden\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  // The session settings switched it off: off, and enable switches it on again.
  write(path, "[Desktop Entry]\nExec=\"/opt/Plover Mantic/pmf-desktop\" --hidden\nHidden=true\n");
  EXPECT_FALSE(a.is_enabled());
  a.enable();
  // enable has to replace the whole entry here; adding its own key while leaving Hidden=true in
  // place would still read as off.
  EXPECT_TRUE(a.is_enabled());

  a.disable();
  EXPECT_FALSE(fs::exists(path));
  // Disabling twice is allowed, because the wanted state is already reached.
  a.disable();
  EXPECT_FALSE(a.is_enabled());
}

TEST(Autostart, FailuresCarryTheSystemText) {
  // Root may write in a folder without write permission, so the expected failures would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir tmp;
  const fs::path dir = tmp.path / "autostart";
  fs::create_directories(dir);
  XdgAutostart a((dir / "x.desktop").string(), "n", "/x", {});
  a.enable();
  // Read and execute still let the entry be found and read, but removing or creating a name needs
  // write permission on the folder.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  try {
    a.disable();
    FAIL() << "disable in a read-only folder succeeded";
  } catch (const pmf::util::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
  }
  // Only the folder's mode has changed since the first enable, so enable needs write access to the
  // folder and not just to the entry.
  EXPECT_THROW(a.enable(), pmf::util::Error);
  EXPECT_TRUE(a.is_enabled());  // the earlier entry stays
}
