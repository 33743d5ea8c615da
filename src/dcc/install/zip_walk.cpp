/*
 * Parses a zip archive's directory from its end record and cross-checks it against the bytes it
 * describes. Reading goes backwards: the end record (or its zip64 form) gives the central
 * directory's place, and each central record there becomes one entry. The consistency check is a
 * second, separate pass that compares each entry with its local header, fills in its byte range,
 * and then uses those ranges to look for overlaps and unlisted headers. All access goes through
 * ZipBytes, whose two readers here refuse a range outside the archive. Malformed structure throws
 * ZipFormatError, disagreement between records ZipInconsistent.
 */
#include "dcc/install/zip_walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace pmf::dcc::install {

namespace {

// Signatures as u32 reads them, lowest byte first: the bytes 50 4B 03 04 give 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint16_t kZip64Field = 0x0001;
// Sizes of the fixed parts only; names, extra fields and comments follow them and are counted
// separately.
constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kZip64EndSize = 56, kCentralSize = 46, kLocalSize = 30;
constexpr std::uint64_t kMaxComment = 0xFFFF;

// Reads little-endian whatever the host's byte order: 34 12 gives 0x1234. The casts keep a byte
// above 0x7F from being sign-extended into the upper half. The caller must have made sure that the
// bytes exist.
std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// a + b, or none when it overflows.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

// A length of zero returns an empty string without calling read_at, so the offset is not checked
// in that case.
std::string read(const ZipBytes& bytes, std::uint64_t off, std::size_t n) {
  std::string out(n, '\0');
  if (n) bytes.read_at(off, out.data(), n);
  return out;
}

// A sum that overflows counts as outside, so a huge offset cannot wrap round to a small end.
bool in_file(const ZipBytes& bytes, std::uint64_t off, std::uint64_t n) {
  auto end = add(off, n);
  return end && *end <= bytes.size();
}

// Throws E(what) when the bytes cannot be parsed as fields.
template <class E>
std::vector<ZipExtraField> parse_extra(std::string_view data, const std::string& what) {
  std::vector<ZipExtraField> out;
  std::size_t at = 0;
  while (at < data.size()) {
    // A field starts with a two-byte id and a two-byte length. This check also keeps the
    // subtraction of 4 below from wrapping.
    if (data.size() - at < 4) throw E(what + ": a truncated extra field");
    const std::uint16_t id = u16(data.data() + at), len = u16(data.data() + at + 2);
    if (data.size() - at - 4 < len) throw E(what + ": an extra field runs past its block");
    out.push_back({id, std::string(data.substr(at + 4, len))});
    at += 4 + static_cast<std::size_t>(len);
  }
  return out;
}

// The first field with the id wins when it occurs twice. The pointer is into the vector and lasts
// only as long as that is not changed.
const ZipExtraField* find_field(const std::vector<ZipExtraField>& fields, std::uint16_t id) {
  for (const auto& f : fields)
    if (f.id == id) return &f;
  return nullptr;
}

struct EndRecord {
  std::uint64_t pos = 0;  // where the directory must end (end record or zip64 record)
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0, cd_offset = 0;
};

EndRecord find_end(const ZipBytes& bytes) {
  const std::uint64_t size = bytes.size();
  if (size < kEndSize) throw ZipFormatError("not a zip archive (too short for an end record)");
  // The comment's length is a 16-bit field, so the record starts at most 22 + 65535 = 65557 bytes
  // before the end.
  const std::uint64_t window = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  const std::string tail = read(bytes, size - window, static_cast<std::size_t>(window));
  // Two grades of match: "exact" has a comment that ends at the archive's last byte, "fitting" one
  // that ends earlier. An exact match is preferred even when a fitting one lies nearer the end,
  // because a comment may itself contain the signature.
  std::optional<std::size_t> exact, fitting;
  // Runs from the last position where 22 bytes fit down to 0. With a tail of 100 bytes, i starts
  // at 78.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (u32(tail.data() + i) != kEndSig) continue;
    const std::uint64_t comment = u16(tail.data() + i + 20);
    if (i + kEndSize + comment == tail.size()) {
      exact = i;
      break;
    }
    if (!fitting && i + kEndSize + comment <= tail.size()) fitting = i;
  }
  const auto at = exact ? exact : fitting;
  if (!at) throw ZipFormatError("not a zip archive (no end of central directory record)");
  const char* e = tail.data() + *at;
  EndRecord r;
  // Turns the index within the tail into an offset in the archive.
  r.pos = size - window + *at;
  if (u16(e + 4) != 0 || u16(e + 6) != 0) throw ZipFormatError("multi-disk archives are not supported");
  r.entries = u16(e + 10);
  r.cd_size = u32(e + 12);
  r.cd_offset = u32(e + 16);
  if (u16(e + 8) != u16(e + 10)) throw ZipFormatError("the end record counts its entries twice, differently");
  // A zip64 locator right before the end record names the zip64 record.
  if (r.pos >= kLocatorSize) {
    const std::string loc = read(bytes, r.pos - kLocatorSize, kLocatorSize);
    if (u32(loc.data()) == kZip64LocatorSig) {
      if (u32(loc.data() + 4) != 0 || u32(loc.data() + 16) > 1)
        throw ZipFormatError("multi-disk archives are not supported");
      // The locator's own offset is used, and the zip64 values then replace all three 32-bit ones,
      // whether or not those read all ones.
      const std::uint64_t z = u64(loc.data() + 8);
      if (!in_file(bytes, z, kZip64EndSize) || z > r.pos - kLocatorSize)
        throw ZipFormatError("the zip64 end record lies outside the archive");
      const std::string rec = read(bytes, z, kZip64EndSize);
      if (u32(rec.data()) != kZip64EndSig) throw ZipFormatError("no zip64 end record where its locator points");
      if (u32(rec.data() + 16) != 0 || u32(rec.data() + 20) != 0)
        throw ZipFormatError("multi-disk archives are not supported");
      if (u64(rec.data() + 24) != u64(rec.data() + 32))
        throw ZipFormatError("the zip64 end record counts its entries twice, differently");
      r.entries = u64(rec.data() + 32);
      r.cd_size = u64(rec.data() + 40);
      r.cd_offset = u64(rec.data() + 48);
      // With a zip64 record the directory has to end before that record, not merely before the
      // ordinary end record.
      r.pos = z;
    } else if (r.entries == 0xFFFF || r.cd_size == 0xFFFFFFFF || r.cd_offset == 0xFFFFFFFF) {
      // Values that only a zip64 record can give, without one: taken as they are.
    }
  }
  // Once this holds, offset plus size can be added elsewhere without overflow.
  auto cd_end = add(r.cd_offset, r.cd_size);
  if (!cd_end || *cd_end > r.pos) throw ZipFormatError("the central directory lies outside the archive");
  // A record takes at least 46 bytes, so a directory of 4600 bytes holds at most 100 entries. This
  // bounds the memory reserved from the count by the archive's real size.
  if (r.entries > r.cd_size / kCentralSize) throw ZipFormatError("the central directory is too small for its entries");
  return r;
}

