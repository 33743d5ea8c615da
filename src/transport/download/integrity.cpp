// Verification of downloaded bytes against the storage's checksum.
#include <vector>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/orchestrator.hpp"

namespace pmf::transport::download {

// The second value counts the bytes actually read, so a caller can check the length along with the
// checksum; an empty file gives {0, 0}.
std::pair<std::uint64_t, std::uint64_t> file_crc64nvme(const std::filesystem::path& p) {
  File f(p, File::Mode::read);
  std::vector<char> buf(262'144);
  std::uint64_t crc = 0, n = 0;
  for (;;) {
    // `n` is both the running total and the next offset, so a short read simply continues at the
    // first unread byte. A file of 600,000 bytes takes, with full reads, 262,144 + 262,144 +
    // 75,712, and a read of 0 then ends the loop.
    std::size_t got = f.pread_some(buf.data(), buf.size(), n);
    if (got == 0) break;
    crc = crc64nvme_update(crc, buf.data(), got);
    n += got;
  }
  return {crc, n};
}

std::pair<std::uint32_t, std::uint64_t> file_crc32(const std::filesystem::path& p) {
  File f(p, File::Mode::read);
  std::vector<char> buf(262'144);
  std::uint32_t crc = 0;
  std::uint64_t n = 0;
  for (;;) {
    std::size_t got = f.pread_some(buf.data(), buf.size(), n);
    if (got == 0) break;
    crc = crc32_update(crc, buf.data(), got);
    n += got;
  }
  return {crc, n};
}

std::optional<ChecksumHeader> usable_checksum(const std::optional<ChecksumHeader>& c, const std::string& key) {
  if (!c) return std::nullopt;
  if (whole_object_checksum_text(c->kind, c->value)) return c;
  log::info(kOrchestratorLogTarget, "storage checksum is not a whole-object value — verifying by size+ETag",
            {log::text("key", key), log::display("kind", checksum_kind_text(c->kind))});
  // From here on the caller sees the same as when storage sent no checksum at all.
  return std::nullopt;
}

void record_checksum_kind(const state::DownloadStore& store, const std::optional<ChecksumHeader>& c,
                          std::int64_t file_id) {
  if (file_id < 1) return;
  try {
    // A missing checksum is written down too: planning's re-check of a done file finds "none" not
    // checkable.
    if (c)
      store.record_checksum_kind(file_id, checksum_kind_text(c->kind), c->value);
    else
      store.record_checksum_kind(file_id, "none", std::nullopt);
  } catch (const std::exception&) {
    // best effort: the download goes on
  }
}

}  // namespace pmf::transport::download
