/*
 * Reads the list of files out of a marker's text and compares a folder with such a list. Each path
 * is split and vetted by safe_parts both when the record is read and when the folder is matched,
 * so a list that did not come from read_marker_files is held to the same rule. Matching walks down
 * from the folder one component at a time and hashes a file only when its bytes are to be checked.
 */
#include "dcc/marker_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/digest.hpp"
#include "util/json.hpp"

namespace pmf::dcc {

namespace {

namespace fs = std::filesystem;

bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The components of a recorded path, or none when it could point anywhere
// but below the folder.
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would stop
  // before it.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view part =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // The empty part covers a leading, doubled or trailing slash: "/a", "a//b" and "a/" are all
    // refused.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    at = slash + 1;
  }
}

// The file's SHA-256 when it is a regular file reached without a link.
std::optional<std::string> regular_file_digest(const fs::path& folder, const std::vector<std::string>& parts,
                                               bool hash) {
  fs::path at = folder;
  struct stat st {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    const bool last = i + 1 == parts.size();
    // lstat describes a link itself, not its target, so a link at any level below the folder fails
    // one of these two tests.
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  // An empty string means present but not hashed; folder_matches_files does not compare it in that
  // case.
  if (!hash) return std::string();
  // O_NOFOLLOW makes the open fail if the file has been replaced by a link since the lstat.
  const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  util::Sha256Stream digest;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is tried again; any other error gives no digest, so the hash of a
      // partly read file is never returned.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex();
}

}  // namespace

MarkerFilesRecord read_marker_files(std::string_view marker_text) {
  const util::Json doc = util::Json::parse(marker_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const auto it = doc.find("files");
  if (it == doc.end()) return {};
  MarkerFilesRecord out;
  // Starts as invalid so that every early return below reports it; only a loop that finishes turns
  // it valid. An empty "files" object is therefore valid and names nothing.
  out.kind = MarkerFilesRecord::Kind::invalid;
  if (!it->is_object()) return out;
  for (const auto& [path, digest] : it->items()) {
    if (!digest.is_string() || !is_digest(digest.get<std::string>()) || !safe_parts(path)) {
      out.files.clear();  // an invalid record names no file, not the ones read before the bad one
      return out;
    }
    out.files.emplace_back(path, digest.get<std::string>());
  }
  out.kind = MarkerFilesRecord::Kind::valid;
  return out;
}

bool folder_matches_files(const fs::path& folder, const MarkerFiles& files, bool check_bytes) {
  for (const auto& [path, want] : files) {
    const auto parts = safe_parts(path);
    if (!parts) return false;
    const auto got = regular_file_digest(folder, *parts, check_bytes);
    if (!got || (check_bytes && *got != want)) return false;
  }
  return true;
}

}  // namespace pmf::dcc
