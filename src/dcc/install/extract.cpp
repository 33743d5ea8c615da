/*
 * Unpacks a zip archive into a staging folder with two readers that must agree: the directory from
 * read_zip_directory and libzip. Headers are cross-checked first, then names, links, the bundle
 * root and declared sizes are checked, and only after that is the folder created and filled. The
 * entry index ties the steps together: dir.entries, clean and libzip use the same i for the same
 * entry. While inflating, one Budget shared by all entries counts the real bytes, and copy_entry
 * hashes what it writes.
 */
#include "dcc/install/extract.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "command/cmd_error.hpp"
#include "dcc/install/bundle_names.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/zip_walk.hpp"
#include "platform/file_system.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) { return platform::path_text(p); }

[[noreturn]] void os_fail(int err) { throw std::system_error(err, std::system_category()); }

std::string zip_code_text(int code) {
  // A failed zip_fdopen leaves only a code and no archive handle to ask, so a temporary
  // zip_error_t produces the text. The text is copied into out before zip_error_fini releases it.
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string out = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return out;
}

struct ZipCloser {
  // The archive is only read, so it is closed without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
struct EntryCloser {
  // The result of the close is dropped; copy_entry learns of bad data from zip_fread and its own
  // byte count.
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// libzip over a duplicate of the one open descriptor, with its own
// consistency check. Its entries must be ours, index for index.
ZipHandle open_libzip(int archive_fd, const ZipDirectory& dir) {
  // libzip takes over the descriptor when it opens the archive, so it gets a duplicate and the
  // caller's stays open. After a failed open the duplicate is still ours to close.
  const int fd = ::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) util::with_context("read zip archive", [] { os_fail(errno); });
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_CHECKCONS, &code);
  if (!z) {
    ::close(fd);
    const std::string cause = zip_code_text(code);
    // Only an inconsistency found by libzip's check is reported as a header disagreement; other
    // codes read as a plain failure to read the archive.
    util::with_context(code == ZIP_ER_INCONS ? "zip local and central headers disagree" : "read zip archive",
                       [&] { throw util::Error(cause); });
  }
  ZipHandle h(z);
  // With different counts, index i could mean different entries to the two readers, and every
  // later check relies on it.
  if (zip_get_num_entries(z, 0) != static_cast<zip_int64_t>(dir.entries.size()))
    util::with_context("zip local and central headers disagree",
                       [] { throw util::Error("the reader counts another number of entries"); });
  return h;
}

// "zip entry N": libzip's view of the entry, checked against ours.
void open_entry(zip_t* z, std::size_t i, const ZipEntryRecord& e) {
  // Opens no data stream; it compares libzip's name, size and CRC with our record and throws on a
  // difference.
  util::with_context("zip entry " + std::to_string(i), [&] {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag asks for the stored name bytes without conversion, so the comparison with
    // e.name is byte for byte.
    if (zip_stat_index(z, i, ZIP_FL_ENC_RAW, &st) != 0) throw util::Error(zip_strerror(z));
    // With a Unicode Path field libzip answers that field's name (refused
    // by the caller); every other name must be the stored one.
    const bool name_ok = e.has_extra(kUnicodePathField) || ((st.valid & ZIP_STAT_NAME) && st.name == e.name);
    // A field counts only when libzip marks it valid, so an unknown size or CRC is a mismatch
    // rather than a chance match.
    const bool same =
        name_ok && (st.valid & ZIP_STAT_SIZE) && st.size == e.size && (st.valid & ZIP_STAT_CRC) && st.crc == e.crc;
    if (!same) throw util::Error("the reader sees another entry at this index");
  });
}

std::string entry_label(std::size_t i, const ZipEntryRecord& e) {
  return "entry " + std::to_string(i) + " (" + entry_display_name(e.name) + ")";
}

CleanName clean_or_refuse(std::size_t i, const ZipEntryRecord& e) {
  auto c = clean_entry_name(e.name);
  if (!c)
    throw util::Error("unsafe path: " + entry_label(i, e) +
                      " has a root, drive or `..`, or this OS cannot hold that name");
  return std::move(*c);
}

// Each prefix of the output below the staging folder, read without
// following links; the walk stops at the first that does not exist.
void link_guard(const fs::path& staging, const std::vector<std::string>& rel) {
  fs::path at = staging;
  for (const auto& c : rel) {
    at /= c;
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link is found and refused as well.
    // Nothing can exist below a missing prefix, which is why the walk may end there.
    const auto st = fs::symlink_status(at, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_symlink(st)) throw util::Error("zip-slip: " + text(at) + " is a symlink under the target");
  }
}

