#pragma once
// The per-user folders the application reads and writes, resolved once from
// the environment. On this platform they come from the XDG base and user
// directories; PMF_DATA_HOME (tests) replaces every root so that one run
// never touches another's files or the user's.
#include <map>
#include <string>

namespace pmf::platform {

struct KnownFolders {
  std::string config_home;  // settings, autostart entries
  std::string data_home;    // application data, the database
  std::string cache_home;
  std::string state_home;   // logs
  std::string runtime_dir;  // sockets and locks; may be shared by the user's sessions
  std::string documents;
  std::string downloads;
  std::string profile;  // the user's home; empty when HOME is not set
  std::string temp;
};

// A view of the environment, so tests pass their own.
using Environment = std::map<std::string, std::string>;
Environment process_environment();

// Resolution rules:
// - PMF_DATA_HOME set and not empty: every folder lies below it (config/,
//   data/, cache/, state/, runtime/, Documents/, Downloads/, home/, tmp/).
// - else XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME when
//   absolute, otherwise their defaults below HOME; XDG_RUNTIME_DIR when
//   absolute, otherwise a folder under TMPDIR (or /tmp) named after the user
//   id; Documents and Downloads from XDG_DOCUMENTS_DIR/XDG_DOWNLOAD_DIR or
//   the user-dirs.dirs file of the config home, else HOME/Documents and
//   HOME/Downloads; temp from TMPDIR, else /tmp.
// Folders are only named here, never created.
KnownFolders resolve_known_folders(const Environment& env);

// The folders of this process (resolved on first use).
const KnownFolders& known_folders();

// One value of a user-dirs.dirs text (`XDG_DOWNLOAD_DIR="$HOME/Downloads"`),
// with $HOME expanded; empty when the key is absent or the line malformed.
std::string user_dir_from_text(const std::string& text, const std::string& key,
                               const std::string& home);

}  // namespace pmf::platform
