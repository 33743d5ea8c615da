/*
 * Takes the program from a version check to a restart into the new version. check_update fetches
 * the offer, download_verified returns package bytes only after their signature verifies,
 * install_package unpacks them beside the installation and renames them into place, and
 * restart_into replaces the process. The order matters: install_package checks entry names but no
 * signature, so its bytes must come from download_verified. Failures before the restart are
 * reported as exceptions.
 */
#include "updater/updater.hpp"

#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "command/cmd_error.hpp"
#include "config/app_config.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "log/setup.hpp"
#include "updater/minisign.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"

extern char** environ;

namespace pmf::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::updater";

// The search goes on after the inserted text, so a value that contains the placeholder cannot make
// the loop endless.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Reads exactly three numbers and drops a leading v, a pre-release part and build data:
// "v1.2.3-rc.1+7" gives 1, 2, 3. A pre-release thus compares equal to its release.
std::optional<std::array<unsigned long, 3>> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find('+'));
  std::string_view core = v.substr(0, v.find('-'));
  std::array<unsigned long, 3> out{};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    // Nine digits at most, so that stoul cannot overflow even where unsigned long has 32 bits.
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    out[i] = std::stoul(std::string(part));
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      core.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return out;
}

// A missing member and one that is not a string both read as empty, which parse_update_answer
// refuses for the fields it needs.
std::string text_member(const util::Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A relative path that stays inside its folder.
bool safe_entry(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  // Whole path components are compared, so "a/../b" is refused while "a..b" passes.
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

}  // namespace

std::string fill_endpoint(std::string endpoint, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"target", kTarget}, {"arch", kArch}, {"current_version", current_version}, {"bundle_type", "zip"}};
  // An endpoint may hold the braces percent-encoded, in either letter case, so each name is
  // replaced in all three spellings.
  for (auto [name, value] : values) {
    replace_all(endpoint, "{{" + std::string(name) + "}}", value);
    replace_all(endpoint, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(endpoint, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return endpoint;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  // Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.9. If either
  // version cannot be read, the answer is false.
  return a && b && *a > *b;
}

// Empty means there is nothing to install: a 204, or an offer no newer than the current version.
// The fields are checked before the versions are compared, so a malformed offer throws even when
// it is old.
std::optional<UpdateInfo> parse_update_answer(int status, std::string_view body, std::string_view current_version) {
  if (status == 204) return std::nullopt;
  if (status != 200) throw util::Error("update check answered HTTP " + std::to_string(status));
  // Parsing without exceptions gives a discarded value for bad JSON, which the object test below
  // turns into an error.
  util::Json j = util::Json::parse(body, nullptr, false);
  if (!j.is_object()) throw util::Error("update check: the answer is not a JSON object");
  UpdateInfo u;
  u.version = text_member(j, "version");
  u.date = text_member(j, "pub_date");
  u.body = text_member(j, "notes");
  const util::Json* where = &j;
  std::string platform = std::string(kTarget) + "-" + std::string(kArch);
  // With a platforms object, the url and signature come from this platform's entry, named by
  // target and architecture joined with "-"; otherwise they come from the top level. Version, date
  // and notes stay top-level in both cases.
  if (auto p = j.find("platforms"); p != j.end() && p->is_object()) {
    auto mine = p->find(platform);
    if (mine == p->end() || !mine->is_object()) throw util::Error("update check: no package for " + platform);
    where = &*mine;
  }
  u.url = text_member(*where, "url");
  u.signature = text_member(*where, "signature");
  if (u.version.empty() || u.url.empty() || u.signature.empty())
    throw util::Error("update check: version, url or signature missing");
  if (!u.url.starts_with("https://")) throw util::Error("update check: the package is not offered over https");
  if (!parse_version(u.version)) throw util::Error("update check: not a version: " + u.version);
  if (!is_newer_version(u.version, current_version)) return std::nullopt;
  return u;
}

std::optional<UpdateInfo> check_update(const util::http::Client& client, const config::UpdaterSettings& settings,
                                       std::string_view current_version) {
  if (settings.endpoints.empty()) throw util::Error("no update endpoint configured");
  util::http::Request req;
  req.url = fill_endpoint(settings.endpoints.front(), current_version);
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = std::chrono::seconds(30);
  auto res = client.send(req);
  return parse_update_answer(res.status, res.body, current_version);
}

std::string download_verified(const util::http::Client& client, const config::UpdaterSettings& settings,
                              const UpdateInfo& update) {
  // The key is parsed before the request, so a bad configured key fails without a download.
  PublicKey key = parse_public_key(settings.pubkey);
  util::http::Request req;
  req.url = update.url;
  auto res = client.send(req);
  if (res.status != 200)
    throw util::Error("update download answered HTTP " + std::to_string(res.status) + " for " +
                      log::redact_url(update.url));
  // The package is still only in memory here, so a refused one leaves nothing on disk.
  if (!verify_minisign(res.body, update.signature, key)) {
    log::warn(kLogTarget, "update package refused: its signature does not verify",
              {log::text("version", update.version)});
    throw command::CmdError(command::Code::updates_signature_refused,
                            "the update package's signature does not verify against the configured key");
  }
  return std::move(res.body);
}

void install_package(std::string_view zip_bytes, const fs::path& install_dir) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer's ownership with the caller: zip_bytes must stay alive and unchanged
  // while the archive is open.
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  if (!src) throw util::Error("update package: " + std::string(zip_error_strerror(&err)));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // A failed open leaves the source with the caller; after a successful one the archive frees
    // it.
    zip_source_free(src);
    throw util::Error("update package is not a ZIP archive: " + std::string(zip_error_strerror(&err)));
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);
  zip_int64_t n = zip_get_num_entries(za, 0);
  std::vector<std::string> files;
  // All names are checked before anything is written, so one bad entry at the end of the archive
  // still leaves the disk untouched.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!name || !safe_entry(name)) throw util::Error("update package: an entry leaves the installation folder");
    // Folder entries are skipped; folders are made from the paths of the files in them.
    if (std::string_view(name).ends_with('/')) continue;
    files.emplace_back(name);
  }
  if (files.empty()) throw util::Error("update package holds no files");

  // For an installation in /opt/app and process 42 this is /opt/app.update-42. Being beside the
  // target allows plain renames, which do not work across file systems.
  fs::path staging =
      install_dir.parent_path() / (install_dir.filename().string() + ".update-" + std::to_string(getpid()));
  // Clears what an earlier process with the same id may have left, so old files do not mix with
  // this package.
  fs::remove_all(staging);
  try {
    for (zip_int64_t i = 0; i < n; ++i) {
      std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
      if (name.ends_with('/')) continue;
      zip_stat_t st;
      zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0),
                                                           zip_fclose);
      if (!f) throw util::Error("update package: cannot read " + name);
      fs::path out = staging / name;
      fs::create_directories(out.parent_path());
      std::ofstream os(out, std::ios::binary);
      char buf[65536];
      for (zip_int64_t got; (got = zip_fread(f.get(), buf, sizeof buf)) > 0;) os.write(buf, got);
      // Closing flushes the last buffered bytes, so a full disk shows in the stream state tested
      // next.
      os.close();
      if (!os) throw util::Error("update package: cannot write " + out.string());
      zip_uint8_t opsys = 0;
      zip_uint32_t attr = 0;
      if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
          opsys == ZIP_OPSYS_UNIX) {
        // Unix archives keep the file mode in the upper 16 bits: 0100755 there becomes 0755. The
        // mask drops the file type and the set-user-ID bits; without this step programs would lose
        // their execute permission.
        fs::permissions(out, static_cast<fs::perms>((attr >> 16) & 0777));
      }
    }
    // Each rename replaces one installed file at once; the staging folder
    // lies beside the installation, on the same file system.
    for (const auto& name : files) {
      fs::path target = install_dir / name;
      fs::create_directories(target.parent_path());
      fs::rename(staging / name, target);
    }
  } catch (...) {
    // The error_code overload keeps a failed clean-up from replacing the exception being passed
    // on.
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  log::info(kLogTarget, "update installed", {log::display("dir", install_dir.string())});
}