[[noreturn]] void too_large(const std::string& why) {
  throw command::CmdError(command::Code::dcc_bundle_too_large,
                          "the plug-in bundle " + why + " — it was refused and nothing of it was installed");
}

// The most a bundle of this archive size may expand to.
std::uint64_t expansion_bound(const ExtractLimits& limits, std::uint64_t archive_size) {
  // With the default limits, a 1,000-byte archive gets 100,000 by ratio, raised to the floor of
  // 1,048,576 bytes. One of 1 MiB gets 100 MiB, and one of 30 MiB would get 3,000 MiB but is
  // capped at 2 GiB. A ratio of 0, or a product that would overflow, leaves only the total limit.
  std::uint64_t by_ratio = UINT64_MAX;
  if (limits.max_ratio != 0 && archive_size <= UINT64_MAX / limits.max_ratio)
    by_ratio = archive_size * limits.max_ratio;
  return std::min(limits.max_total_bytes, std::max(by_ratio, std::min(kRatioFloorBytes, limits.max_total_bytes)));
}

// Before anything is written: what the headers declare.
void check_declared(const ZipDirectory& dir, const ExtractLimits& limits, std::uint64_t archive_size) {
  std::uint64_t total = 0;
  // The sum sticks at the maximum instead of wrapping, so huge declared sizes cannot add up to a
  // small total.
  for (const auto& e : dir.entries) total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
  if (total > limits.max_total_bytes)
    too_large("declares " + std::to_string(total) + " bytes, more than the limit of " +
              std::to_string(limits.max_total_bytes) + " bytes");
  // A total that passed the first check can exceed the bound only through the ratio or its floor,
  // so this message names the ratio.
  if (total > expansion_bound(limits, archive_size))
    too_large("declares " + std::to_string(total) + " bytes from an archive of " + std::to_string(archive_size) +
              " bytes, more than " + std::to_string(limits.max_ratio) + " times its size");
}

// Bytes written so far, against the bound; a header that lies is caught
// per entry too.
struct Budget {
  std::uint64_t bound;
  std::uint64_t used = 0;
  // Called before a chunk is written, so the chunk that crosses the bound never reaches the disk.
  // The count runs across entries, so many small files add up.
  void take(std::uint64_t n) {
    used += n;
    if (used > bound) too_large("expands past " + std::to_string(bound) + " bytes while it is unpacked");
  }
};

// Streams one entry in chunks of up to 64 KiB through the size check, the budget and the digest,
// then to disk, and answers the digest as hex text.
std::string copy_entry(zip_t* z, std::size_t i, const ZipEntryRecord& e, const fs::path& out, Budget& budget) {
  std::error_code ec;
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) throw std::system_error(ec);
  }
  (void)::unlink(out.c_str());  // an existing file is replaced; a failure shows at the create
  // The create fails if anything, even a link, still has this name, so no existing file is written
  // through. Links in the parent folders are link_guard's concern. The mode is fixed; modes stored
  // in the archive are not applied.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) util::with_context("create " + text(out), [] { os_fail(errno); });
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::unique_ptr<zip_file_t, EntryCloser> f(zip_fopen_index(z, i, 0));
  if (!f) throw util::Error(zip_strerror(z));
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  util::Sha256Stream digest;
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) throw util::Error(zip_file_strerror(f.get()));
    // Reading on to the end matters even when all expected bytes have arrived: libzip compares the
    // CRC there and reports a mismatch as a negative count.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // If the header says 10 bytes and the first chunk brings 12, this throws before any of that
    // chunk is written.
    if (total > e.size) throw util::Error("entry " + std::to_string(i) + " holds more bytes than its header says");
    budget.take(static_cast<std::uint64_t>(n));
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // write may accept fewer bytes than offered, so p advances by what was taken. An interrupted
    // call is simply repeated.
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const ssize_t w = ::write(fd, p, static_cast<std::size_t>(buf.data() + n - p));
      if (w < 0) {
        if (errno == EINTR) continue;
        os_fail(errno);
      }
      p += w;
    }
  }
  if (total != e.size) throw util::Error("entry " + std::to_string(i) + " holds fewer bytes than its header says");
  // Disarms the guard so the descriptor is not closed twice. The explicit close lets a late write
  // error surface instead of being lost in the destructor.
  closer.fd = -1;
  if (::close(fd) != 0) os_fail(errno);
  return digest.hex();
}

}  // namespace

