#include "dcc/install/registry_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "api/endpoints.hpp"
#include "api/reach.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only_file.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/http/status.hpp"
#include "util/random_bytes.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;

// The download's failure with what the page words: `detail` says what went
// wrong (unreachable, refused, cut, too-large, not-https, write); `path` is
// the folder the user must act on, for a write only.
command::CmdError download_failed(std::string message, std::string_view detail,
                                  const std::optional<fs::path>& path = std::nullopt) {
  util::Json params{{"detail", std::string(detail)}};
  if (path) params["path"] = platform::path_text(*path);
  return command::CmdError(command::Code::dcc_download_failed, std::move(message)).with_params(std::move(params));
}

// What the body collector throws to end the transfer early.
struct Refused {
  std::string message;
  std::string_view detail;
};

// "HTTP status client error (404 Not Found) for url (U)", as HTTP clients word it.
std::string status_error_text(int status, const std::string& url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return std::string("HTTP status ") + kind + " (" + util::http::status_text(status) + ") for url (" + url + ")";
}

std::optional<std::uint64_t> content_length(const util::http::Response& head) {
  auto v = head.header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string os_text(int err) { return std::system_category().message(err); }

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";
constexpr std::string_view kArchivePrefix = "pmf-plugin-";

// The run keys of the downloads this process has under way.
struct LiveKeys {
  std::mutex mu;
  std::set<std::string> keys;
};
LiveKeys& live_keys() {
  static LiveKeys k;
  return k;
}

// The run key a name of ours carries ("…-{key}.zip", "…-{key}.zip.part"),
// empty for one without; none for a name that is not an archive of ours.
std::optional<std::string> archive_key_of(std::string_view name) {
  if (!name.starts_with(kArchivePrefix)) return std::nullopt;
  if (name.ends_with(".part")) name.remove_suffix(5);
  if (!name.ends_with(".zip")) return std::nullopt;
  name.remove_suffix(4);
  const std::size_t dash = name.rfind('-');
  const std::string_view key = dash == std::string_view::npos ? std::string_view() : name.substr(dash + 1);
  const bool hex = key.size() == 8 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return hex ? std::string(key) : std::string();
}

// The folder of this data home's downloads, beside its database: never a
// name in a folder that other users may write to.
constexpr std::string_view kDownloadFolder = "plugin-downloads";
constexpr std::string_view kFreshPrefix = "plugin-downloads-";
fs::path download_dir_of(const DccHost& host) { return host.data_home / platform::kProductFolder / kDownloadFolder; }

// A folder of ours beside the usual one ("plugin-downloads-XXXXXX"), made
// when the usual name is taken by something that is not our private folder.
bool is_fresh_download_folder(std::string_view name) {
  return name.size() == kFreshPrefix.size() + 6 && name.starts_with(kFreshPrefix);
}

// The fresh folders this process made, by the usual folder they stand for.
struct FreshFolders {
  std::mutex mu;
  std::map<fs::path, fs::path> made;
};
FreshFolders& fresh_folders() {
  static FreshFolders f;
  return f;
}

bool private_folder_of_ours(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void write_archive(const fs::path& dest, const std::string& bytes) {
  const std::string shown = platform::path_text(dest);
  const fs::path folder = dest.parent_path();
  try {
    (void)private_download_dir_checked(folder);
  } catch (const std::exception& e) {
    throw download_failed("write " + shown + ": " + util::error_chain_text(e), "write", folder);
  }
  // An archive another install holds open is replaced, never rewritten.
  const fs::path part = fs::path(dest.native() + ".part");
  if (::unlink(part.c_str()) != 0 && errno != ENOENT)
    throw download_failed("write " + shown + ": " + os_text(errno), "write", folder);
  try {
    platform::write_owner_only_file(part.string(), bytes, /*exclusive=*/true);
  } catch (const std::exception& e) {
    ::unlink(part.c_str());
    throw download_failed("write " + shown + ": " + e.what(), "write", folder);
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    throw download_failed("write " + shown + ": " + os_text(err), "write", folder);
  }
}

}  // namespace

api::PluginRelease plugin_registry_check(const api::ApiClient* farm, DccKind kind, bool ask_afresh) {
  const std::string key(registry_key(kind));
  const std::string app(dcc_display_name(kind));
  std::optional<api::PluginRelease> rel;
  try {
    if (!farm) throw util::Error("no farm API client");
    rel = api::plugin_latest_version(*farm, key, ask_afresh);
  } catch (const std::exception& e) {
    // Decided here, where the three are told apart: no answer at all, an
    // answer that refused, an answer that cannot be used.
    const command::CmdError* carried = util::find_in_chain<command::CmdError>(e);
    const bool refused = carried && carried->params && carried->params->contains("status");
    const bool unanswered = !farm || api::farm_gave_no_answer(e);
    util::Json params{{"app", app}, {"stage", "registry"}};
    std::string message;
    if (unanswered) {
      params["detail"] = "registry";
      message = "could not reach the plugin registry: ";
    } else if (refused) {
      params["detail"] = "registry-refused";
      message = "the plugin registry refused the lookup: ";
    } else {
      params["detail"] = "registry-answer";
      message = "the plugin registry gave an answer that cannot be used: ";
    }
    throw command::CmdError(command::Code::dcc_download_failed, message + util::error_chain_text(e))
        .with_params(std::move(params));
  }
  if (!rel)
    throw command::CmdError(command::Code::dcc_not_published,
                            "no plugin has been published for " + key + " yet — nothing to install")
        .with_params(util::Json{{"app", app}});
  return *rel;
}

bool may_pass_by_itself(const command::CmdError& e) {
  if (e.code == command::Code::dcc_bundle_damaged) return true;
  if (e.code != command::Code::dcc_download_failed || !e.params || !e.params->is_object()) return false;
  const std::string detail = e.params->value("detail", std::string());
  return detail == "registry" || detail == "registry-refused" || detail == "registry-answer" ||
         detail == "unreachable" || detail == "refused" || detail == "cut";
}

ArchiveRunKey::ArchiveRunKey() {
  auto& live = live_keys();
  for (;;) {
    const util::KeyBytes b = util::fresh_key_bytes();
    std::string key = util::hex_lower(b.data(), 4);
    std::lock_guard l(live.mu);
    if (live.keys.insert(key).second) {
      text_ = std::move(key);
      return;
    }
  }
}

ArchiveRunKey::~ArchiveRunKey() {
  auto& live = live_keys();
  std::lock_guard l(live.mu);
  live.keys.erase(text_);
}

namespace {

// The archives of one private folder that no held key names.
std::size_t sweep_one_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  std::size_t removed = 0;
  struct stat st {};
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto key = archive_key_of(name);
    if (!key || ::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    {
      auto& live = live_keys();
      std::lock_guard l(live.mu);
      if (!key->empty() && live.keys.count(*key)) continue;
    }
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      log::warn(kLogTarget, "a leftover plugin download could not be removed",
                {log::display("path", platform::path_text(it->path())), log::display("error", os_text(errno))});
    }
  }
  if (ec)
    log::warn(kLogTarget, "plugin download folder could not be read to the end",
              {log::display("dir", platform::path_text(dir)), log::display("error", ec.message())});
  return removed;
}

}  // namespace