// Does not return: the parent exits after the fork, and the child becomes the new program, given
// only its own path as argument.
void restart_into(const fs::path& executable) {
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  // _Exit below runs no destructors or exit handlers, so log lines still queued have to be written
  // now.
  log::flush_log(std::chrono::seconds(2));
  // The parent's id, the path and the descriptor limit are obtained before the fork: in a child of
  // a threaded process, allocation or a lock held by another thread could hang.
  pid_t parent = getpid();
  const long open_max = sysconf(_SC_OPEN_MAX);
  // The new program must not find this one still holding the single
  // instance: the child waits for this process to end, then becomes it.
  pid_t pid = fork();
  if (pid == 0) {
    // It inherits nothing but the standard streams: no plug-in's
    // connection, database or lock of this process, whether or not its
    // opener asked for close-on-exec.
    if (close_range(3, ~0U, 0) != 0)
      for (long fd = 3; fd < open_max; ++fd) close(static_cast<int>(fd));
    timespec tick{0, 10'000'000};
    // Once the parent ends, the child gets another parent and getppid changes. The wait is 1000
    // ticks of 10 ms, about 10 seconds, after which the program starts anyway.
    for (int i = 0; i < 1000 && getppid() == parent; ++i) nanosleep(&tick, nullptr);
    execve(path.c_str(), argv, environ);
    // Reached only if execve failed; _exit leaves without running exit handlers copied from the
    // parent.
    _exit(127);
  }
  if (pid < 0) log::error(kLogTarget, "could not start the updated program", {log::display("path", path)});
  std::_Exit(0);
}

}  // namespace pmf::updater
