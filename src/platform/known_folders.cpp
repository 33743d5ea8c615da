/*
 * Derives folder paths from an environment map, reading at most one file on the way,
 * user-dirs.dirs. resolve_known_folders does the work for the others: known_folders() caches its
 * result for the process, product_data_folder() runs it afresh, and the XDG lookup copies its
 * paths into a fixed table. A lookup built that way keeps its answers when the environment changes
 * later.
 */
#include "platform/known_folders.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace pmf::platform {
namespace {

// An unset variable and an empty one both come back as empty text, and callers treat them alike.
std::string get(const Environment& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// XDG says relative values are invalid and must be ignored.
std::string absolute_or(const Environment& env, const std::string& key, const std::string& fallback) {
  // TMPDIR=work with fallback "/tmp" gives "/tmp". The fallback itself is not tested, so callers
  // may pass "" to mean none.
  std::string v = get(env, key);
  return !v.empty() && v.front() == '/' ? v : fallback;
}

// A file that cannot be opened reads as empty text, so a missing user-dirs.dirs leads to the
// defaults.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Splits at the first '=', so "A=b=c" becomes A with value "b=c". If a name occurs twice, emplace
// keeps the first.
Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// With home "/home/u", the line XDG_DOWNLOAD_DIR="$HOME/Downloads" loses its quotes, then the five
// characters of $HOME, and gives "/home/u/Downloads".
std::string user_dir_from_text(const std::string& text, const std::string& key, const std::string& home) {
  std::istringstream lines(text);
  std::string line;
  std::string found;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      v = home + v.substr(5);
    } else if (v.empty() || v.front() != '/') {
      // Skipping leaves `found` alone, so a relative value further down does not erase a good one
      // above it.
      continue;
    }
    found = v;  // the last assignment wins, as in the shell
  }
  return found;
}

KnownFolders resolve_known_folders(const Environment& env) {
  KnownFolders k;
  // Returning from this branch means neither HOME, the XDG variables nor user-dirs.dirs has a say
  // when the root is set.
  const std::string root = get(env, "PMF_DATA_HOME");
  if (!root.empty()) {
    k.config_home = root + "/config";
    k.data_home = root + "/data";
    k.cache_home = root + "/cache";
    k.state_home = root + "/state";
    k.runtime_dir = root + "/runtime";
    k.documents = root + "/Documents";
    k.downloads = root + "/Downloads";
    k.profile = root + "/home";
    k.temp = root + "/tmp";
    return k;
  }
  std::string home = get(env, "HOME");
  // Stored before the "/" substitute is applied, so an unset HOME stays visible as an empty
  // profile.
  k.profile = home;
  if (home.empty()) home = "/";
  const std::string tmp = absolute_or(env, "TMPDIR", "/tmp");
  k.config_home = absolute_or(env, "XDG_CONFIG_HOME", home + "/.config");
  k.data_home = absolute_or(env, "XDG_DATA_HOME", home + "/.local/share");
  k.cache_home = absolute_or(env, "XDG_CACHE_HOME", home + "/.cache");
  k.state_home = absolute_or(env, "XDG_STATE_HOME", home + "/.local/state");
  // The user id keeps users who share a temp folder apart: uid 1000 gets /tmp/pmf-runtime-1000.
  k.runtime_dir = absolute_or(env, "XDG_RUNTIME_DIR", tmp + "/pmf-runtime-" + std::to_string(::getuid()));
  k.temp = tmp;

  // Needs config_home resolved first, since the file lies there.
  const std::string dirs = read_file(k.config_home + "/user-dirs.dirs");
  // The environment comes first, then the file, then the default; a relative environment value
  // counts as absent.
  auto user_dir = [&](const std::string& key, const std::string& fallback) {
    std::string v = absolute_or(env, key, "");
    if (v.empty()) v = user_dir_from_text(dirs, key, home);
    return v.empty() ? fallback : v;
  };
  k.documents = user_dir("XDG_DOCUMENTS_DIR", home + "/Documents");
  k.downloads = user_dir("XDG_DOWNLOAD_DIR", home + "/Downloads");
  return k;
}

// The static is initialised once, even with several threads calling; later environment changes do
// not show here.
const KnownFolders& known_folders() {
  static const KnownFolders folders = resolve_known_folders(process_environment());
  return folders;
}

std::optional<std::filesystem::path> product_data_folder() {
  const KnownFolders k = resolve_known_folders(process_environment());
  if (k.data_home.empty()) return std::nullopt;
  return std::filesystem::path(k.data_home) / kProductFolder;
}

namespace {

// An entry holding an empty path is reported as unavailable, the same as no entry.
class FixedLookup final : public KnownFolderLookup {
 public:
  explicit FixedLookup(std::map<KnownFolderId, std::filesystem::path> f) : folders_(std::move(f)) {}
  std::optional<std::filesystem::path> folder(KnownFolderId id) const override {
    auto it = folders_.find(id);
    if (it == folders_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<KnownFolderId, std::filesystem::path> folders_;
};

// Blocked ids are answered before the target is asked. The target is shared, so it lives at least
// as long as this filter.
class WithoutLookup final : public KnownFolderLookup {
 public:
  WithoutLookup(std::shared_ptr<KnownFolderLookup> t, std::set<KnownFolderId> u)
      : target_(std::move(t)), unavailable_(std::move(u)) {}
  std::optional<std::filesystem::path> folder(KnownFolderId id) const override {
    if (unavailable_.count(id)) return std::nullopt;
    return target_->folder(id);
  }

 private:
  std::shared_ptr<KnownFolderLookup> target_;
  std::set<KnownFolderId> unavailable_;
};

}  // namespace

std::shared_ptr<KnownFolderLookup> xdg_known_folder_lookup(const Environment& env) {
  const KnownFolders k = resolve_known_folders(env);
  std::map<KnownFolderId, std::filesystem::path> f;
  const std::string root = get(env, "PMF_DATA_HOME");
  // Worked out again because k.profile holds HOME unchecked: with a relative HOME the profile id
  // gets no entry and so is unavailable.
  const std::string home = root.empty() ? absolute_or(env, "HOME", "") : root + "/home";
  if (!home.empty()) f[KnownFolderId::profile] = home;
  f[KnownFolderId::documents] = k.documents;
  f[KnownFolderId::roaming_app_data] = k.config_home;
  f[KnownFolderId::local_app_data] = k.data_home;
  return std::make_shared<FixedLookup>(std::move(f));
}

std::shared_ptr<KnownFolderLookup> fixed_known_folder_lookup(std::map<KnownFolderId, std::filesystem::path> folders) {
  return std::make_shared<FixedLookup>(std::move(folders));
}

std::shared_ptr<KnownFolderLookup> known_folders_without(std::shared_ptr<KnownFolderLookup> target,
                                                         std::set<KnownFolderId> unavailable) {
  return std::make_shared<WithoutLookup>(std::move(target), std::move(unavailable));
}

}  // namespace pmf::platform
