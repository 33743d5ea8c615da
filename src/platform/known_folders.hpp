#pragma once
// The per-user folders the application reads and writes, resolved once from
// the environment. On this platform they come from the XDG base and user
// directories; PMF_DATA_HOME (tests) replaces every root so that one run
// never touches another's files or the user's.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// The application's own folder in the data home, resolved from the
// environment at each call (tests change PMF_DATA_HOME); none when the data
// home does not resolve.
inline constexpr const char* kProductFolder = "PloverManticDesktop";
std::optional<std::filesystem::path> product_data_folder();

// One value of a user-dirs.dirs text (`XDG_DOWNLOAD_DIR="$HOME/Downloads"`),
// with $HOME expanded; empty when the key is absent or the line malformed.
std::string user_dir_from_text(const std::string& text, const std::string& key, const std::string& home);

// The Windows known folders that plug-in detection and installation read,
// each a folder or unavailable.
enum class KnownFolderId { profile, documents, roaming_app_data, local_app_data };

class KnownFolderLookup {
 public:
  virtual ~KnownFolderLookup() = default;
  // None when the folder is unavailable.
  virtual std::optional<std::filesystem::path> folder(KnownFolderId id) const = 0;
};

// Here: HOME (absolute only; PMF_DATA_HOME/home when that is set), and the
// Documents, config-home and data-home folders of resolve_known_folders.
std::shared_ptr<KnownFolderLookup> xdg_known_folder_lookup(const Environment& env);
// A fixed table; ids without an entry are unavailable.
std::shared_ptr<KnownFolderLookup> fixed_known_folder_lookup(std::map<KnownFolderId, std::filesystem::path> folders);
// Forwards to another lookup, with the given ids unavailable.
std::shared_ptr<KnownFolderLookup> known_folders_without(std::shared_ptr<KnownFolderLookup> target,
                                                         std::set<KnownFolderId> unavailable);

}  // namespace pmf::platform