std::size_t sweep_download_dir(const DccHost& host) {
  const fs::path dir = download_dir_of(host);
  std::size_t removed = 0;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (private_folder_of_ours(dir))
      removed += sweep_one_folder(dir);
    else
      log::warn(kLogTarget, "plugin download folder left alone — not a private folder",
                {log::display("dir", platform::path_text(dir))});
  }
  // The fresh folders that starts before this one made when the usual name
  // was taken; one this process uses stays, emptied of what no key holds.
  std::optional<fs::path> in_use;
  {
    auto& f = fresh_folders();
    std::lock_guard l(f.mu);
    if (auto it = f.made.find(dir); it != f.made.end()) in_use = it->second;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_fresh_download_folder(p.filename().string()) || !private_folder_of_ours(p)) continue;
    removed += sweep_one_folder(p);
    if (p != in_use) {
      std::error_code gone;
      fs::remove(p, gone);  // only when empty
    }
  }
  if (removed > 0)
    log::info(kLogTarget, "leftover plugin downloads removed",
              {log::display("dir", platform::path_text(dir)), log::num("removed", removed)});
  return removed;
}

fs::path private_download_dir(const DccHost& host) {
  const fs::path dir = download_dir_of(host);
  auto& f = fresh_folders();
  std::lock_guard l(f.mu);
  if (auto it = f.made.find(dir); it != f.made.end() && private_folder_of_ours(it->second)) return it->second;
  try {
    return private_download_dir_checked(dir);
  } catch (const std::exception& e) {
    // The name is taken (a link, a file, another user's folder): downloads
    // go on in a fresh folder that only this user can have made.
    std::string tmpl = (dir.parent_path() / (std::string(kFreshPrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::system_error(errno, std::system_category(), "create " + platform::path_text(tmpl));
    log::warn(kLogTarget, "plugin download folder taken — downloads go to a fresh private folder",
              {log::display("dir", platform::path_text(dir)), log::display("fresh", tmpl),
               log::display("why", util::error_chain_text(e))});
    return f.made[dir] = private_download_dir_checked(tmpl);
  }
}

fs::path private_download_dir_checked(const fs::path& dir) {
  // The data home may not be there yet; a failure shows at the mkdir.
  std::error_code ignored;
  fs::create_directories(dir.parent_path(), ignored);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::system_category(), "create " + platform::path_text(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::system_category());
  if (S_ISLNK(st.st_mode)) throw util::Error(platform::path_text(dir) + " is a link, not the private download folder");
  if (!S_ISDIR(st.st_mode)) throw util::Error(platform::path_text(dir) + " is not a folder");
  if (st.st_uid != ::geteuid()) throw util::Error(platform::path_text(dir) + " belongs to another user");
  return dir;
}

fs::path plugin_archive_path(const DccHost& host, DccKind kind, std::string_view plugin_version,
                             std::string_view dcc_version, std::string_view run_key) {
  std::string name = "pmf-plugin-" + std::string(kind_token(kind)) + "-" + std::string(plugin_version) + "-" +
                     std::string(dcc_version);
  if (!run_key.empty()) name += "-" + std::string(run_key);
  name += ".zip";
  return private_download_dir(host) / name;
}

void plugin_download(const std::string& url, const fs::path& dest) {
  if (!url.starts_with("https://")) throw download_failed("plugin URL must be https: " + url, "not-https");
  plugin_download(util::http::build_shared_http_client(), url, dest);
}

void plugin_download(const util::http::Client& client, const std::string& url, const fs::path& dest) {
  if (!url.starts_with("https://")) throw download_failed("plugin URL must be https: " + url, "not-https");
  util::http::Request req;
  req.method = "GET";
  req.url = url;
  std::string body;
  bool head_seen = false;
  req.on_head = [&](const util::http::Response& head) {
    head_seen = true;
    if (head.status >= 400 && head.status <= 599)
      throw Refused{"GET " + url + ": " + status_error_text(head.status, url), "refused"};
    const auto n = content_length(head);
    if (n && *n > kPluginSizeCap)
      throw Refused{
          "plugin payload " + std::to_string(*n) + " bytes exceeds the " + std::to_string(kPluginSizeCap) + "-byte cap",
          "too-large"};
    if (n) body.reserve(static_cast<std::size_t>(*n));  // one allocation, not a doubling per step
  };
  req.on_body = [&](std::string_view chunk) {
    // The cap plus one byte is enough to know: nothing more is held.
    if (body.size() + chunk.size() > kPluginSizeCap) throw Refused{"plugin payload exceeds the size cap", "too-large"};
    body.append(chunk);
  };
  try {
    (void)client.send(req);
  } catch (const Refused& r) {
    throw download_failed(r.message, r.detail);
  } catch (const util::http::TransportError& e) {
    if (!head_seen) throw download_failed("GET " + url + ": " + e.what(), "unreachable");
    throw download_failed(std::string("read body: ") + e.what(), "cut");
  } catch (const std::exception& e) {
    throw download_failed("GET " + url + ": " + util::error_chain_text(e), "unreachable");
  }
  write_archive(dest, body);
}

}  // namespace pmf::dcc::install
