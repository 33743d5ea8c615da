/*
 * Turns the rows of the plug-in's _files.json into an upload plan and confirms by hash that the
 * listed files still hold the content the rows recorded. The plan maps each path_server to an
 * object key and checks that the local file exists. The content check takes the rows that carry a
 * hash and returns a stamp for each file, keyed by local path so it can be matched to plan
 * entries, which leave here without a fingerprint. Unusable rows and files are refused as
 * render_not_packaged, with the row index or the file in the message. No state is kept between
 * calls.
 */
#include "submission/manifest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "command/cmd_error.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "util/count_text.hpp"
#include "util/digest.hpp"

namespace pmf::submission {

namespace fs = std::filesystem;

namespace {

command::CmdError not_packaged(std::string message) {
  return command::CmdError(command::Code::render_not_packaged, std::move(message));
}

// The callers put the full count in front, so seven names give a count of 7 followed by five
// names, with no mark that the list was cut.
std::string join_first_five(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Empty text passes, so both callers check the length too. Capitals are refused because the
// digests compared later are written in lower case.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An absent key and a value of another type both give nullopt, so a numeric path_server is
// reported as missing.
std::optional<std::string> text_of(const util::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Folds A to Z alone and needs no locale: "Shot.MA" equals "shot.ma", while bytes outside ASCII
// must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// With the space "u1" the path must start with "u1/PloverManticOutput/". The segments are checked
// as well because the caller keeps a match word for word, and a ".." could lead out of that
// folder. An empty space matches nothing.
bool is_own_output_key(std::string_view prefix, std::string_view path) {
  std::string_view space = transfer_commands::upload::trim_slashes(prefix);
  if (space.empty()) return false;
  std::string head = std::string(space) + "/PloverManticOutput/";
  if (!path.starts_with(head)) return false;
  for (auto seg : transfer_commands::upload::split_segments(path))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// SHA-256 of the whole file in 1 MiB blocks through one buffer.
std::string hash_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal cut the read short before any byte arrived, so the same block is read again.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw std::runtime_error(std::strerror(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  util::Sha256 d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  return util::hex_lower(d);
}

}  // namespace

// The output test comes first, on the untouched text, because a match must not get the prefix a
// second time. Otherwise "C:\a\b.ma" becomes "C//a/b.ma" and "/mnt/b.ma" becomes "mnt/b.ma" before
// the key rule sees it.
LocalKey object_key_for_local_path(std::string_view prefix, std::string_view path) {
  if (is_own_output_key(prefix, path)) return {std::string(path), {}};
  std::string rel(path);
  for (char& c : rel)
    if (c == ':' || c == '\\') c = '/';
  // Text that is empty or all slashes has no such position; it is erased whole and the key rule
  // judges the empty rest.
  std::size_t lead = rel.find_first_not_of('/');
  rel.erase(0, lead == std::string::npos ? rel.size() : lead);
  auto key = transfer_commands::upload::scoped_key(prefix, rel);
  if (auto* k = std::get_if<std::string>(&key)) return {*k, {}};
  return {std::nullopt, transfer_commands::upload::key_error_text(std::get<transfer_commands::upload::KeyError>(key))};
}

util::Json missing_files_params(const std::vector<std::string>& files) {
  util::Json shown = util::Json::array();
  for (std::size_t i = 0; i < files.size() && i < 5; ++i) shown.push_back(files[i]);
  return util::Json{{"count", files.size()}, {"files", std::move(shown)}};
}

std::string missing_assets_text(const std::vector<std::string>& problems) {
  return util::count_text(problems.size(), "missing asset", "missing assets") + ": " + join_first_five(problems);
}

command::CmdError missing_files_error(std::string message, const std::vector<std::string>& missing) {
  util::Json params = missing_files_params(missing);
  params["detail"] = "missing-files";
  return command::CmdError(command::Code::render_not_packaged, std::move(message)).with_params(std::move(params));
}

// A malformed row throws at once, but missing files are gathered over all rows, so that one
// refusal can name them together.
PackagePlan plan_from_files_manifest(const std::vector<util::Json>& rows, const std::string& scene_path,
                                     std::string_view prefix) {
  const std::string scene_name = file_name(scene_path);
  PackagePlan plan;
  std::optional<std::string> scene_key;
  std::vector<std::string> missing;
  std::map<std::string, std::pair<std::string, std::size_t>> by_key;  // key -> (local, row)
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const util::Json& row = rows[i];
    const std::string n = std::to_string(i);
    // A row that is not an object counts as having no path_server, so the lookups below work on an
    // object.
    auto server = row.is_object() ? text_of(row, "path_server") : std::nullopt;
    if (!server) throw not_packaged("_files.json row " + n + ": missing 'path_server'");
    auto local = text_of(row, "path_local");
    if (!local) throw not_packaged("_files.json row " + n + ": missing 'path_local'");
    auto key = transfer_commands::upload::scoped_key(prefix, *server);
    if (auto* e = std::get_if<transfer_commands::upload::KeyError>(&key))
      throw not_packaged("_files.json row " + n + ": invalid path_server '" + *server +
                         "': " + transfer_commands::upload::key_error_text(*e));
    const std::string& k = std::get<std::string>(key);
    // The scene is recognised by file name alone, whatever its folder: scene "/w/Shot.ma" matches
    // the server path "proj/shot.ma". This runs before the existence check, so a scene missing on
    // disk is reported as a missing file, not as a missing row.
    if (ascii_iequal(transfer_commands::upload::last_segment(*server), scene_name)) scene_key = k;
    // If rows 2 and 5 give one key, the same path_local makes row 5 a repeat, and another path
    // refuses it with row 2 named; two files would otherwise go to one object. Missing files are
    // in the map too, so a repeat is not counted twice.
    if (auto seen = by_key.find(k); seen != by_key.end()) {
      if (seen->second.first == *local) continue;  // the same file listed again
      throw not_packaged("_files.json row " + n + ": invalid path_server '" + *server + "': key already used by row " +
                         std::to_string(seen->second.second));
    }
    by_key.emplace(k, std::make_pair(*local, i));
    // The error_code form keeps status from throwing; a path whose state cannot be read counts as
    // missing.
    std::error_code ec;
    if (!fs::exists(fs::status(*local, ec)) || ec) {
      missing.push_back(*local);
      continue;
    }
    plan.entries.push_back({*local, k, std::nullopt});
  }
  if (!missing.empty())
    throw missing_files_error(util::count_text(missing.size(), "missing local file", "missing local files") +
                                  " from _files.json manifest: " + join_first_five(missing),
                              missing);
  if (!scene_key)
    throw not_packaged("_files.json manifest has no row with path_server filename matching '" + scene_name + "'");
  plan.scene_key = *scene_key;
  return plan;
}

// A row without the sha256 key is passed over and its file goes unchecked, but a row that has the
// key with null or malformed text is refused.
std::vector<ManifestRow> read_files_manifest_rows(const std::vector<util::Json>& rows) {
  std::vector<ManifestRow> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const util::Json& row = rows[i];
    if (!row.is_object() || !row.contains("sha256")) continue;
    const util::Json& sha = row["sha256"];
    if (!sha.is_string() || sha.get_ref<const std::string&>().size() != 64 ||
        !is_lower_hex(sha.get_ref<const std::string&>()))
      throw not_packaged("_files.json row " + std::to_string(i) + ": 'sha256' is not 64 lowercase hex characters");
    auto local = text_of(row, "path_local");
    if (!local) throw not_packaged("_files.json row " + std::to_string(i) + ": missing 'path_local'");
    out.push_back({*local, sha.get<std::string>()});
  }
  return out;
}

// One row is enough, and the mere presence of sha256 counts, whatever its value.
bool manifest_is_content_addressed(const std::vector<util::Json>& rows) {
  for (const util::Json& row : rows) {
    if (!row.is_object()) continue;
    if (row.contains("sha256")) return true;
    if (auto s = text_of(row, "path_server"))
      if (is_autopackage_object_key(*s, "_cas", 32) || is_autopackage_object_key(*s, "_sub", 8)) return true;
  }
  return false;
}

// Four segments in a row must match, at any depth: "p/autopackage/shot/_cas/" plus 32 hex digits
// matches from the second segment on. Adding 3 to i, rather than taking 3 from the size, keeps the
// unsigned count from wrapping on short keys.
bool is_autopackage_object_key(std::string_view key, std::string_view tag, std::size_t digits) {
  auto segs = transfer_commands::upload::split_segments(key);
  for (std::size_t i = 0; i + 3 < segs.size(); ++i) {
    if (segs[i] == "autopackage" && !segs[i + 1].empty() && segs[i + 2] == tag && segs[i + 3].size() == digits &&
        is_lower_hex(segs[i + 3]))
      return true;
  }
  return false;
}

// Equal stamps around the hash tie the digest to one state of the file. The first bad row throws,
// so a returned map covers every row given.
std::map<std::string, Fingerprint> verify_manifest_files(const std::vector<ManifestRow>& rows,
                                                         const StampReader& stamp) {
  std::map<std::string, Fingerprint> snapshot;
  for (const auto& row : rows) {
    const std::string name = file_name(row.path_local);
    std::optional<Fingerprint> before, after;
    try {
      before = stamp(row.path_local);
    } catch (const std::exception&) {
      // No stamp: refused below as a file that changed.
    }
    std::string digest;
    try {
      // Runs even when the first stamp failed, so an unreadable file gets the reason from the
      // system and not the text about a change.
      digest = hash_file(row.path_local);
    } catch (const std::exception& e) {
      throw not_packaged(name + " could not be read to confirm its content: " + e.what());
    }
    try {
      after = stamp(row.path_local);
    } catch (const std::exception&) {
      // As above.
    }
    // Asked before the digest, so that a file written during the hash is told apart from one
    // changed since it was packaged.
    if (!before || !after || *before != *after)
      throw not_packaged(name + " changed while it was being checked — save your scene and submit again");
    if (digest != row.sha256)
      throw not_packaged(name + " changed after the plugin packaged it — save your scene and submit again");
    snapshot[row.path_local] = *after;
  }
  return snapshot;
}

// A given reason wins even when the manifest is absent; the last text serves a manifest that was
// found but gave no reason.
std::string plugin_manifest_error(std::string_view display_name, const std::string& scene_path,
                                  const FilesSidecar& manifest, const std::optional<std::string>& reason) {
  const std::string path = files_sidecar_path(scene_path);
  const std::string dcc(display_name);
  if (reason) return dcc + " plugin manifest " + file_name(path) + " could not be used: " + *reason;
  if (std::holds_alternative<SidecarAbsent>(manifest))
    return dcc + " plugin manifest not found next to the scene (expected " + path +
           ") — submit again from the PloverMantic plugin";
  return dcc + " scene could not be packaged from the plugin manifest " + file_name(path);
}

}  // namespace pmf::submission