// The zip64 values of a record whose 32-bit field reads all ones.
void apply_zip64(ZipEntryRecord& e, bool size32, bool csize32, bool offset32, const std::string& what) {
  // The field holds only the values whose 32-bit form is all ones, packed in the order size,
  // compressed size, offset. If only the offset is all ones, it is the first 8 bytes; if the size
  // is too, the offset starts at byte 8.
  if (!size32 && !csize32 && !offset32) return;
  const ZipExtraField* z = find_field(e.central_extra, kZip64Field);
  if (!z) throw ZipFormatError(what + ": a 32-bit size or offset is all ones without a zip64 field");
  std::size_t at = 0;
  auto next = [&](std::uint64_t& v) {
    // The position advances only after this check, so it never passes the data's end and the
    // subtraction cannot wrap.
    if (z->data.size() - at < 8) throw ZipFormatError(what + ": its zip64 field is too short");
    v = u64(z->data.data() + at);
    at += 8;
  };
  if (size32) next(e.size);
  if (csize32) next(e.compressed_size);
  if (offset32) next(e.local_offset);
}

}  // namespace

// The size is taken once, here; later range checks use it even if the file changes.
FdZipBytes::FdZipBytes(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::system_category());
  size_ = static_cast<std::uint64_t>(st.st_size);
}

