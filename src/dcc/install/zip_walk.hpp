#pragma once
// Our own reading of a ZIP archive's structure (untrusted input): the end
// record (zip64 too), the central directory and every local header, with
// the consistency rules a plug-in bundle must meet. libzip inflates the
// entries afterwards; the names, extra fields and modes that decide what is
// written come from here, because libzip hides Info-ZIP Unicode Path fields
// and may answer their name in place of the stored one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace pmf::dcc::install {

// Random access to the archive's bytes.
class ZipBytes {
 public:
  virtual ~ZipBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes at off; throws pmf::util::Error when they cannot be read.
  virtual void read_at(std::uint64_t off, char* dest, std::size_t n) const = 0;
};

// Over a file descriptor (pread; the descriptor stays the caller's).
class FdZipBytes final : public ZipBytes {
 public:
  explicit FdZipBytes(int fd);
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t off, char* dest, std::size_t n) const override;

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Over bytes in memory (tests, fuzzing).
class MemoryZipBytes final : public ZipBytes {
 public:
  explicit MemoryZipBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t off, char* dest, std::size_t n) const override;

 private:
  std::string_view bytes_;
};

inline constexpr std::uint16_t kUnicodePathField = 0x7075;

struct ZipExtraField {
  std::uint16_t id = 0;
  std::string data;
};

struct ZipEntryRecord {
  std::string name;  // the stored bytes
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint32_t external_attributes = 0;
  std::vector<ZipExtraField> central_extra;
  std::vector<ZipExtraField> local_extra;  // filled by the consistency check
  // From the local header to the end of the data (and its descriptor).
  std::uint64_t range_begin = 0, range_end = 0;

  // external attributes >> 16 when the archive was made on Unix.
  std::optional<std::uint32_t> unix_mode() const;
  bool has_extra(std::uint16_t id) const;
};

struct ZipDirectory {
  std::vector<ZipEntryRecord> entries;  // central-directory order
  std::uint64_t cd_offset = 0, cd_size = 0;
};

// The archive's structure cannot be read (no end record, a directory
// outside the file, a truncated record).
class ZipFormatError : public util::Error {
 public:
  using util::Error::Error;
};
// The structure reads but breaks a consistency rule.
class ZipInconsistent : public util::Error {
 public:
  using util::Error::Error;
};

// The end record and the central directory. Throws ZipFormatError.
ZipDirectory read_zip_directory(const ZipBytes& bytes);

// Reads every local header into the directory and applies the rules: no
// name listed twice; each local header readable and agreeing with its
// central record (name, method, flags, and sizes and CRC unless a data
// descriptor follows, which must agree then); data ranges that neither
// overlap each other nor reach into the central directory; no complete
// local header in a stretch before the directory that no entry covers.
// Throws ZipInconsistent.
void check_zip_consistency(ZipDirectory& dir, const ZipBytes& bytes);

}  // namespace pmf::dcc::install