// Goes over the entries up to three times: to validate, to find the root and to write. The first
// bad entry ends it. Folders are created but not listed in the result.
BundleFiles extract_plugin_bundle(int archive_fd, const fs::path& staging,
                                  const std::optional<std::string>& bundle_root, const ExtractLimits& limits) {
  ZipDirectory dir;
  FdZipBytes bytes = util::with_context("read zip archive", [&] { return FdZipBytes(archive_fd); });
  util::with_context("read zip archive", [&] { dir = read_zip_directory(bytes); });
  util::with_context("zip local and central headers disagree", [&] { check_zip_consistency(dir, bytes); });
  ZipHandle z = open_libzip(archive_fd, dir);

  // Validation and the root: nothing is made, not even the staging
  // folder, before every name and the root are known to be right.
  std::vector<CleanName> clean;
  std::map<std::string, std::size_t> keys;
  for (std::size_t i = 0; i < dir.entries.size(); ++i) {
    const auto& e = dir.entries[i];
    open_entry(z.get(), i, e);
    // 0xA000 is the Unix file type of a symlink. A regular file such as 0x81A4 masks to 0x8000 and
    // a folder such as 0x41ED to 0, so both pass. Entries without a Unix mode skip the test.
    if (auto mode = e.unix_mode(); mode && (*mode & 0xA000) == 0xA000)
      throw util::Error(entry_label(i, e) + " is a symlink");
    if (e.has_extra(kUnicodePathField)) throw util::Error(entry_label(i, e) + " carries a UnicodePath field");
    clean.push_back(clean_or_refuse(i, e));
    // Without this refusal a later entry would silently replace an earlier one, since copy_entry
    // unlinks whatever is at its path.
    if (!keys.emplace(collision_key(clean.back()), i).second)
      throw util::Error(entry_label(i, e) + " lands on the same path as an earlier entry");
  }

  if (bundle_root) {
    std::vector<RootEntry> roots;
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
      open_entry(z.get(), i, dir.entries[i]);
      // The pointers stay valid because clean is complete by now; taken while it was still
      // growing, they could dangle.
      roots.push_back({dir.entries[i].name, &clean[i]});
    }
    const auto found = single_root(roots);
    if (!found)
      throw util::Error("expected the bundle to be wrapped in a single " + *bundle_root +
                        " directory, but the archive has no single root");
    if (*found != *bundle_root)
      throw util::Error(
          "bundle root is " + *found + ", expected " + *bundle_root +
          " — the archive was rebuilt under a different name and the install layout would no longer match "
          "what the DCC scans for");
  }

  // Both limits are measured against the size of the archive file itself, not the compressed sizes
  // its headers state.
  check_declared(dir, limits, bytes.size());
  Budget budget{expansion_bound(limits, bytes.size())};

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) util::with_context("create " + text(staging), [&] { throw std::system_error(ec); });

  BundleFiles written;
  for (std::size_t i = 0; i < dir.entries.size(); ++i) {
    const auto& e = dir.entries[i];
    open_entry(z.get(), i, e);
    std::vector<std::string> rel = clean[i].components;
    if (bundle_root) {
      // With root plug, the entry plug/bin/a.dll becomes bin/a.dll below the staging folder.
      rel.erase(rel.begin());
      if (rel.empty()) continue;  // the root folder's own entry
    }
    fs::path out = staging;
    for (const auto& c : rel) out /= c;
    // Repeated for each entry just before its folder or file is made, so it sees the tree as it is
    // then.
    link_guard(staging, rel);
    if (is_folder_entry(e.name)) {
      fs::create_directories(out, ec);
      if (ec) throw std::system_error(ec);
      continue;
    }
    std::string rel_text;
    for (const auto& c : rel) rel_text += (rel_text.empty() ? "" : "/") + c;
    written.emplace_back(std::move(rel_text), copy_entry(z.get(), i, e, out, budget));
    install_pause_point("extracting");
  }
  return written;
}

BundleFiles extract_plugin_bundle(const fs::path& bundle, const fs::path& staging,
                                  const std::optional<std::string>& bundle_root, const ExtractLimits& limits) {
  const int fd = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) util::with_context("open zip " + text(bundle), [] { os_fail(errno); });
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The descriptor is only borrowed by this call, and closer releases it afterwards, also when the
  // call throws.
  return extract_plugin_bundle(fd, staging, bundle_root, limits);
}

}  // namespace pmf::dcc::install