void FdZipBytes::read_at(std::uint64_t off, char* dest, std::size_t n) const {
  if (!in_file(*this, off, n)) throw ZipFormatError("a record runs past the end of the archive");
  // pread may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until all have arrived. It leaves the descriptor's file position alone.
  while (n > 0) {
    const ssize_t got = ::pread(fd_, dest, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category());
    }
    // The range was inside the size taken at construction, so reaching the end here means that the
    // file has become shorter since.
    if (got == 0) throw ZipFormatError("the archive ended early");
    dest += got;
    n -= static_cast<std::size_t>(got);
    off += static_cast<std::uint64_t>(got);
  }
}

void MemoryZipBytes::read_at(std::uint64_t off, char* dest, std::size_t n) const {
  if (!in_file(*this, off, n)) throw ZipFormatError("a record runs past the end of the archive");
  if (n) std::memcpy(dest, bytes_.data() + off, n);
}

// The high byte of made_by names the system, 3 being Unix; only then do the upper 16 attribute
// bits hold a mode. Attributes of 0x81A40000 give 0x81A4, a regular file with permissions 0644.
std::optional<std::uint32_t> ZipEntryRecord::unix_mode() const {
  if ((made_by >> 8) != 3) return std::nullopt;
  return external_attributes >> 16;
}

// The local fields are filled in by check_zip_consistency; before that only the central ones can
// be found.
bool ZipEntryRecord::has_extra(std::uint16_t id) const {
  return find_field(central_extra, id) || find_field(local_extra, id);
}

ZipDirectory read_zip_directory(const ZipBytes& bytes) {
  const EndRecord end = find_end(bytes);
  ZipDirectory dir;
  dir.cd_offset = end.cd_offset;
  dir.cd_size = end.cd_size;
  const std::uint64_t cd_end = end.cd_offset + end.cd_size;
  std::uint64_t at = end.cd_offset;
  dir.entries.reserve(static_cast<std::size_t>(end.entries));
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    const std::string what = "central record " + std::to_string(i);
    // The position never passes cd_end, since each advance is checked first; that keeps these
    // unsigned differences from wrapping.
    if (cd_end - at < kCentralSize) throw ZipFormatError(what + " runs past the central directory");
    const std::string h = read(bytes, at, kCentralSize);
    if (u32(h.data()) != kCentralSig) throw ZipFormatError(what + " has no signature");
    ZipEntryRecord e;
    e.made_by = u16(h.data() + 4);
    e.flags = u16(h.data() + 8);
    e.method = u16(h.data() + 10);
    e.crc = u32(h.data() + 16);
    e.compressed_size = u32(h.data() + 20);
    e.size = u32(h.data() + 24);
    const std::uint64_t nlen = u16(h.data() + 28), elen = u16(h.data() + 30), clen = u16(h.data() + 32);
    const std::uint16_t disk = u16(h.data() + 34);
    e.external_attributes = u32(h.data() + 38);
    e.local_offset = u32(h.data() + 42);
    const std::uint64_t vars = nlen + elen + clen;
    if (cd_end - at - kCentralSize < vars) throw ZipFormatError(what + " runs past the central directory");
    e.name = read(bytes, at + kCentralSize, static_cast<std::size_t>(nlen));
    e.central_extra =
        parse_extra<ZipFormatError>(read(bytes, at + kCentralSize + nlen, static_cast<std::size_t>(elen)), what);
    // Needs the extra fields parsed above. The three flags are worked out before the call, so they
    // reflect the 32-bit values and not the ones it writes into the entry.
    apply_zip64(e, e.size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF, e.local_offset == 0xFFFFFFFF, what);
    if (disk != 0 && disk != 0xFFFF) throw ZipFormatError("multi-disk archives are not supported");
    dir.entries.push_back(std::move(e));
    // Skips the record's comment too, which is counted in the length but not kept.
    at += kCentralSize + vars;
  }
  return dir;
}

namespace {

// Sorting brings equal names together, so comparing neighbours finds every duplicate. Names are
// compared byte for byte, and equal ones sort by index, so the message gives the lower index
// first.
void check_unique_names(const ZipDirectory& dir) {
  std::vector<std::pair<std::string_view, std::size_t>> names;
  for (std::size_t i = 0; i < dir.entries.size(); ++i) names.emplace_back(dir.entries[i].name, i);
  std::sort(names.begin(), names.end());
  for (std::size_t i = 1; i < names.size(); ++i)
    if (names[i].first == names[i - 1].first)
      throw ZipInconsistent("entries " + std::to_string(names[i - 1].second) + " and " +
                            std::to_string(names[i].second) + " carry the same name");
}

// The entry's local header and data descriptor agree with its central
// record and lie before the central directory at `cd`; sets the byte range
// the entry takes.
void check_local_record(ZipEntryRecord& e, std::size_t i, const ZipBytes& bytes, std::uint64_t cd) {
  const std::string what = "entry " + std::to_string(i);
  if (!add(e.local_offset, kLocalSize) || e.local_offset + kLocalSize > cd)
    throw ZipInconsistent(what + ": its local header lies outside the entries' area");
  const std::string h = read(bytes, e.local_offset, kLocalSize);
  if (u32(h.data()) != kLocalSig) throw ZipInconsistent(what + ": no local header at its offset");
  const std::uint16_t flags = u16(h.data() + 6), method = u16(h.data() + 8);
  const std::uint64_t nlen = u16(h.data() + 26), elen = u16(h.data() + 28);
  if (e.local_offset + kLocalSize + nlen + elen > cd)
    throw ZipInconsistent(what + ": its local header runs into the central directory");
  // A reader going by local headers must see the same file name as one going by the directory.
  if (read(bytes, e.local_offset + kLocalSize, static_cast<std::size_t>(nlen)) != e.name)
    throw ZipInconsistent(what + ": the local header names another file");
  e.local_extra = parse_extra<ZipInconsistent>(
      read(bytes, e.local_offset + kLocalSize + nlen, static_cast<std::size_t>(elen)), what + " (local)");
  if (method != e.method) throw ZipInconsistent(what + ": local and central compression methods differ");
  // Compares only bit 0 (encrypted) and bit 3 (a data descriptor follows the data); the other flag
  // bits may differ.
  if ((flags & 0x0009) != (e.flags & 0x0009)) throw ZipInconsistent(what + ": local and central flags differ");
  const bool zip64 = find_field(e.central_extra, kZip64Field) != nullptr;
  const std::uint64_t data = e.local_offset + kLocalSize + nlen + elen;
  auto data_end = add(data, e.compressed_size);
  if (!data_end || *data_end > cd) throw ZipInconsistent(what + ": its data reaches into the central directory");
  std::uint64_t end = *data_end;
  // Without bit 3 the local header itself carries the CRC and sizes. With it they are taken from
  // the descriptor after the data, which must lie before the directory as well.
  if (!(flags & 0x0008)) {
    std::uint64_t lsize = u32(h.data() + 22), lcsize = u32(h.data() + 18);
    if (lsize == 0xFFFFFFFF || lcsize == 0xFFFFFFFF) {
      const ZipExtraField* z = find_field(e.local_extra, kZip64Field);
      // The local field must hold both sizes, 16 bytes with the uncompressed one first, even when
      // only one of the 32-bit values is all ones.
      if (!z || z->data.size() < 16) throw ZipInconsistent(what + ": local sizes need a zip64 field it lacks");
      lsize = u64(z->data.data());
      lcsize = u64(z->data.data() + 8);
    }
    if (u32(h.data() + 14) != e.crc || lsize != e.size || lcsize != e.compressed_size)
      throw ZipInconsistent(what + ": local and central sizes or CRC differ");
  } else {
    // The descriptor is a CRC and two sizes: 4 + 2 * 4 = 12 bytes, or 4 + 2 * 8 = 20 when the
    // central record has a zip64 field. Its signature is optional and adds 4.
    const std::size_t width = zip64 ? 8 : 4;
    std::size_t len = 4 + 2 * width;
    if (end + 4 <= cd && u32(read(bytes, end, 4).data()) == kDescriptorSig) len += 4;
    if (end + len > cd) throw ZipInconsistent(what + ": its data descriptor reaches into the central directory");
    const std::string d = read(bytes, end, len);
    const char* p = d.data() + (len == 4 + 2 * width ? 0 : 4);
    // The compressed size comes first here, the reverse of the order in the zip64 field.
    const std::uint64_t dc = width == 8 ? u64(p + 4) : u32(p + 4), ds = width == 8 ? u64(p + 12) : u32(p + 8);
    if (u32(p) != e.crc || dc != e.compressed_size || ds != e.size)
      throw ZipInconsistent(what + ": its data descriptor and central record differ");
    end += len;
  }
  // The range runs from the local header to the end of the data or its descriptor;
  // check_no_hidden_entries depends on it.
  e.range_begin = e.local_offset;
  e.range_end = end;
}

// No two entries' bytes overlap, and a complete local header that no listed
// entry covers is a hidden entry.
void check_no_hidden_entries(const ZipDirectory& dir, const ZipBytes& bytes, std::uint64_t cd) {
  std::vector<const ZipEntryRecord*> order;
  for (const auto& e : dir.entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->range_begin < b->range_begin; });
  // With the entries sorted by start, no overlap between neighbours means none between any two.
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i]->range_begin < order[i - 1]->range_end)
      throw ZipInconsistent("the data of two entries overlaps at offset " + std::to_string(order[i]->range_begin));
  std::uint64_t gap = 0;
  // Throws if a local header lies complete in [from, to). Only the header, name and extra field
  // have to fit, not the data: a name of 8 bytes and no extra field need 38. A signature without
  // that much room after it is passed over.
  auto scan = [&](std::uint64_t from, std::uint64_t to) {
    constexpr std::size_t kChunk = 1 << 16;
    for (std::uint64_t at = from; to > at && to - at >= kLocalSize;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - at));
      const std::string s = read(bytes, at, n);
      for (std::size_t p = 0; p + 4 <= s.size(); ++p) {
        if (u32(s.data() + p) != kLocalSig || to - (at + p) < kLocalSize) continue;
        const std::string hdr = read(bytes, at + p, kLocalSize);
        const std::uint64_t need = kLocalSize + u16(hdr.data() + 26) + std::uint64_t{u16(hdr.data() + 28)};
        if (to - (at + p) >= need)
          throw ZipInconsistent("a local header at offset " + std::to_string(at + p) +
                                " is not listed in the central directory");
      }
      if (n < 4) break;
      // The next chunk starts 3 bytes before this one's end. A signature at byte 65534 of a
      // 65536-byte chunk is cut off here, but is found whole at index 1 of the next, which starts
      // at 65533.
      at += n - 3;  // a signature may straddle two chunks
      if (n < kChunk) break;
    }
  };
  // Covers the space before the first entry and between entries; the call after the loop covers
  // what is left up to the directory.
  for (const auto* e : order) {
    scan(gap, e->range_begin);
    gap = std::max(gap, e->range_end);
  }
  scan(gap, cd);
}

}  // namespace

// The order matters: the local check sets the byte ranges that the last step sorts and scans. It
// changes the directory, so after an exception some entries may be filled in and others not.
void check_zip_consistency(ZipDirectory& dir, const ZipBytes& bytes) {
  check_unique_names(dir);
  for (std::size_t i = 0; i < dir.entries.size(); ++i) check_local_record(dir.entries[i], i, bytes, dir.cd_offset);
  check_no_hidden_entries(dir, bytes, dir.cd_offset);
}

}  // namespace pmf::dcc::install
